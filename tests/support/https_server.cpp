/*
 * Runs a small Python web server as a child process and steers it through files in a temporary
 * directory. The object keeps the route table in memory and writes all of it to routes.json on
 * every change; the script reads that file again for each request, so no signal to the child is
 * needed. Request paths come back through requests.log, and the port comes once through the
 * child's standard output. The child's standard input is its lifeline: closing it ends the script.
 * Certificate and key are shared by all servers of the process.
 */
#include "support/https_server.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/clips.h"
#include "toolchain/process.h"

namespace qvr::test {

namespace {

// The server: reads its routes from a JSON file on every request (so the test can
// change them), appends each request path to a log, prints its port once listening,
// and stops when its standard input closes or its lifetime is over.
const char* const kServerScript = R"PY(
import http.server, json, os, socketserver, ssl, sys, threading, time

routes_file, log_file, cert, key, tls, lifetime = sys.argv[1:7]
lifetime = float(lifetime)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        path = self.path
        with open(log_file, "a") as f:
            f.write(path + "\n")
        with open(routes_file) as f:
            routes = json.load(f)
        r = routes.get(path)
        if r is None:
            r = {"status": 404, "body": "not found", "headers": []}
        if r.get("delay_s", 0) > 0:
            time.sleep(r["delay_s"])
        body = r.get("body", "").encode("latin-1")
        status = int(r.get("status", 200))
        self.send_response_only(status)
        for k, v in r.get("headers", []):
            self.send_header(k, v)
        if r.get("redirect_to"):
            self.send_header("Location", r["redirect_to"])
        cut = r.get("cut_after", -1)
        if r.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = body if cut < 0 else body[:cut]
            pos = 0
            while pos < len(data):
                piece = data[pos:pos + 5000]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                pos += len(piece)
            if cut < 0:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            self.close_connection = cut >= 0
            return
        if r.get("no_length"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body if cut < 0 else body[:cut])
            self.wfile.flush()
            self.close_connection = True
            return
        cl = r.get("content_length") or str(len(body))
        self.send_header("Content-Length", cl)
        self.end_headers()
        self.wfile.write(body if cut < 0 else body[:cut])
        self.wfile.flush()
        if cut >= 0:
            self.close_connection = True

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

srv = Server(("127.0.0.1", 0), Handler)
if tls == "1":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
t = threading.Thread(target=srv.serve_forever, daemon=True)
t.start()
def stop_later():
    time.sleep(lifetime)
    os._exit(0)
threading.Thread(target=stop_later, daemon=True).start()
try:
    sys.stdin.read()
finally:
    os._exit(0)
)PY";

}  // namespace

const TestCertificate& test_certificate() {
    static std::mutex m;
    static std::unique_ptr<TempDir> dir;
    // Filled by the first call under the lock and only read afterwards, so the returned reference
    // stays valid without it. The static directory keeps the files until the process exits.
    static TestCertificate cert;
    std::lock_guard<std::mutex> lock(m);
    if (!dir) {
        dir = std::make_unique<TempDir>("qvr-test-cert");
        cert.cert_file = (dir->path() / "cert.pem").string();
        cert.key_file = (dir->path() / "key.pem").string();
        // The key is written without a passphrase, since the script loads it unattended. Clients
        // match the address they connect to against subjectAltName, and CA:TRUE lets the same file
        // serve as their trust root.
        run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", cert.key_file, "-out", cert.cert_file, "-days", "2", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext",
                "basicConstraints=critical,CA:TRUE"});
    }
    return cert;
}

