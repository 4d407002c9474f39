// --download-ffmpeg run in-process: every HTTPS request of the installation goes to a
// loopback server (the catalogue's locations are answered there, verified against the
// server's own CA); nothing reaches the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/qvr_encoder_cli.h"
#include "platform/host.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/http_client.h"
#include "provisioning/mode_detect.h"
#include "provisioning/strategies_support.h"
#include "support/archive_builder.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qvr::test::ArchiveEntry;

// Runs the FFmpeg installation of the command line inside the test process, with a loopback HTTPS
// server in place of the download sites. The fixture replaces the process-wide host description
// and HTTP client, the tests add a CLI environment and a console input, and TearDown resets these
// four. The catalogue's URLs and the client's requests are both cut down to their path ("/" when a
// URL has none), and that shared form lets a request find its route. What the installation did is
// then read from the temporary folder, the captured output and the server's list of requests.
std::string path_of(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// Sends every request to the loopback server, keeping the path.
class LoopbackClient : public qvr::HttpClient {
public:
    // The server is held by reference and must outlive this client. Its own CA file is passed on,
    // so certificate checks stay in force on the loopback connection.
    explicit LoopbackClient(const qvr::test::HttpsServer& server)
        : server_(server), inner_(qvr::CurlHttpClient::Options{server.ca_file(), 10.0, 10.0, 5}) {}
    std::string get_text(const std::string& url, double timeout_s) override {
        return inner_.get_text(server_.url(path_of(url)), timeout_s);
    }
    void get_stream(const std::string& url, const qvr::HttpStreamSink& sink) override {
        inner_.get_stream(server_.url(path_of(url)), sink);
    }

private:
    const qvr::test::HttpsServer& server_;
    qvr::CurlHttpClient inner_;
};

// Stands in for both tools. It answers the first argument it knows and exits 0 without output for
// others, so queries about encoders, hardware or version get a plausible reply.
const char* const kFakeFfmpeg =
    "#!/bin/sh\n"
    "for a in \"$@\"; do\n"
    "  case \"$a\" in\n"
    "    -encoders) echo ' V....D libx264 H.264'; echo ' V....D libx265 H.265 / HEVC'; exit 0;;\n"
    "    -hwaccels) echo 'Hardware acceleration methods:'; exit 0;;\n"
    "    -version) echo 'ffmpeg version 8.0-test'; exit 0;;\n"
    "  esac\n"
    "done\n"
    "exit 0\n";

class CliDownload : public ::testing::Test {
protected:
    void SetUp() override {
        saved_host_ = qvr::host();
        qvr::HostInfo h = saved_host_;
        h.system = "Linux";
        h.frozen = false;
        h.unpack_dir.clear();
        h.compiled_marker = false;
        // The installation writes to the working directory here, so the tests look for the tools
        // and ThirdParty in this temporary folder.
        h.cwd = dir_.str();
        qvr::set_host(h);
        qvr::ffmpegdl::register_with_toolchain();

        const auto& row = qvr::ffmpegdl::FFMPEG_BUILDS.at("Linux").at(qvr::FFmpegMode::GPL);
        // Taken from the catalogue's own row, so the route follows when the download location
        // changes.
        archive_path_ = path_of(row.at("download_url").get<std::string>());
        // The tools are packed with mode 0644, without an execute bit. The bit that the install
        // test later finds must therefore have been set by the installation.
        const std::string archive = qvr::test::archive_bytes(
            qvr::test::ArchiveFormat::TarXz,
            {ArchiveEntry::dir("ffmpeg-test-linux64-gpl"), ArchiveEntry::dir("ffmpeg-test-linux64-gpl/bin"),
             ArchiveEntry::file("ffmpeg-test-linux64-gpl/bin/ffmpeg", kFakeFfmpeg, 0644),
             ArchiveEntry::file("ffmpeg-test-linux64-gpl/bin/ffprobe", kFakeFfmpeg, 0644),
             ArchiveEntry::file("ffmpeg-test-linux64-gpl/LICENSE.txt", "GPL")});
        server_ = std::make_unique<qvr::test::HttpsServer>(std::map<std::string, qvr::test::HttpRoute>{
            {archive_path_, qvr::test::HttpRoute::ok(archive)},
            {path_of(qvr::ffmpegdl::GPL_LICENSE_URL), qvr::test::HttpRoute::ok("GNU GENERAL PUBLIC LICENSE\n")},
            {path_of(qvr::ffmpegdl::LGPL_LICENSE_URL), qvr::test::HttpRoute::ok("GNU LESSER GENERAL PUBLIC LICENSE\n")},
        });
        qvr::set_http_client(std::make_shared<LoopbackClient>(*server_));
    }
    void TearDown() override {
        // The client goes first: it refers to server_, which is destroyed with the fixture after
        // this method.
        qvr::set_http_client(nullptr);
        qvr::set_cli_environment({});
        qvr::ffmpegdl::set_console_input(nullptr);
        qvr::set_host(saved_host_);
    }

    // Runs the command line in-process, capturing standard output.
    int run_cli(const std::vector<std::string>& args, std::string& out) {
        std::ostringstream capture;
        auto* old = std::cout.rdbuf(capture.rdbuf());
        int status = -1;
        try {
            status = qvr::QVREncoderCLI::main(args);
        } catch (...) {
            // Standard output must get its own buffer back on this path too, or it would keep
            // pointing at the destroyed capture.
            std::cout.rdbuf(old);
            throw;
        }
        std::cout.rdbuf(old);
        out = capture.str();
        return status;
    }

    static qvr::CliEnvironment env(bool ci, bool tty) {
        qvr::CliEnvironment e;
        e.getenv = [ci](const std::string& name) -> std::optional<std::string> {
            // "false" is deliberate: a non-empty value counts as set, whatever it says.
            if (ci && name == "CI") return std::string("false");
            return std::nullopt;
        };
        e.stdin_is_terminal = [tty] { return tty; };
        return e;
    }

    qvr::test::TempDir dir_{"qvr-cli-dl"};
    qvr::HostInfo saved_host_;
    std::string archive_path_;
    std::unique_ptr<qvr::test::HttpsServer> server_;
};

TEST_F(CliDownload, GplInstallsFromTheLoopbackServerWithoutAsking) {
    qvr::set_cli_environment(env(/*ci=*/true, /*tty=*/true));
    std::istringstream no_answer("");  // a prompt would meet the end of input
    qvr::ffmpegdl::set_console_input(&no_answer);

    std::string out;
    // The installation wins over a batch request on the same command line.
    const int status =
        run_cli({"--input", "missing.mp4", "--model", "M", "--download-ffmpeg", "--ffmpeg-mode", "gpl"}, out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("QVREncoder CLI Mode"), std::string::npos);
    EXPECT_EQ(out.find("Proceed with download?"), std::string::npos) << out;
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        const fs::path p = dir_.path() / tool;
        ASSERT_TRUE(fs::exists(p)) << out;
        EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none) << tool;
    }
    const std::string version = qvr::test::read_file(dir_.path() / "ThirdParty" / "VERSION.txt");
    // rfind from position 0 matches only at the start, so the mode has to be the first line.
    EXPECT_EQ(version.rfind("mode=gpl\n", 0), 0u) << version;
    const auto requests = server_->requests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), archive_path_), requests.end());
}

TEST_F(CliDownload, AtATerminalTheUserMayDecline) {
    // No CI variable and a terminal: the combination in which the question is asked.
    qvr::set_cli_environment(env(/*ci=*/false, /*tty=*/true));
    std::istringstream answer("n\n");
    qvr::ffmpegdl::set_console_input(&answer);

    std::string out;
    const int status = run_cli({"--download-ffmpeg", "--ffmpeg-mode", "gpl"}, out);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Proceed with download? (Y/n): "), std::string::npos) << out;
    EXPECT_NE(out.find("Download cancelled"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir_.path() / "ffmpeg"));
    const auto requests = server_->requests();
    // Declining must come before the transfer: the archive was never requested, not merely left
    // uninstalled.
    EXPECT_EQ(std::find(requests.begin(), requests.end(), archive_path_), requests.end());
}

}  // namespace
