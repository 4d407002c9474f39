/*
 * Performs HTTPS GET requests with libcurl, either into one string or in pieces to a caller's
 * sink. Both public methods fill a Transfer and pass it to perform(), which sends one request per
 * redirect hop, and libcurl hands that Transfer back to the callbacks. An exception must not cross
 * libcurl's C code, so write_cb and xferinfo_cb record the cause in the Transfer and abort;
 * perform() throws it afterwards. The process-wide client and CA path are kept separately under
 * g_mutex.
 */
#include "provisioning/http_client.h"
#include "platform/pyformat.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>

namespace qvr {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using pyformat::lower;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool is_https(const std::string& url) { return lower(url.substr(0, 8)) == "https://"; }

// State of one transfer (one request of a redirect chain).
struct Transfer {
    std::string url;
    long status = 0;
    std::string reason;
    std::map<std::string, std::string> headers;  // lower-case names
    bool body_started = false;
    bool status_error = false;        // aborted because of a 4xx/5xx status
    std::exception_ptr sink_error;    // thrown by a caller's callback
    // whole-body mode
    std::string* body = nullptr;
    // stream mode
    const HttpStreamSink* sink = nullptr;
    // Set by announce() so that on_response runs at most once, although write_cb calls announce()
    // for each block libcurl delivers.
    bool response_announced = false;
    bool cancelled = false;           // ended by the sink's stop_requested
    CURL* curl = nullptr;
};

// libcurl passes one header line at a time without a terminating zero, hence the explicit length.
// Returning anything but size * n would abort the transfer. A repeated header keeps its last
// value, and the blank line that ends the headers has no colon and is skipped.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (a redirect hop or an interim answer): start afresh.
        t->headers.clear();
        t->reason.clear();
        // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
        // With nothing there it stays empty and status_message falls back on standard_reason.
        size_t sp1 = line.find(' ');
        if (sp1 != std::string::npos) {
            size_t sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string::npos) t->reason = trim(line.substr(sp2 + 1));
        }
        return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        t->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * n;
}

void announce(Transfer* t) {
    if (t->response_announced || !t->sink) return;
    t->response_announced = true;
    if (t->sink->on_response) {
        auto it = t->headers.find("content-length");
        std::optional<std::string> cl;
        if (it != t->headers.end()) cl = it->second;
        t->sink->on_response(cl);
    }
}

// Returning fewer bytes than were offered makes libcurl end the transfer with an error;
// status_error or sink_error then tells perform() the real cause.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t total = size * n;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300 && code < 400) return total;  // body of a redirect: not ours
    if (code >= 400) {
        t->status_error = true;
        return 0;  // abort before anything is handed on
    }
    try {
        if (t->body) {
            t->body->append(data, total);
        } else if (t->sink) {
            announce(t);
            size_t off = 0;
            // libcurl may deliver more than kChunkSize at once, so the data is cut up: 10000 bytes
            // become pieces of 8192 and 1808.
            while (off < total) {
                size_t piece = std::min(HttpClient::kChunkSize, total - off);
                if (t->sink->on_chunk) t->sink->on_chunk(data + off, piece);
                off += piece;
            }
        }
    } catch (...) {
        t->sink_error = std::current_exception();
        return 0;
    }
    return total;
}

int xferinfo_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->sink && t->sink->stop_requested && t->sink->stop_requested()) {
            t->cancelled = true;
            return 1;
        }
    } catch (...) {
        t->sink_error = std::current_exception();
        return 1;
    }
    return 0;
}

// HTTP/2 responses carry no reason phrase; the usual ones stand in.
std::string standard_reason(long status) {
    static const std::map<long, const char*> reasons = {
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}};
    auto it = reasons.find(status);
    return it == reasons.end() ? std::string() : std::string(it->second);
}

std::string status_message(long status, const std::string& reason, const std::string& url) {
    std::string kind = status < 500 ? "Client Error" : "Server Error";
    const std::string phrase = reason.empty() ? standard_reason(status) : reason;
    std::string r = phrase.empty() ? "" : " " + phrase;
    return std::to_string(status) + " " + kind + ":" + r + " for url: " + url;
}

// Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough for each of them:
// 0xE9 becomes 0xC3 0xA9.
std::string latin1_to_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Frees the handle however perform() is left, its many throws included.
struct Easy {
    CURL* h;
    Easy() : h(curl_easy_init()) {
        if (!h) throw HttpError("could not initialise the HTTP client");
    }
    ~Easy() { curl_easy_cleanup(h); }
};