HttpsServer::HttpsServer(std::map<std::string, HttpRoute> routes, bool tls)
    : dir_("qvr-test-https"), tls_(tls), routes_(std::move(routes)) {
    // Also fetched for plain http, because the script takes both paths as fixed arguments; it
    // loads them only when tls is "1".
    const TestCertificate& cert = test_certificate();
    write_file(dir_.path() / "server.py", kServerScript);
    write_file(dir_.path() / "requests.log", "");
    // routes.json must exist before the child can take a request, as the handler opens it without
    // a fallback.
    write_routes();
    ProcessOptions o;
    o.argv = {"/usr/bin/python3", (dir_.path() / "server.py").string(), (dir_.path() / "routes.json").string(),
              (dir_.path() / "requests.log").string(), cert.cert_file, cert.key_file, tls ? "1" : "0",
              std::to_string(max_lifetime_s)};
    // This pipe stays open for as long as the server should run. If the test process dies, the
    // system closes it and the script ends too.
    o.stdin_mode = Stdio::Pipe;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Inherit;
    proc_ = Process::spawn(o);
    // Blocks until the script prints its port, which it does after binding, listening and setting
    // up TLS, so a client may connect as soon as the constructor returns. No line, or an empty
    // one, means that startup failed.
    auto line = proc_->read_stdout_line();
    if (!line || line->empty()) {
        // The destructor does not run when a constructor throws, so the child has to be ended
        // here.
        proc_->kill();
        proc_->wait(5.0);
        throw std::runtime_error("the test HTTPS server did not start");
    }
    port_ = std::stoi(*line);
}

HttpsServer::~HttpsServer() {
    if (!proc_) return;
    // The script's read of standard input returns at end of file and it exits at once, without
    // finishing requests in progress.
    proc_->close_stdin();
    try {
        proc_->wait(5.0);
    } catch (...) {
        // Fallback when the wait throws: kill, then wait once more. The second exception is
        // swallowed because one leaving a destructor would terminate the test process.
        proc_->kill();
        try {
            proc_->wait(5.0);
        } catch (...) {
        }
    }
}

std::string HttpsServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsServer::url(const std::string& path) const { return base_url() + path; }

std::string HttpsServer::ca_file() const { return test_certificate().cert_file; }

void HttpsServer::set_route(const std::string& path, const HttpRoute& route) {
    // The key is compared with the whole request target, query included, so "/a?x=1" and "/a" are
    // separate routes. A path without a route gets a 404.
    routes_[path] = route;
    write_routes();
}

void HttpsServer::set_routes(std::map<std::string, HttpRoute> routes) {
    // Paths absent from the new table are answered with 404 from then on; an empty table does so
    // for all.
    routes_ = std::move(routes);
    write_routes();
}

std::vector<std::string> HttpsServer::requests() const {
    std::vector<std::string> out;
    // The script logs a path before it looks up the route or sleeps, so unknown paths and requests
    // still being delayed are listed as well.
    std::ifstream in(dir_.path() / "requests.log");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

void HttpsServer::write_routes() {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [path, r] : routes_) {
        nlohmann::json e;
        e["status"] = r.status;
        // Bodies travel as latin-1 text so that any byte survives the JSON file.
        std::string latin;
        // Each byte becomes the UTF-8 form of the code point with the same number: 0xE9 turns into
        // 0xC3 0xA9, which the script reads as U+00E9 and encodes back to 0xE9. Raw high bytes
        // would make dump() throw on invalid UTF-8.
        for (unsigned char c : r.body) {
            if (c < 0x80) {
                latin.push_back(static_cast<char>(c));
            } else {
                latin.push_back(static_cast<char>(0xC0 | (c >> 6)));
                latin.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        e["body"] = latin;
        e["headers"] = nlohmann::json::array();
        // Pushing onto an array stores each header as a two-element array, which keeps the order
        // and repeated names. Unlike bodies, names and values are not converted, so they must
        // already be valid UTF-8.
        for (const auto& [k, v] : r.headers) e["headers"].push_back({k, v});
        // The script tests chunked first, then no_length; content_length matters only when both
        // are false.
        e["chunked"] = r.chunked;
        e["no_length"] = r.no_length;
        // Kept as text: the script takes "" as unset and sends the real size, while "0" counts as
        // set and is sent as is.
        e["content_length"] = r.content_length;
        // The script reads a negative number as no cut, so the size_t maximum is mapped to -1.
        // Zero is a real cut: headers are sent, then no body.
        e["cut_after"] = r.cut_after == static_cast<size_t>(-1) ? -1 : static_cast<long long>(r.cut_after);
        e["redirect_to"] = r.redirect_to;
        e["delay_s"] = r.delay_s;
        j[path] = e;
    }
    // Replace the file in one step so that a request never reads half of it.
    const auto tmp = dir_.path() / "routes.json.tmp";
    write_file(tmp, j.dump());
    // The temporary file sits in the same directory, hence on the same file system, which rename
    // needs to swap it in atomically.
    std::filesystem::rename(tmp, dir_.path() / "routes.json");
}

}  // namespace qvr::test
