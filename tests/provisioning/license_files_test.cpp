// VERSION.txt, LICENSE.txt and SOURCES.txt.

#include <gtest/gtest.h>

#include <filesystem>

#include "prov_test_util.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/license_files.h"

namespace fs = std::filesystem;

namespace qvr {
namespace {

using namespace ffmpegdl;
using test::ClientScope;
using test::CoutCapture;
using test::FakeHttpClient;
using test::HostScope;
using test::TempDir;

// Splits on newlines and keeps blank lines as empty strings, so "a\n\nb\n" gives {"a", "", "b"}. A
// tail without a newline fails the calling test and is left out of the result, so comparing whole
// vectors also checks how the file ends.
std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        EXPECT_NE(nl, std::string::npos) << "last line without newline";
        // Going on would compute npos + 1, which wraps to 0, and the loop would start over from
        // the beginning without end.
        if (nl == std::string::npos) break;
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

class LicenseFilesTest : public ::testing::Test {
protected:
    // Each test gets a fresh fake client that answers the two license URLs from a map, so a test
    // can change or empty the map without touching another one.
    void SetUp() override {
        client_ = std::make_shared<FakeHttpClient>();
        client_->texts[LGPL_LICENSE_URL] = "LGPL 2.1 TEXT";  // no trailing newline on purpose
        client_->texts[GPL_LICENSE_URL] = "GPL 3 TEXT\n";
        scope_ = std::make_unique<ClientScope>(client_);
    }
    std::shared_ptr<FakeHttpClient> client_;
    std::unique_ptr<ClientScope> scope_;
    TempDir dir_;
};

TEST_F(LicenseFilesTest, MacosLgplFiles) {
    HostScope h("Darwin");
    CoutCapture out;
    write_license_files(FFmpegMode::LGPL, dir_.str());
    const fs::path t = dir_ / "ThirdParty";
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"License files written to " + t.string()}));
    EXPECT_EQ(split_lines(test::read_file(t / "VERSION.txt")),
              (std::vector<std::string>{"mode=lgpl", "version=8.0.1", "build_date=2025-12-17", "platform=Darwin",
                                        "download_url=local-build", "source_url=" + FFMPEG_SOURCE_URL,
                                        "license_type=LGPL v2.1"}));
    // The whole text is compared, not its lines, because the served text has no final newline and
    // the writer must not add one.
    EXPECT_EQ(test::read_file(t / "LICENSE.txt"), "LGPL 2.1 TEXT");
    EXPECT_EQ(split_lines(test::read_file(t / "SOURCES.txt")),
              (std::vector<std::string>{"FFmpeg Build Information", std::string(60, '='), "",
                                        "License Mode: LGPL v2.1", "Version: 8.0.1", "Platform: Darwin", "",
                                        "Download Source:", "local-build", "", "FFmpeg Source Code:",
                                        FFMPEG_SOURCE_URL, "", "Build Scripts Source:", FFMPEG_SOURCE_URL, "",
                                        "License Information:", "License Text Source: " + LGPL_LICENSE_DOC_URL,
                                        "See LICENSE.txt in this directory for the complete license text."}));
}

TEST_F(LicenseFilesTest, GplRowsAndRewrites) {
    HostScope h("Darwin");
    const fs::path t = dir_ / "ThirdParty";
    // The saved LGPL build lives in the same folder as the license files, so rewriting them must
    // leave subfolders alone.
    test::write_file(t / "lgpl-build" / "ffmpeg", "saved");
    // If the writer appended instead of replacing, this line would stay at index 0 and the file
    // would have eight lines instead of seven.
    test::write_file(t / "VERSION.txt", "an older, much longer file that must be replaced completely\n");
    CoutCapture out;
    write_license_files(FFmpegMode::GPL, dir_.str());
    auto version = split_lines(test::read_file(t / "VERSION.txt"));
    ASSERT_EQ(version.size(), 7u);
    EXPECT_EQ(version[0], "mode=gpl");
    // On Darwin the GPL row is kept with nothing after the equals sign, so later rows hold their
    // positions and index 6 is still the license type.
    EXPECT_EQ(version[4], "download_url=");
    EXPECT_EQ(version[6], "license_type=GPL v3.0");
    auto sources = split_lines(test::read_file(t / "SOURCES.txt"));
    // Same 19-row layout as the LGPL file: index 8 is the download source, empty here, and index
    // 17 the license text source.
    ASSERT_EQ(sources.size(), 19u);
    EXPECT_EQ(sources[3], "License Mode: GPL v3.0");
    EXPECT_EQ(sources[8], "");
    EXPECT_EQ(sources[17], "License Text Source: " + GPL_LICENSE_DOC_URL);
    EXPECT_EQ(test::read_file(t / "LICENSE.txt"), "GPL 3 TEXT\n");
    EXPECT_EQ(test::read_file(t / "lgpl-build" / "ffmpeg"), "saved");

    // This scope overrides the Darwin one that is still alive, so the second write into the same
    // folder must switch to the Linux download address.
    HostScope linux_host("Linux");
    write_license_files(FFmpegMode::GPL, dir_.str());
    version = split_lines(test::read_file(t / "VERSION.txt"));
    EXPECT_EQ(version[4], "download_url=" + FFMPEG_BUILDS.at("Linux").at(FFmpegMode::GPL)["download_url"].get<std::string>());
}

TEST_F(LicenseFilesTest, FailedLicenseDownloadStillWritesFiles) {
    // With no text for either URL the license download fails, which may only cost the license
    // text, not the other files.
    client_->texts.clear();
    HostScope h("Linux");
    CoutCapture out;
    write_license_files(FFmpegMode::GPL, dir_.str());
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // cause at the end of the warning open.
    EXPECT_EQ(lines[0].rfind("Warning: Failed to download license from " + GPL_LICENSE_URL, 0), 0u);
    EXPECT_EQ(lines[1], "License files written to " + (dir_ / "ThirdParty").string());
    EXPECT_EQ(test::read_file(dir_ / "ThirdParty" / "LICENSE.txt").rfind("License text could not be downloaded automatically.\n", 0), 0u);
}

TEST_F(LicenseFilesTest, ErrorsArePrintedNotThrown) {
    {
        HostScope h("FreeBSD");
        CoutCapture out;
        write_license_files(FFmpegMode::LGPL, dir_.str());
        EXPECT_EQ(out.lines(), (std::vector<std::string>{"Error writing license files: Unsupported platform: FreeBSD"}));
        // The platform is rejected before anything is created, so no empty folder stays behind.
        EXPECT_FALSE(fs::exists(dir_ / "ThirdParty"));
    }
    {
        HostScope h("Linux");
        // A plain file as the target makes it impossible to create a folder below it. Only the
        // prefix of the system error is checked, not its number.
        test::write_file(dir_ / "not-a-dir", "file");
        CoutCapture out;
        write_license_files(FFmpegMode::LGPL, (dir_ / "not-a-dir").string());
        ASSERT_EQ(out.lines().size(), 1u);
        EXPECT_EQ(out.lines()[0].rfind("Error writing license files: [Errno ", 0), 0u) << out.text();
    }
}

}  // namespace
}  // namespace qvr
