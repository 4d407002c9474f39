#pragma once
// Fixtures of the strategy, mode-switch, removal and stand-alone download tests:
// stdout capture, host and console-input scopes, an in-memory HTTP client, a client
// that sends catalogue addresses to the loopback HTTPS server, fake FFmpeg builds.

#include "platform/host.h"
#include "provisioning/http_client.h"
#include "provisioning/strategies_support.h"
#include "support/ffmpeg_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace qvr::prov2test {

// Everything written to std::cout and std::cerr while alive.
class CoutCapture : public test::StdoutCapture {
public:
    CoutCapture() : test::StdoutCapture(true) {}
};

// True when `expected` occur in `lines` in this order (other lines may come between).
inline bool has_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                         std::string* missing = nullptr) {
    size_t i = 0;
    for (const auto& e : expected) {
        while (i < lines.size() && lines[i] != e) ++i;
        if (i == lines.size()) {
            if (missing) *missing = e;
            return false;
        }
        ++i;
    }
    return true;
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& l) {
    for (const auto& x : lines)
        if (x == l) return true;
    return false;
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// Makes `info` the host in force; the previous host comes back afterwards.
using test::HostScope;

// Points TMPDIR (the system's temporary directory) at `dir` while alive.
class TmpDirEnvScope {
public:
    explicit TmpDirEnvScope(const std::string& dir) {
        if (const char* v = std::getenv("TMPDIR")) old_ = v;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDirEnvScope() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

// Console answers read by the download prompt.
class ConsoleInputScope {
public:
    explicit ConsoleInputScope(const std::string& text) : in_(text) { ffmpegdl::set_console_input(&in_); }
    ~ConsoleInputScope() { ffmpegdl::set_console_input(nullptr); }

private:
    std::istringstream in_;
};

// An HTTP client answering from a table; unknown addresses fail with 404. License
// addresses (anything ending in a COPYING file) answer a short text.
class FakeHttpClient : public HttpClient {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool send_length = true;
    };
    std::map<std::string, Reply> replies;

    std::string get_text(const std::string& url, double) override {
        record(url);
        if (url.find("COPYING") != std::string::npos) return "LICENSE TEXT for " + url + "\n";
        auto it = replies.find(url);
        if (it == replies.end() || it->second.status >= 400) throw HttpError("404 Client Error: Not Found for url: " + url, 404);
        return it->second.body;
    }
    void get_stream(const std::string& url, const HttpStreamSink& sink) override {
        record(url);
        auto it = replies.find(url);
        if (it == replies.end() || it->second.status >= 400) {
            const int status = it == replies.end() ? 404 : it->second.status;
            throw HttpError(std::to_string(status) + " Client Error: Not Found for url: " + url, status);
        }
        const Reply& r = it->second;
        if (sink.on_response) {
            sink.on_response(r.send_length ? std::optional<std::string>(std::to_string(r.body.size())) : std::nullopt);
        }
        for (size_t off = 0; off < r.body.size(); off += kChunkSize) {
            const size_t n = std::min(kChunkSize, r.body.size() - off);
            if (sink.on_chunk) sink.on_chunk(r.body.data() + off, n);
        }
    }
    std::vector<std::string> streamed() {
        std::lock_guard<std::mutex> lk(mu_);
        return requests_;
    }

private:
    void record(const std::string& url) {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(url);
    }
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// Sends each known address to another one (the loopback server) through a real
// libcurl client that trusts the server's test CA; unknown addresses are refused
// without touching the network.
class RedirectingHttpClient : public HttpClient {
public:
    RedirectingHttpClient(std::string ca_file, std::map<std::string, std::string> table)
        : table_(std::move(table)) {
        CurlHttpClient::Options o;
        o.ca_bundle = std::move(ca_file);
        o.connect_timeout_s = 5;
        o.read_timeout_s = 10;
        inner_ = std::make_unique<CurlHttpClient>(o);
    }
    std::string get_text(const std::string& url, double timeout_s) override {
        return inner_->get_text(map(url), timeout_s);
    }
    void get_stream(const std::string& url, const HttpStreamSink& sink) override {
        inner_->get_stream(map(url), sink);
    }

private:
    std::string map(const std::string& url) const {
        auto it = table_.find(url);
        if (it == table_.end()) throw HttpError("no route in test for " + url);
        return it->second;
    }
    std::map<std::string, std::string> table_;
    std::unique_ptr<CurlHttpClient> inner_;
};

// Makes `client` the process-wide HTTP client while alive.
class HttpClientScope {
public:
    explicit HttpClientScope(std::shared_ptr<HttpClient> client) { set_http_client(std::move(client)); }
    ~HttpClientScope() { set_http_client(nullptr); }
};

// Shell scripts standing in for an FFmpeg build: "-encoders" lists the given encoder
// (libkvazaar for an LGPL build, libx265 for a GPL one); exit_code lets a build fail.
inline std::string fake_ffmpeg_script(const std::string& encoder, int exit_code = 0) {
    return "#!/bin/sh\n"
           "for a in \"$@\"; do\n"
           "  if [ \"$a\" = \"-encoders\" ]; then\n"
           "    echo 'Encoders:'\n"
           "    echo ' V....D libfake       fake encoder'\n"
           "    echo ' V....D " + encoder + "   " + encoder + " HEVC encoder'\n"
           "  fi\n"
           "done\n"
           "exit " + std::to_string(exit_code) + "\n";
}

inline void write_executable(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::permissions(p, std::filesystem::perms(0755));
}

// ffmpeg + ffprobe (names with ".exe" when windows_names) listing `encoder`.
inline void install_fake_build(const std::filesystem::path& dir, const std::string& encoder,
                               bool windows_names = false, bool with_ffprobe = true, int exit_code = 0) {
    const std::string ext = windows_names ? ".exe" : "";
    write_executable(dir / ("ffmpeg" + ext), fake_ffmpeg_script(encoder, exit_code));
    if (with_ffprobe) write_executable(dir / ("ffprobe" + ext), "#!/bin/sh\necho ffprobe " + encoder + "\nexit 0\n");
}

}  // namespace qvr::prov2test