// Runs a GET, following redirects by hand so that every hop is checked to stay on
// https. `t` is reset for every hop; on return it describes the final response.
void perform(const CurlHttpClient::Options& opts, const std::string& url, Transfer& t,
             std::optional<double> total_timeout_s) {
    global_init();
    Easy easy;
    CURL* h = easy.h;
    char errbuf[CURL_ERROR_SIZE];
    std::string current = url;
    // Each pass is one request. With max_redirects at 30, hop runs from 0 to 30; a redirect
    // answered at hop 30 gives 31 > 30 and is refused.
    for (long hop = 0;; ++hop) {
        if (!is_https(current)) {
            throw HttpError(hop == 0 ? "Only https locations can be downloaded: " + current
                                     : "Redirect to a non-https location refused: " + current);
        }
        // The reset drops the previous hop's options but keeps live connections, so the options
        // are all set again below.
        curl_easy_reset(h);
        errbuf[0] = 0;
        t.url = current;
        t.status = 0;
        t.headers.clear();
        t.reason.clear();
        t.status_error = false;
        t.curl = h;
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        // libcurl must not follow redirects itself, or the next address would skip the is_https
        // check above.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!opts.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_bundle.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout_s * 1000));
        if (total_timeout_s) {
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(*total_timeout_s * 1000));
        }
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Together with the limit of 1 byte per second this forms the read time-out. A value of 0
        // would switch it off, so 0.5 s, which truncates to 0, is raised to 1.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(opts.read_timeout_s)));
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(HttpClient::kChunkSize));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "QVREncoder");
        // Asks for an uncompressed body, so that Content-Length counts the same bytes the sink
        // receives.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "identity");
        if (t.sink && t.sink->stop_requested) {
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
            // Progress callbacks are off by default; without this line xferinfo_cb would not be
            // called.
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }

        CURLcode rc = curl_easy_perform(h);
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        t.status = code;
        // The order matters: an abort from a callback also leaves an error in rc, so the recorded
        // causes are tested first. Otherwise the caller would get libcurl's general message
        // instead of its own exception, HttpCancelled or the HTTP status.
        if (t.sink_error) std::rethrow_exception(t.sink_error);
        if (t.cancelled) throw HttpCancelled();
        if (t.status_error || (rc == CURLE_OK && code >= 400)) {
            throw HttpError(status_message(code, t.reason, current), code);
        }
        if (rc != CURLE_OK) {
            std::string msg = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
            throw HttpError(msg);
        }
        if (code >= 300 && code < 400) {
            // The pointer belongs to the handle, so the address is copied into current before the
            // next reset. A 3xx answer without a Location, such as 304, counts as the final
            // response.
            char* next = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
            if (next && *next) {
                if (hop + 1 > opts.max_redirects) {
                    throw HttpError("Exceeded " + std::to_string(opts.max_redirects) + " redirects.");
                }
                current = next;
                continue;
            }
        }
        return;
    }
}

std::mutex g_mutex;
std::shared_ptr<HttpClient> g_client;
std::string g_ca;

}  // namespace

CurlHttpClient::CurlHttpClient() = default;
CurlHttpClient::CurlHttpClient(Options opts) : opts_(std::move(opts)) {}

std::string CurlHttpClient::get_text(const std::string& url, double timeout_s) {
    std::string body;
    Transfer t;
    t.body = &body;
    perform(opts_, url, t, timeout_s);
    auto it = t.headers.find("content-type");
    if (it != t.headers.end()) {
        // For text/plain; charset="ISO-8859-1" the value is lower-cased, loses its opening quote
        // and is cut at the closing one, giving iso-8859-1.
        std::string ct = lower(it->second);
        size_t p = ct.find("charset=");
        if (p != std::string::npos) {
            std::string cs = trim(ct.substr(p + 8));
            if (!cs.empty() && (cs.front() == '"' || cs.front() == '\'')) cs = cs.substr(1);
            cs = cs.substr(0, cs.find_first_of("\"'; "));
            if (cs == "iso-8859-1" || cs == "latin-1" || cs == "latin1" || cs == "iso8859-1") {
                return latin1_to_utf8(body);
            }
        }
    }
    return body;
}

void CurlHttpClient::get_stream(const std::string& url, const HttpStreamSink& sink) {
    Transfer t;
    t.sink = &sink;
    perform(opts_, url, t, std::nullopt);
    // An empty body never reaches the write callback.
    announce(&t);
}

// While no client is set, each call builds a new one with the current CA path, so a later
// set_default_ca_bundle doesn't affect clients already handed out. The shared_ptr keeps a replaced
// client alive while a caller still holds it.
std::shared_ptr<HttpClient> http_client() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_client) return g_client;
    CurlHttpClient::Options o;
    o.ca_bundle = g_ca;
    return std::make_shared<CurlHttpClient>(o);
}

void set_http_client(std::shared_ptr<HttpClient> client) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_client = std::move(client);
}

void set_default_ca_bundle(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ca = path;
}

std::string default_ca_bundle() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ca;
}

}  // namespace qvr
