// The libcurl client against a loopback HTTPS server with a test certificate.

#include <gtest/gtest.h>

#include <chrono>

#include "provisioning/http_client.h"
#include "support/https_server.h"

namespace qvr {
namespace {

using test::HttpRoute;
using test::HttpsServer;

// Byte i is (i * 7 + i / 256) & 0xFF. The i * 7 part repeats after 256 bytes, so i / 256 shifts
// each block by one: byte 0 is 0, byte 256 is 1793 & 0xFF = 1. A block lost, doubled or swapped
// therefore changes the body. The zero bytes in it also show whether a body is handled by length
// and not as a C string.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

// An empty length can mean that no response was announced or that one came without a length;
// announced tells the two apart.
struct Streamed {
    bool announced = false;
    std::optional<std::string> length;
    std::string body;
    size_t largest_piece = 0;
};

// Runs one streamed request and records what the sink saw. The callbacks hold references to the
// local s, so they must not run after get_stream returns. An exception from get_stream passes to
// the caller and the partial record is lost, which is why the failure tests only check the throw.
Streamed stream(HttpClient& c, const std::string& url) {
    Streamed s;
    HttpStreamSink sink;
    sink.on_response = [&](const std::optional<std::string>& cl) {
        s.announced = true;
        s.length = cl;
    };
    sink.on_chunk = [&](const char* d, size_t n) {
        // The response callback must come before the first piece of the body.
        EXPECT_TRUE(s.announced);
        s.body.append(d, n);
        s.largest_piece = std::max(s.largest_piece, n);
    };
    c.get_stream(url, sink);
    return s;
}

class HttpClientTest : public ::testing::Test {
protected:
    // One server serves the whole suite and is not reset between tests. A path used by several
    // tests, such as /data.bin, is set again by each of them with the body it needs.
    static void SetUpTestSuite() { server_ = new HttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The server's own CA file is the trust store here; without it the handshake fails, as
    // CertificateIsVerified shows.
    CurlHttpClient client() {
        CurlHttpClient::Options o;
        o.ca_bundle = server_->ca_file();
        return CurlHttpClient(o);
    }
    static HttpsServer* server_;
};
HttpsServer* HttpClientTest::server_ = nullptr;

// Covers the ways an HTTP/1.1 body can end: a declared length, chunked framing, or the closing of
// the connection, plus an empty body.
TEST_F(HttpClientTest, StreamsBodiesWithAndWithoutLength) {
    const std::string body = pattern(50000);
    HttpRoute chunked = HttpRoute::ok(body);
    chunked.chunked = true;
    HttpRoute close_delimited = HttpRoute::ok(body);
    close_delimited.no_length = true;
    server_->set_route("/len.bin", HttpRoute::ok(body));
    server_->set_route("/chunked.bin", chunked);
    server_->set_route("/close.bin", close_delimited);
    server_->set_route("/empty.bin", HttpRoute::ok(""));
    auto c = client();

    Streamed a = stream(c, server_->url("/len.bin"));
    EXPECT_EQ(a.body, body);
    // The length reaches the sink as text, not as a number, and has to match the 50000 bytes of
    // the body.
    EXPECT_EQ(a.length, std::optional<std::string>("50000"));
    EXPECT_LE(a.largest_piece, HttpClient::kChunkSize);

    // Neither framing declares a length, so the sink must get an empty optional while the body
    // still arrives whole.
    for (const char* path : {"/chunked.bin", "/close.bin"}) {
        Streamed b = stream(c, server_->url(path));
        EXPECT_EQ(b.body, body) << path;
        EXPECT_FALSE(b.length.has_value()) << path;
        EXPECT_LE(b.largest_piece, HttpClient::kChunkSize);
    }

    // An empty body is still announced, and its length "0" is distinct from no length at all.
    Streamed e = stream(c, server_->url("/empty.bin"));
    EXPECT_TRUE(e.announced);
    EXPECT_EQ(e.length, std::optional<std::string>("0"));
    EXPECT_EQ(e.body, "");
}

// A caller that opens its output file in the sink relies on this: with an error status neither
// callback runs, so the error page cannot end up as content.
TEST_F(HttpClientTest, ErrorStatusFailsBeforeAnyBody) {
    server_->set_route("/missing", HttpRoute::error(404, "<html>error page</html>"));
    server_->set_route("/broken", HttpRoute::error(503, "down"));
    auto c = client();
    for (auto [path, status] : {std::pair{"/missing", 404}, std::pair{"/broken", 503}}) {
        bool called = false;
        HttpStreamSink sink;
        sink.on_response = [&](const std::optional<std::string>&) { called = true; };
        sink.on_chunk = [&](const char*, size_t) { called = true; };
        try {
            c.get_stream(server_->url(path), sink);
            ADD_FAILURE() << "no error for " << path;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), status);
            // The status has to appear in the message too, not only in status().
            EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos);
        }
        EXPECT_FALSE(called);
        EXPECT_THROW(c.get_text(server_->url(path)), HttpError);
    }
}

