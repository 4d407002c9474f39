#pragma once
// Fixtures of the mode-switch and legacy download tests: a development host whose
// FFmpeg directory is a temporary folder, the loopback HTTPS server standing in for
// the catalogue's download and license addresses, and a log of signals received.

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/prov2_fixtures.h"
#include "support/archive_builder.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::dialogtest {

namespace fs = std::filesystem;

// An unpackaged Linux run whose working directory (and so FFmpeg directory) is `cwd`.
inline HostInfo dev_host(const fs::path& cwd) {
    HostInfo h;
    h.system = "Linux";
    h.cwd = cwd.string();
    h.home = (cwd / "home").string();
    return h;
}

// The catalogue's GPL archive of a system.
inline std::string gpl_url(const std::string& system = "Linux") {
    return ffmpegdl::FFMPEG_BUILDS.at(system).at(FFmpegMode::GPL)["download_url"];
}

// A GPL build archive in the shape of the Linux catalogue's: one build folder with
// bin/ffmpeg and bin/ffprobe (stored without execute bits unless `mode` says so).
inline std::string gpl_build_archive(test::ArchiveFormat format = test::ArchiveFormat::TarXz, int mode = 0755,
                                     const std::string& folder = "ffmpeg-n8.0-latest-linux64-gpl-8.0") {
    return test::archive_bytes(
        format, {test::ArchiveEntry::file(folder + "/bin/ffmpeg", prov2test::fake_ffmpeg_script("libx265"), mode),
                 test::ArchiveEntry::file(folder + "/bin/ffprobe", "#!/bin/sh\necho gpl probe\n", mode),
                 test::ArchiveEntry::file(folder + "/doc/README.txt", "docs\n")});
}

// The loopback server and the table that sends catalogue addresses to it. License
// addresses answer short texts.
struct Loopback {
    std::unique_ptr<test::HttpsServer> server = std::make_unique<test::HttpsServer>();
    std::map<std::string, std::string> table;

    Loopback() {
        serve(ffmpegdl::GPL_LICENSE_URL, "/COPYING.GPLv3", test::HttpRoute::ok("GPL LICENSE (test copy)\n"));
        serve(ffmpegdl::LGPL_LICENSE_URL, "/COPYING.LGPLv2.1", test::HttpRoute::ok("LGPL LICENSE (test copy)\n"));
    }
    void serve(const std::string& address, const std::string& path, const test::HttpRoute& route) {
        server->set_route(path, route);
        table[address] = server->url(path);
    }
    // A client that sends the addresses of the table (as it is at each request) to the
    // server; the Loopback must outlive it.
    std::shared_ptr<HttpClient> client() const {
        class Live : public HttpClient {
        public:
            explicit Live(const Loopback* lb) : lb_(lb) {}
            std::string get_text(const std::string& url, double timeout_s) override {
                return inner().get_text(url, timeout_s);
            }
            void get_stream(const std::string& url, const HttpStreamSink& sink) override {
                inner().get_stream(url, sink);
            }

        private:
            prov2test::RedirectingHttpClient inner() const {
                return prov2test::RedirectingHttpClient(lb_->server->ca_file(), lb_->table);
            }
            const Loopback* lb_;
        };
        return std::make_shared<Live>(this);
    }
    // How many requests reached `path`.
    int hits(const std::string& path) const {
        int n = 0;
        for (const auto& r : server->requests()) n += r == path;
        return n;
    }
};

// Makes a host and an HTTP client the ones in force for a test; clears the command
// cache on both ends.
class Environment {
public:
    Environment(const HostInfo& h, std::shared_ptr<HttpClient> client) : host_(h), client_(std::move(client)) {
        ffmpegUtils::clear_cmd_cache();
    }
    ~Environment() { ffmpegUtils::clear_cmd_cache(); }

private:
    prov2test::HostScope host_;
    prov2test::HttpClientScope client_;
};

// Signals as they were received, in order, with the thread each ran on.
class SignalLog {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lk(mu_);
        entries_.push_back(entry);
        on_gui_thread_ = on_gui_thread_ && QThread::currentThread() == qApp->thread();
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lk(mu_);
        return entries_;
    }
    bool all_on_gui_thread() const {
        std::lock_guard<std::mutex> lk(mu_);
        return on_gui_thread_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
    bool on_gui_thread_ = true;
};

// Runs `step` once the next modal run has begun (from the event loop).
inline void when_modal(std::function<void(QWidget*)> step) {
    QTimer::singleShot(0, qApp, [step = std::move(step)] {
        QWidget* w = QApplication::activeModalWidget();
        step(w);
    });
}

// Runs a dialog modally. A run that has not ended after limit_ms is ended with
// kTimedOut (neither Accepted nor Rejected) so that a failing test reports instead of hanging.
inline constexpr int kTimedOut = 99;
inline int run_modal(QDialog& d, int limit_ms = 60000) {
    QTimer::singleShot(limit_ms, &d, [&d] { d.done(kTimedOut); });
    return d.exec();
}

}  // namespace qvr::dialogtest
