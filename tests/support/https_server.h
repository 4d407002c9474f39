#pragma once
// A loopback HTTPS server for tests: python3's http.server behind TLS with a
// certificate made at start (openssl), bound to 127.0.0.1 on a free port. It serves
// a table of routes that can be changed while it runs, records the paths asked for,
// and stops when the object goes away (or by itself after max_lifetime_s).

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace qvr {
class Process;
}

namespace qvr::test {

struct HttpRoute {
    int status = 200;
    std::string body;
    // Extra response headers, in order (e.g. {"Content-Type", "text/plain; charset=utf-8"}).
    std::vector<std::pair<std::string, std::string>> headers;
    // Body without a Content-Length: chunked transfer encoding.
    bool chunked = false;
    // Body without a Content-Length and without chunking: ends when the connection closes.
    bool no_length = false;
    // Content-Length value to send instead of the body's size ("" = the real size).
    // May be any text ("abc", "0") to test how clients read it.
    std::string content_length;
    // Send only this many bytes of the body, then drop the connection (npos = all).
    size_t cut_after = static_cast<size_t>(-1);
    // Answer with this Location (status 302 unless status is set to another 3xx).
    // A relative path stays on this server; a full URL may point anywhere (http://...).
    std::string redirect_to;
    // Seconds to wait before answering.
    double delay_s = 0.0;

    static HttpRoute ok(std::string body) { HttpRoute r; r.body = std::move(body); return r; }
    static HttpRoute error(int status, std::string body = "error page") {
        HttpRoute r; r.status = status; r.body = std::move(body); return r;
    }
    static HttpRoute redirect(std::string location) {
        HttpRoute r; r.status = 302; r.redirect_to = std::move(location); return r;
    }
};

class HttpsServer {
public:
    // tls false serves plain http (for redirect targets); the default is https.
    explicit HttpsServer(std::map<std::string, HttpRoute> routes = {}, bool tls = true);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:PORT" (or http://...).
    std::string base_url() const;
    // base_url() + path (path starts with '/').
    std::string url(const std::string& path) const;
    int port() const { return port_; }
    // The certificate file that verifies this server (a self-signed CA certificate).
    std::string ca_file() const;

    // Adds or replaces a route; takes effect for the next request.
    void set_route(const std::string& path, const HttpRoute& route);
    void set_routes(std::map<std::string, HttpRoute> routes);
    // The request paths seen so far, in order.
    std::vector<std::string> requests() const;

    // Seconds after which the server stops by itself even if never told to.
    static constexpr double max_lifetime_s = 900.0;

private:
    void write_routes();

    TempDir dir_;
    bool tls_;
    int port_ = 0;
    std::map<std::string, HttpRoute> routes_;
    std::shared_ptr<Process> proc_;
};

// The CA certificate / key pair shared by every server of this test process
// (made once with openssl; valid for 127.0.0.1 and localhost).
struct TestCertificate {
    std::string cert_file;
    std::string key_file;
};
const TestCertificate& test_certificate();

}  // namespace qvr::test