// The chain /hop1 to /hop2 to /final.bin mixes a relative and an absolute location, so both forms
// must resolve.
TEST_F(HttpClientTest, FollowsRedirectsOnHttpsOnly) {
    // A second server without TLS is the target that must not be reached; its request log is the
    // evidence.
    HttpsServer plain({{"/target.bin", HttpRoute::ok("plain body")}}, /*tls=*/false);
    server_->set_route("/final.bin", HttpRoute::ok("final body"));
    server_->set_route("/hop1", HttpRoute::redirect("/hop2"));
    server_->set_route("/hop2", HttpRoute::redirect(server_->url("/final.bin")));
    server_->set_route("/to-http", HttpRoute::redirect(plain.url("/target.bin")));
    auto c = client();

    EXPECT_EQ(stream(c, server_->url("/hop1")).body, "final body");
    EXPECT_EQ(c.get_text(server_->url("/hop1")), "final body");

    try {
        stream(c, server_->url("/to-http"));
        ADD_FAILURE() << "redirect to http was followed";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("non-https"), std::string::npos) << e.what();
    }
    EXPECT_THROW(c.get_text(server_->url("/to-http")), HttpError);
    // Both the streamed and the text request have run by now, so an empty log shows that the
    // refusal came before anything was sent, not after the answer.
    EXPECT_TRUE(plain.requests().empty());
    // A plain http location is refused outright.
    EXPECT_THROW(c.get_text(plain.url("/target.bin")), HttpError);
}

TEST_F(HttpClientTest, BodyCutShortFails) {
    HttpRoute cut = HttpRoute::ok(pattern(30000));
    // The server stops after 12000 of 30000 bytes. With a length the count falls short; with
    // chunks the closing chunk is missing. Either way the client must throw and not return the
    // part it has.
    cut.cut_after = 12000;
    HttpRoute cut_chunked = cut;
    cut_chunked.chunked = true;
    server_->set_route("/cut.bin", cut);
    server_->set_route("/cut-chunked.bin", cut_chunked);
    auto c = client();
    EXPECT_THROW(stream(c, server_->url("/cut.bin")), HttpError);
    EXPECT_THROW(stream(c, server_->url("/cut-chunked.bin")), HttpError);
    EXPECT_THROW(c.get_text(server_->url("/cut.bin")), HttpError);
}

TEST_F(HttpClientTest, CertificateIsVerified) {
    server_->set_route("/ok.txt", HttpRoute::ok("hello"));
    CurlHttpClient system_store;  // does not trust the test certificate
    EXPECT_THROW(system_store.get_text(server_->url("/ok.txt")), HttpError);
    EXPECT_THROW(stream(system_store, server_->url("/ok.txt")), HttpError);
    // The certificate names 127.0.0.1 and localhost only.
    auto c = client();
    EXPECT_EQ(c.get_text(server_->url("/ok.txt")), "hello");
    // Same route and port, reached by the certificate's other name.
    EXPECT_EQ(c.get_text("https://localhost:" + std::to_string(server_->port()) + "/ok.txt"), "hello");
}

