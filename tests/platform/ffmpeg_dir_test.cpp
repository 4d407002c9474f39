/*
 * Checks which folder get_ffmpeg_path() chooses and what it logs on the way. On a packaged macOS
 * host, Application Support wins if it holds ffmpeg and a version file whose first line says
 * mode=gpl; next comes the shipped folder if its ffmpeg exists, and last Application Support
 * again, created when absent. The other hosts tested get the executable's folder when packaged and
 * the working directory when not. Each test shapes the temporary tree, then run() returns the
 * choice and the log of that one call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/utils.h"
#include "platform_fixture.h"

namespace fs = std::filesystem;
using qvr::HostInfo;
using qvr::test::write_file;

namespace {

class FFmpegDirTest : public qvr::test::HostFixture {
protected:
    // Packaged macOS host with a shipped build in the bundle (ffmpeg optional).
    void mac_with_bundle(bool shipped_ffmpeg = true) {
        qvr::set_host(mac_host());
        fs::create_directories(bundle());
        if (shipped_ffmpeg) write_file(bundle() / "ffmpeg", "#!/bin/sh\n");
    }
    fs::path bundle() const { return mac_macos_dir() / "ffmpeg_bundle"; }
    // Resolves the MacOS folder and appends the last name as text, which is the form
    // get_ffmpeg_path() returns. fs::canonical throws for a missing path, so mac_with_bundle() has
    // to run first.
    std::string bundle_text() const { return (fs::canonical(mac_macos_dir()) / "ffmpeg_bundle").string(); }

    std::string run(std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        std::string r = qvr::utils::get_ffmpeg_path();
        std::string o = testing::internal::GetCapturedStdout();
        if (out) *out = o;
        return r;
    }
};

TEST_F(FFmpegDirTest, VersionFirstLineDecidesForTheApplicationSupportBuild) {
    struct Case {
        const char* first_lines;
        bool chooses_app_support;
        const char* expected_line;  // "" = no mode line at all
    };
    // The key must be exactly "mode" directly before the equals sign, while blanks around the line
    // and the value are dropped and the value's case is ignored: "  mode=  gpl  " gives gpl,
    // "Mode=gpl" and "mode =gpl" give nothing. A lone carriage return also ends the first line.
    // The value "gpl=extra" is not gpl and is reported like lgpl.
    const Case cases[] = {
        {"mode=gpl\nversion=7.0\n", true, "[LOGGING]     Application Support FFmpeg mode: gpl"},
        {"mode=GpL", true, "[LOGGING]     Application Support FFmpeg mode: gpl"},
        {"  mode=  gpl  \r\nversion=1\n", true, "[LOGGING]     Application Support FFmpeg mode: gpl"},
        {"mode=gpl\rversion=1", true, "[LOGGING]     Application Support FFmpeg mode: gpl"},
        {"Mode=gpl\n", false, ""},
        {"mode =gpl\n", false, ""},
        {"\nmode=gpl\n", false, ""},
        {"", false, ""},
        {"mode=lgpl\n", false,
         "[LOGGING]   [!] Found LGPL in Application Support (incorrect) - ignoring, will use bundled"},
        {"mode=gpl=extra\n", false,
         "[LOGGING]   [!] Found LGPL in Application Support (incorrect) - ignoring, will use bundled"},
    };
    for (const auto& c : cases) {
        mac_with_bundle();
        // Without this file the version text could not win, whatever it says.
        write_file(app_support() / "ffmpeg", "x");
        write_file(app_support() / "ThirdParty" / "VERSION.txt", c.first_lines);
        std::string out;
        const std::string dir = run(&out);
        SCOPED_TRACE(c.first_lines);
        if (c.chooses_app_support) {
            EXPECT_EQ(dir, app_support().string());
            EXPECT_TRUE(has_line(out, "[LOGGING]   [OK] Using GPL FFmpeg from Application Support: " + app_support().string()));
        } else {
            EXPECT_EQ(dir, bundle_text());
            EXPECT_TRUE(has_line(out, "[LOGGING]   [OK] Using bundled LGPL FFmpeg from app bundle: " + bundle_text()));
        }
        // A first line without a usable mode key is passed over silently: neither the mode nor the
        // LGPL warning is logged, and the shipped build is chosen.
        if (std::string(c.expected_line).empty()) {
            EXPECT_EQ(out.find("Application Support FFmpeg mode"), std::string::npos);
            EXPECT_EQ(out.find("Found LGPL"), std::string::npos);
        } else {
            EXPECT_TRUE(has_line(out, c.expected_line)) << out;
        }
    }
}

TEST_F(FFmpegDirTest, MissingPiecesInApplicationSupportAreReported) {
    mac_with_bundle();
    std::string out;
    EXPECT_EQ(run(&out), bundle_text());
    EXPECT_TRUE(has_line(out, "[LOGGING]     ffmpeg not found in Application Support"));
    EXPECT_TRUE(has_line(out, "[LOGGING]     VERSION.txt not found in Application Support"));
    // ffmpeg is reported before VERSION.txt, and the absence of the first does not stop the check
    // for the second.
    EXPECT_LT(out.find("ffmpeg not found in Application Support"), out.find("VERSION.txt not found"));

    // A gpl version file without an ffmpeg beside it is not enough, so the shipped build still
    // wins.
    write_file(app_support() / "ThirdParty" / "VERSION.txt", "mode=gpl\n");
    EXPECT_EQ(run(&out), bundle_text());
    EXPECT_TRUE(has_line(out, "[LOGGING]     ffmpeg not found in Application Support"));
    EXPECT_EQ(out.find("VERSION.txt not found"), std::string::npos);
    EXPECT_TRUE(has_line(out, "[LOGGING]   No GPL installation found, checking for bundled LGPL FFmpeg..."));
}

TEST_F(FFmpegDirTest, UnreadableVersionFileFallsBackToTheShippedBuild) {
    mac_with_bundle();
    write_file(app_support() / "ffmpeg", "x");
    // The path exists but cannot be read as text, which leads to the read error instead of the
    // "not found" line.
    fs::create_directories(app_support() / "ThirdParty" / "VERSION.txt");  // a directory
    std::string out;
    EXPECT_EQ(run(&out), bundle_text());
    bool saw = false;
    // The text after the colon comes from the error and may differ between systems, so the start
    // of the line is compared alone.
    for (const auto& l : lines(out))
        if (l.rfind("[LOGGING]   [!] Error reading Application Support VERSION.txt: ", 0) == 0) saw = true;
    EXPECT_TRUE(saw) << out;
}

TEST_F(FFmpegDirTest, ShippedFolderWithoutUsableFFmpegFallsBackToCreatedApplicationSupport) {
    // No ffmpeg in the shipped folder.
    mac_with_bundle(false);
    std::string out;
    // Shows that the folder is created by the call below and not by the fixture.
    EXPECT_FALSE(fs::exists(app_support()));
    EXPECT_EQ(run(&out), app_support().string());
    EXPECT_TRUE(fs::is_directory(app_support()));
    EXPECT_TRUE(has_line(out, "[LOGGING]   [X] ffmpeg executable not found in bundle"));
    EXPECT_TRUE(has_line(out, "[LOGGING]   Falling back to Application Support: " + app_support().string()));
    EXPECT_TRUE(has_line(out, "[LOGGING]     Directory exists: True"));

    // A shipped ffmpeg that is a dangling link.
    fs::create_symlink(bundle() / "missing-target", bundle() / "ffmpeg");
    // Existence is tested through the link, so a link without a target counts as no ffmpeg.
    EXPECT_EQ(run(&out), app_support().string());
    EXPECT_TRUE(has_line(out, "[LOGGING]     Path exists: False"));

    // No shipped folder at all.
    fs::remove_all(bundle());
    EXPECT_EQ(run(&out), app_support().string());
    // An absent folder is logged as None, not as a path that does not exist.
    EXPECT_TRUE(has_line(out, "[LOGGING]   bundle_path = None"));
    EXPECT_TRUE(has_line(out, "[LOGGING]   [X] ffmpeg_bundle not found"));
}

TEST_F(FFmpegDirTest, ShippedLinkDetailsAreTraced) {
    mac_with_bundle(false);
    write_file(mac_macos_dir() / "real-ffmpeg", "x");
    // The target is relative to the folder holding the link: from ffmpeg_bundle it leads to
    // MacOS/real-ffmpeg. The log shows this text as stored, not resolved.
    fs::create_symlink("../real-ffmpeg", bundle() / "ffmpeg");
    std::string out;
    EXPECT_EQ(run(&out), bundle_text());
    EXPECT_TRUE(has_line(out, "[LOGGING]     Path exists: True"));
    EXPECT_TRUE(has_line(out, "[LOGGING]     Is file: True"));
    // The execute bit is reported but does not affect the choice; the bundle was still returned
    // above.
    EXPECT_TRUE(has_line(out, "[LOGGING]     Is executable: False"));
    EXPECT_TRUE(has_line(out, "[LOGGING]     Is symlink -> ../real-ffmpeg"));
}

TEST_F(FFmpegDirTest, OtherBuildsUseTheExecutableDirectoryOrTheWorkingDirectory) {
    struct Case {
        const char* system;
        bool packaged;
        bool expect_exe_dir;
    };
    // On Linux and Windows the packaged flag decides, not the system name. An unpackaged Darwin
    // run also uses the working directory and never looks at Application Support.
    const Case cases[] = {{"Linux", true, true},   {"Windows", true, true}, {"Linux", false, false},
                          {"Windows", false, false}, {"Darwin", false, false}};
    for (const auto& c : cases) {
        HostInfo h = dev_host(tmp_.path() / "bin");
        h.system = c.system;
        h.compiled_marker = c.packaged;
        // argv[0] differs from the executable the OS reports: the latter counts.
        h.argv0 = "relative/launcher";
        h.executable_path = (tmp_.path() / "inst" / "QVREncoder").string();
        qvr::set_host(h);
        std::string out;
        const std::string dir = run(&out);
        SCOPED_TRACE(std::string(c.system) + (c.packaged ? " packaged" : " dev"));
        if (c.expect_exe_dir) {
            // The parent of inst/QVREncoder is expected; taking argv[0] would have given
            // "relative".
            EXPECT_EQ(dir, (tmp_.path() / "inst").string());
            EXPECT_TRUE(has_line(out, "[LOGGING]   Compiled mode: using executable directory: " + dir));
        } else {
            // The folder is returned as the text in cwd, which this test does not create.
            EXPECT_EQ(dir, h.cwd);
        }
        EXPECT_TRUE(has_line(out, "[LOGGING] get_ffmpeg_path() called"));
        EXPECT_TRUE(has_line(out, std::string("[LOGGING]   is_compiled() = ") + (c.packaged ? "True" : "False")));
    }
}

}  // namespace
