// The build catalogue, get_build_info and the license text download.

#include <gtest/gtest.h>

#include "prov_test_util.h"
#include "provisioning/ffmpeg_builds.h"
#include "support/https_server.h"

namespace qvr {
namespace {

using namespace ffmpegdl;
using test::ClientScope;
using test::CoutCapture;
using test::FakeHttpClient;
using test::HostScope;

// Checks the table of FFmpeg builds and the function that turns one of its rows into a build
// record. get_build_info picks a row by platform and mode, then downloads the matching license
// text, so most tests install a fake client first and set the platform through HostScope. Bad
// platforms and modes throw before any request is made, while a failed license download only
// prints a warning and puts a substitute text in the record. One test fetches the text from a real
// loopback HTTPS server.
struct RowCase {
    const char* platform;
    FFmpegMode mode;
    const char* version;
    const char* date;
    const char* download_ending;  // "" = empty download_url
};

TEST(BuildCatalogueTest, GetBuildInfoForEveryRow) {
    auto client = std::make_shared<FakeHttpClient>();
    // The two texts differ, so the record shows which license address was asked for.
    client->texts[LGPL_LICENSE_URL] = "LGPL TEXT";
    client->texts[GPL_LICENSE_URL] = "GPL TEXT";
    ClientScope scope(client);
    const std::vector<RowCase> rows = {
        {"Windows", FFmpegMode::LGPL, "8.0.1", "2025-12-19", "local-build"},
        {"Windows", FFmpegMode::GPL, "7.1", "2024-12-01", "/ffmpeg-release-essentials.zip"},
        {"Linux", FFmpegMode::LGPL, "8.0.1", "2025-12-19", "local-build"},
        {"Linux", FFmpegMode::GPL, "8.0", "2026-01-07", "/latest/ffmpeg-n8.0-latest-linux64-gpl-8.0.tar.xz"},
        {"Darwin", FFmpegMode::LGPL, "8.0.1", "2025-12-17", "local-build"},
        {"Darwin", FFmpegMode::GPL, "7.1.1", "2024-11-01", ""},
    };
    for (const auto& r : rows) {
        HostScope h(r.platform);
        CoutCapture out;
        FFmpegBuildInfo info = get_build_info(r.mode);
        // No output is expected because both license downloads succeed; a failed one would print a
        // warning.
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(info.mode, r.mode);
        EXPECT_EQ(info.version, r.version) << r.platform;
        EXPECT_EQ(info.build_date, r.date) << r.platform;
        EXPECT_EQ(info.platform, r.platform);
        EXPECT_EQ(info.license_text, r.mode == FFmpegMode::GPL ? "GPL TEXT" : "LGPL TEXT");
        // Held as a string so that the comparisons below look at the characters and not at
        // pointers.
        const std::string ending = r.download_ending;
        if (ending.empty()) {
            // This is the Darwin GPL row, which has a list of addresses in download_urls, so the
            // single address stays empty.
            EXPECT_EQ(info.download_url, "");
        } else if (ending == "local-build") {
            EXPECT_EQ(info.download_url, "local-build");
            // Builds made locally have no archive to fetch and point to the FFmpeg source instead.
            EXPECT_EQ(info.source_url, FFMPEG_SOURCE_URL);
        } else {
            EXPECT_EQ(info.download_url.rfind("https://", 0), 0u);
            // Compares only the tail, so the host and the leading path may change without breaking
            // the test.
            EXPECT_EQ(info.download_url.substr(info.download_url.size() - ending.size()), ending);
            EXPECT_EQ(info.source_url.rfind("https://", 0), 0u);
            EXPECT_NE(info.source_url, FFMPEG_SOURCE_URL);
        }
    }
    HostScope h("Darwin");
    EXPECT_EQ(get_build_info().mode, FFmpegMode::LGPL);  // the default mode
    EXPECT_EQ(get_build_info(), get_build_info(FFmpegMode::LGPL));
}

// Pins the key names and their order in every row, since a missing or renamed key would otherwise
// show only when that row is used.
TEST(BuildCatalogueTest, RowsHaveTheirFixedShape) {
    for (const auto& [platform, modes] : FFMPEG_BUILDS) {
        ASSERT_EQ(modes.size(), 2u) << platform;
        for (const auto& [mode, row] : modes) {
            std::vector<std::string> keys;
            // The keys are collected in stored order, and the expected list is not alphabetical,
            // so the rows must keep insertion order.
            for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
            // A row has either one address or a list, and the key name tells which.
            const bool many = row.contains("download_urls");
            std::vector<std::string> want = {"version", "build_date", many ? "download_urls" : "download_url",
                                             "source_url"};
            if (mode == FFmpegMode::LGPL) {
                // LGPL rows therefore have seven keys, four shared and three of their own; GPL
                // rows have five.
                want.insert(want.end(), {"kvazaar_version", "kvazaar_source", "build_script"});
            } else {
                want.push_back("ffmpeg_source");
            }
            EXPECT_EQ(keys, want) << platform;
        }
    }
    const auto& mac = FFMPEG_BUILDS.at("Darwin").at(FFmpegMode::GPL);
    ASSERT_EQ(mac["download_urls"].size(), 3u);
    const char* names[] = {"/1741000090_7.1.1/ffmpeg.zip", "/1741000090_7.1.1/ffprobe.zip",
                           "/1741000090_7.1.1/ffplay.zip"};
    // The position in the list is checked too: ffmpeg first, then ffprobe, then ffplay.
    for (int i = 0; i < 3; ++i) {
        std::string u = mac["download_urls"][i];
        EXPECT_EQ(u.rfind("https://", 0), 0u);
        EXPECT_EQ(u.substr(u.size() - std::string(names[i]).size()), names[i]);
    }
    EXPECT_EQ(FFMPEG_BUILDS.at("Linux").at(FFmpegMode::LGPL)["build_script"], "tests/build-lgpl-ffmpeg-linux.sh");
    EXPECT_NE(LGPL_LICENSE_URL.find("9c93070155"), std::string::npos);
    EXPECT_NE(LGPL_LICENSE_DOC_URL.find("9c93070155/COPYING.LGPLv2.1"), std::string::npos);
    EXPECT_NE(GPL_LICENSE_URL.find("b08d7969c550a804a59511c7b83f2dd8cc0499b8/COPYING.GPLv3"), std::string::npos);
    EXPECT_NE(GPL_LICENSE_DOC_URL, GPL_LICENSE_URL);
}

// An unknown platform and a missing mode both throw std::invalid_argument, each with its own
// message.
TEST(BuildCatalogueTest, ErrorsComeBeforeAnyRequest) {
    auto client = std::make_shared<FakeHttpClient>();
    ClientScope scope(client);
    {
        HostScope h("FreeBSD");
        try {
            get_build_info(FFmpegMode::GPL);
            // Reached only when nothing was thrown, which would otherwise let the test pass
            // unnoticed.
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unsupported platform: FreeBSD");
        }
    }
    FFmpegBuildCatalogue lgpl_only;
    // Copies a single real row, so Linux is known but has no GPL entry, and the error must be
    // about the mode.
    lgpl_only["Linux"][FFmpegMode::LGPL] = FFMPEG_BUILDS.at("Linux").at(FFmpegMode::LGPL);
    try {
        // The platform is passed in because the host scope of the block above has already ended.
        get_build_info(FFmpegMode::GPL, lgpl_only, "Linux");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Mode gpl not available for Linux");
    }
    // The fake client records each address asked for, so an empty list proves that both errors
    // came first.
    EXPECT_TRUE(client->asked.empty());
}

// There are two fallbacks. A failed request gives a longer text with the address and the error;
// any other exception gives one line with the address. In both cases the record is still returned.
TEST(BuildCatalogueTest, LicenseFallbacks) {
    HostScope h("Linux");
    {
        auto client = std::make_shared<FakeHttpClient>();  // every request fails like a 404
        ClientScope scope(client);
        CoutCapture out;
        FFmpegBuildInfo info = get_build_info(FFmpegMode::GPL);
        const std::string err = "404 Client Error: Not Found for url: " + GPL_LICENSE_URL;
        EXPECT_EQ(out.lines(),
                  (std::vector<std::string>{"Warning: Failed to download license from " + GPL_LICENSE_URL + ": " + err}));
        EXPECT_EQ(info.license_text, "License text could not be downloaded automatically.\n\n"
                                     "Please visit the following URL to view the complete license:\n" +
                                         GPL_LICENSE_URL + "\n\nDownload failed with error: " + err + "\n");
    }
    {
        auto client = std::make_shared<FakeHttpClient>();
        // Makes the client fail with something other than an HTTP error, which leads to the second
        // fallback.
        client->throw_other = "unexpected failure";
        ClientScope scope(client);
        CoutCapture out;
        FFmpegBuildInfo info = get_build_info(FFmpegMode::LGPL);
        EXPECT_EQ(out.lines(),
                  (std::vector<std::string>{"Warning: Could not download license text: unexpected failure"}));
        EXPECT_EQ(info.license_text, "License available at: " + LGPL_LICENSE_URL);
    }
}

TEST(BuildCatalogueTest, LicenseDownloadOverHttps) {
    // The missing page has a body of its own, to show that an error page is never taken for the
    // license.
    test::HttpsServer server({{"/COPYING", test::HttpRoute::ok("GNU GENERAL PUBLIC LICENSE\n")},
                              {"/missing", test::HttpRoute::error(404, "<html>error page</html>")}});
    ClientScope scope(server.ca_file());
    CoutCapture out;
    EXPECT_EQ(download_license_text(server.url("/COPYING")), "GNU GENERAL PUBLIC LICENSE\n");
    const std::string fallback = download_license_text(server.url("/missing"));
    EXPECT_EQ(fallback.rfind("License text could not be downloaded automatically.\n", 0), 0u);
    EXPECT_EQ(fallback.find("error page"), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream in(fallback);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Counted from the fallback text: heading, blank, request to visit, address, blank, error. The
    // final newline adds no seventh line, and the address is at index 3.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], server.url("/missing"));
    // Only the failed download warns; the successful one prints nothing.
    EXPECT_EQ(out.lines().size(), 1u);
}

TEST(BuildCatalogueTest, ToDict) {
    FFmpegBuildInfo info{FFmpegMode::GPL, "8.0", "https://x/a.tar.xz", "https://x", "2026-01-07", "Linux", "text"};
    // Compares the exact text, so key order counts. The license text is left out of the
    // dictionary.
    EXPECT_EQ(info.to_dict().dump(),
              R"({"mode":"gpl","version":"8.0","download_url":"https://x/a.tar.xz","source_url":"https://x",)"
              R"("build_date":"2026-01-07","platform":"Linux"})");
    FFmpegBuildInfo other = info;
    other.license_text = "different";
    // The license text still takes part in equality, although the dictionary does not show it.
    EXPECT_FALSE(info == other);
}

}  // namespace
}  // namespace qvr