// The limit of 3.5 s lies between the 1 s timeout and the 4 s delay, so a pass means that the
// timeout ended the request and not the late answer.
TEST_F(HttpClientTest, SilentServerTimesOut) {
    HttpRoute slow = HttpRoute::ok("late");
    slow.delay_s = 4.0;
    server_->set_route("/slow", slow);
    CurlHttpClient::Options o;
    o.ca_bundle = server_->ca_file();
    o.read_timeout_s = 1.0;
    CurlHttpClient c(o);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(stream(c, server_->url("/slow")), HttpError);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.5);
    start = std::chrono::steady_clock::now();
    EXPECT_THROW(c.get_text(server_->url("/slow"), 1.0), HttpError);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.5);
}

// A stop asked for while the server sends nothing ends the request within about a
// second, as HttpCancelled; a sink that never asks to stop gets the whole body.
TEST_F(HttpClientTest, StopRequestedWhileWaitingEndsTheRequest) {
    HttpRoute slow = HttpRoute::ok("late");
    slow.delay_s = 30.0;
    server_->set_route("/stalled", slow);
    server_->set_route("/data.bin", HttpRoute::ok(pattern(20000)));
    auto c = client();
    const auto start = std::chrono::steady_clock::now();
    HttpStreamSink sink;
    sink.on_chunk = [](const char*, size_t) { ADD_FAILURE() << "no body expected"; };
    // Turns true 300 ms after the start. No data arrives to trigger a check, so the client has to
    // ask repeatedly while it waits. The limit of 5 s below is far under the 30 s the server would
    // take.
    sink.stop_requested = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    EXPECT_THROW(c.get_stream(server_->url("/stalled"), sink), HttpCancelled);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);

    std::string body;
    HttpStreamSink whole;
    whole.on_chunk = [&](const char* d, size_t n) { body.append(d, n); };
    whole.stop_requested = [] { return false; };
    c.get_stream(server_->url("/data.bin"), whole);
    EXPECT_EQ(body, pattern(20000));
}

TEST_F(HttpClientTest, SinkErrorsPassThroughUnchanged) {
    server_->set_route("/data.bin", HttpRoute::ok(pattern(40000)));
    auto c = client();
    HttpStreamSink sink;
    sink.on_chunk = [](const char*, size_t) { throw std::logic_error("sink refused"); };
    // HttpError is caught first so that a converted sink error is reported as such. The expected
    // path keeps both the type and the text of what the sink threw.
    try {
        c.get_stream(server_->url("/data.bin"), sink);
        ADD_FAILURE();
    } catch (const HttpError&) {
        ADD_FAILURE() << "sink error became an HttpError";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "sink refused");
    }
}

// The result is UTF-8 whatever the server sent: the single Latin-1 byte E9 becomes C3 A9, and a
// body declared as UTF-8 keeps its bytes.
TEST_F(HttpClientTest, TextDecodingFollowsDeclaredCharset) {
    HttpRoute latin = HttpRoute::ok("caf\xE9");
    latin.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
    HttpRoute utf8 = HttpRoute::ok("caf\xC3\xA9");
    utf8.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    server_->set_route("/latin.txt", latin);
    server_->set_route("/utf8.txt", utf8);
    auto c = client();
    EXPECT_EQ(c.get_text(server_->url("/latin.txt")), "caf\xC3\xA9");
    EXPECT_EQ(c.get_text(server_->url("/utf8.txt")), "caf\xC3\xA9");
}

TEST_F(HttpClientTest, DefaultClientUsesInjectedCa) {
    server_->set_route("/ok.txt", HttpRoute::ok("hello"));
    // The default bundle is shared by the whole process, so the old value is kept and put back at
    // the end. The EXPECT checks in between do not leave the test when they fail, so the last line
    // is still reached.
    const std::string old = default_ca_bundle();
    set_default_ca_bundle(server_->ca_file());
    EXPECT_EQ(http_client()->get_text(server_->url("/ok.txt")), "hello");
    set_default_ca_bundle("");
    // http_client() is called anew after the change, so the new setting has to reach a client
    // obtained later.
    EXPECT_THROW(http_client()->get_text(server_->url("/ok.txt")), HttpError);
    set_default_ca_bundle(old);
}

}  // namespace
}  // namespace qvr
