#pragma once
// HTTPS access for provisioning: a small client interface (whole-body GET and streamed
// GET), its libcurl implementation, and the process-wide client that provisioning uses.
// Certificates are always verified and redirects are followed, but only to https.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvr {

// Any failure of a request: no connection, a TLS failure, a time-out, too many
// redirects, a redirect that leaves https, an error status (400 and above), the
// connection breaking during the body. what() is the client's description.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& msg, long status = 0)
        : std::runtime_error(msg), status_(status) {}
    // The HTTP status when the failure is an error status, else 0.
    long status() const { return status_; }
private:
    long status_;
};

// A streamed GET ended because its sink's stop_requested answered true.
class HttpCancelled : public HttpError {
public:
    HttpCancelled() : HttpError("The transfer was cancelled") {}
};

// What a streamed GET hands to its caller. Exceptions thrown by either callback abort
// the transfer and reach the caller of get_stream unchanged (not as HttpError).
struct HttpStreamSink {
    // Called once, after the headers of the final response (status below 400):
    // the raw Content-Length value, or nullopt when the response has none.
    std::function<void(const std::optional<std::string>& content_length)> on_response;
    // Called for every piece of the body, in order; each piece is at most
    // HttpClient::kChunkSize bytes.
    std::function<void(const char* data, size_t size)> on_chunk;
    // Optional: asked while the transfer runs, also while it waits for data (at least
    // once a second); true ends the request at once with HttpCancelled.
    std::function<bool()> stop_requested;
};

class HttpClient {
public:
    static constexpr size_t kChunkSize = 8192;
    static constexpr double kTextTimeoutS = 30.0;

    virtual ~HttpClient() = default;

    // One GET, the whole body returned as text (a body declared as ISO-8859-1 is
    // converted to UTF-8, any other body is passed on as it came). timeout_s bounds the
    // whole request. Throws HttpError on any failure, an error status included.
    virtual std::string get_text(const std::string& url, double timeout_s = kTextTimeoutS) = 0;

    // One GET whose body is read as a stream (see HttpStreamSink). An error status
    // throws HttpError before on_response or any on_chunk call. The request has a
    // connect time-out and a read time-out (a body that stops arriving).
    virtual void get_stream(const std::string& url, const HttpStreamSink& sink) = 0;
};

// libcurl client. ca_bundle: a CA certificate file used instead of the system's
// trust store ("" = system store). Verification is never switched off.
class CurlHttpClient : public HttpClient {
public:
    struct Options {
        std::string ca_bundle;
        double connect_timeout_s = 30.0;
        // A streamed body that delivers nothing for this long fails the request.
        double read_timeout_s = 60.0;
        long max_redirects = 30;
    };
    CurlHttpClient();
    explicit CurlHttpClient(Options opts);
    std::string get_text(const std::string& url, double timeout_s = kTextTimeoutS) override;
    void get_stream(const std::string& url, const HttpStreamSink& sink) override;
    const Options& options() const { return opts_; }

private:
    Options opts_;
};

// The client provisioning uses. Unless one was set, a CurlHttpClient using the
// default CA bundle below (made anew whenever the bundle changes).
std::shared_ptr<HttpClient> http_client();
// Replaces the process-wide client; nullptr goes back to the libcurl client.
void set_http_client(std::shared_ptr<HttpClient> client);
// CA certificate file for the default libcurl client ("" = the system trust store).
void set_default_ca_bundle(const std::string& path);
std::string default_ca_bundle();

}  // namespace qvr
