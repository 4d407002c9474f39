#pragma once
// Helpers shared by the provisioning tests: console capture, host and HTTP client
// replacement for the length of a test, fake ffmpeg scripts.

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host.h"
#include "provisioning/http_client.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"

namespace qvr::test {

// Collects everything written to std::cout while alive. lines() leaves out the
// "[LOGGING]" trace of the FFmpeg directory lookup, which is not under test here.
class CoutCapture : public StdoutCapture {
public:
    std::vector<std::string> lines() const { return lines_except("[LOGGING]"); }
    bool has_line(const std::string& l) const { return contains_line(lines(), l); }
};

// A scripted HTTP client: texts by URL for get_text, a body cut into given pieces for
// get_stream; unknown URLs fail like a 404.
class FakeHttpClient : public HttpClient {
public:
    struct Stream {
        std::optional<std::string> content_length;
        std::vector<std::string> pieces;
    };
    std::map<std::string, std::string> texts;
    std::map<std::string, Stream> streams;
    std::string throw_other;  // when set, get_text throws std::runtime_error(throw_other)
    std::vector<std::string> asked;

    std::string get_text(const std::string& url, double timeout_s) override {
        asked.push_back(url);
        if (!throw_other.empty()) throw std::runtime_error(throw_other);
        auto it = texts.find(url);
        if (it == texts.end()) throw HttpError("404 Client Error: Not Found for url: " + url, 404);
        return it->second;
    }
    void get_stream(const std::string& url, const HttpStreamSink& sink) override {
        asked.push_back(url);
        auto it = streams.find(url);
        if (it == streams.end()) throw HttpError("404 Client Error: Not Found for url: " + url, 404);
        if (sink.on_response) sink.on_response(it->second.content_length);
        for (const auto& p : it->second.pieces) sink.on_chunk(p.data(), p.size());
    }
};

// Makes a client (or a CA bundle) the process-wide one for the length of a test.
class ClientScope {
public:
    explicit ClientScope(std::shared_ptr<HttpClient> client) : old_ca_(default_ca_bundle()) {
        set_http_client(std::move(client));
    }
    explicit ClientScope(const std::string& ca_bundle) : old_ca_(default_ca_bundle()) {
        set_http_client(nullptr);
        set_default_ca_bundle(ca_bundle);
    }
    ~ClientScope() {
        set_http_client(nullptr);
        set_default_ca_bundle(old_ca_);
    }

private:
    std::string old_ca_;
};

// Points TMPDIR at a directory for the length of a test.
class TmpdirScope {
public:
    explicit TmpdirScope(const std::string& dir) {
        const char* o = std::getenv("TMPDIR");
        had_ = o != nullptr;
        if (o) old_ = o;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirScope() {
        if (had_) {
            ::setenv("TMPDIR", old_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    bool had_ = false;
    std::string old_;
};

// A shell script standing in for ffmpeg: prints `out` on stdout, `err` on stderr and
// exits with `code`.
inline std::filesystem::path write_fake_ffmpeg(const std::filesystem::path& p, const std::string& out,
                                               int code = 0, const std::string& err = "") {
    std::string script = "#!/bin/sh\n";
    script += "cat <<'QVR_EOF'\n" + out + "\nQVR_EOF\n";
    if (!err.empty()) script += "cat >&2 <<'QVR_EOF'\n" + err + "\nQVR_EOF\n";
    script += "exit " + std::to_string(code) + "\n";
    write_file(p, script);
    ::chmod(p.c_str(), 0755);
    return p;
}

inline const char* kLgplListing =
    "Encoders:\n V..... = Video\n ------\n V....D libkvazaar           libkvazaar H.265 / HEVC (codec hevc)\n"
    " A....D aac                  AAC (Advanced Audio Coding)";
inline const char* kGplListing =
    "Encoders:\n V....D libx264              libx264 H.264 / AVC (codec h264)\n"
    " V....D libx265              libx265 H.265 / HEVC (codec hevc)";

inline int mode_bits(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qvr::test
