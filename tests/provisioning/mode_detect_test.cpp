// Installed-mode detection against the system ffmpeg and fake scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "prov_test_util.h"
#include "provisioning/mode_detect.h"

namespace fs = std::filesystem;

namespace qvr {
namespace {

using ffmpegdl::check_current_mode;
using ffmpegdl::get_current_mode;
using test::CoutCapture;
using test::HostScope;
using test::TempDir;

TEST(ModeDetectTest, SystemFfmpegIsGpl) {
    TempDir dir;
    // The link is created even if its target does not exist, so this test needs a system ffmpeg
    // built with libx264; without one it fails at the mode check, not here.
    fs::create_symlink("/usr/bin/ffmpeg", dir / "ffmpeg");
    HostScope h("Linux", dir.str());
    CoutCapture out;
    EXPECT_EQ(get_current_mode(), FFmpegMode::GPL);
    const std::string exe = (dir / "ffmpeg").string();
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"[mode-detect] Checking FFmpeg at: " + exe,
                                                     "[mode-detect] Found GPL encoder: libx264"}));
}

// One fake ffmpeg run: what it prints, its exit code and its error output, then the expected mode
// and the verdict line that follows the "Checking" line.
struct ScriptCase {
    const char* name;
    std::string out;
    int code;
    std::string err;
    std::optional<FFmpegMode> expected;
    std::string last_line;
};

TEST(ModeDetectTest, ReadsTheEncoderListing) {
    // libx264 is reported before libx265 when both are listed, and a name counts even inside a
    // longer one such as libx264rgb. Error output is not searched, and a non-zero exit code
    // outweighs a listing that names GPL encoders. The invalid UTF-8 row is split after \x80
    // because the digits 65 would otherwise be read as part of the hex escape; its broken bytes
    // must not stop the search from reaching the last, intact name.
    const std::vector<ScriptCase> cases = {
        {"both", test::kGplListing, 0, "", FFmpegMode::GPL, "[mode-detect] Found GPL encoder: libx264"},
        {"x265_only", " V....D libx265   libx265 H.265", 0, "", FFmpegMode::GPL,
         "[mode-detect] Found GPL encoder: libx265"},
        {"inside_longer_name", " V....D libx264rgb   something", 0, "", FFmpegMode::GPL,
         "[mode-detect] Found GPL encoder: libx264"},
        {"kvazaar", test::kLgplListing, 0, "", FFmpegMode::LGPL,
         "[mode-detect] No GPL encoders found - mode is LGPL"},
        {"empty_list", "", 0, "", FFmpegMode::LGPL, "[mode-detect] No GPL encoders found - mode is LGPL"},
        {"stderr_ignored", test::kLgplListing, 0, "libx264 libx265", FFmpegMode::LGPL,
         "[mode-detect] No GPL encoders found - mode is LGPL"},
        {"invalid_utf8", "\xff\xfe lib\xc3x265 libx2\x80" "65 libx265", 0, "", FFmpegMode::GPL,
         "[mode-detect] Found GPL encoder: libx265"},
        {"exit_1", test::kGplListing, 1, "", std::nullopt, "[mode-detect] FFmpeg command failed with code 1"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::write_fake_ffmpeg(dir / "ffmpeg", c.out, c.code, c.err);
        HostScope h("Linux", dir.str());
        CoutCapture out;
        EXPECT_EQ(get_current_mode(), c.expected) << c.name;
        auto lines = out.lines();
        // The index below needs the second line, and exactly two lines means that a run prints the
        // path and one verdict, nothing else.
        ASSERT_EQ(lines.size(), 2u) << c.name << "\n" << out.text();
        EXPECT_EQ(lines[1], c.last_line) << c.name;
    }
}

// What a caller that must not guess learns: an answer, no ffmpeg at all, or no answer
// with its cause (the packaged macOS build still answers LGPL then).
TEST(ModeDetectTest, DetectionTellsNoFfmpegFromNoAnswer) {
    struct Case {
        const char* name;
        const char* system;
        bool packaged;
        std::optional<std::string> script;  // ffmpeg's listing, exit code 2 when it ends in "!"
        std::optional<FFmpegMode> mode;
        // True only when there is no ffmpeg file; a run that failed leaves it false, which is how
        // the two cases without a mode differ.
        bool absent;
        std::string failure;
    };
    const Case cases[] = {
        {"lgpl", "Linux", false, std::string(test::kLgplListing), FFmpegMode::LGPL, false, ""},
        {"gpl", "Linux", false, std::string(test::kGplListing), FFmpegMode::GPL, false, ""},
        {"none", "Linux", false, std::nullopt, std::nullopt, true, ""},
        {"failed", "Linux", false, std::string("!"), std::nullopt, false, "FFmpeg command failed with code 2"},
        {"failed, packaged macOS", "Darwin", true, std::string("!"), FFmpegMode::LGPL, false,
         "FFmpeg command failed with code 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        TempDir cwd;
        const fs::path support = home.path() / "Library/Application Support/Corvane/QVREncoder";
        // The same script goes into both folders that the lookup may choose, so the expected
        // answer does not depend on which one it picks. With no script both folders exist but stay
        // empty.
        for (const fs::path& d : {support, cwd.path()}) {
            fs::create_directories(d);
            // An empty optional compares unequal to the literal, so the row without ffmpeg is not
            // taken for a failing one.
            const bool fails = c.script == "!";
            if (c.script) test::write_fake_ffmpeg(d / "ffmpeg", fails ? "" : *c.script, fails ? 2 : 0);
        }
        HostScope h(c.system, cwd.str(), c.packaged, home.str());
        CoutCapture out;
        const ffmpegdl::ModeDetection d = ffmpegdl::detect_current_mode(std::cout);
        EXPECT_EQ(d.mode, c.mode);
        EXPECT_EQ(d.absent, c.absent);
        EXPECT_EQ(d.failure, c.failure);
        // Known means either a mode or certain absence. The packaged macOS row is known through
        // its LGPL default although the failure text is set as well, so the two must be read
        // separately.
        EXPECT_EQ(d.known(), c.mode.has_value() || c.absent);
        // The message only wraps the failure text, so for the rows that did answer it contains
        // empty parentheses; callers have to ask known() first.
        EXPECT_EQ(ffmpegdl::unknown_mode_message(d),
                  "Cannot tell the installed FFmpeg mode (" + c.failure + "); nothing was changed");
    }
}

TEST(ModeDetectTest, MissingOrUnrunnableExecutable) {
    for (const char* system : {"Linux", "Windows", "Darwin"}) {
        TempDir dir;
        HostScope h(system, dir.str());
        CoutCapture out;
        EXPECT_EQ(get_current_mode(), std::nullopt) << system;
        // Only Windows adds the .exe suffix to the name that is looked up.
        const std::string exe = (dir / (std::string(system) == "Windows" ? "ffmpeg.exe" : "ffmpeg")).string();
        EXPECT_EQ(out.lines().back(), "[mode-detect] FFmpeg not found at: " + exe);
    }
    TempDir dir;
    test::write_file(dir / "ffmpeg", "#!/bin/sh\necho libx264\n");  // no execute permission
    HostScope h("Linux", dir.str());
    CoutCapture out;
    EXPECT_EQ(get_current_mode(), std::nullopt);
    ASSERT_EQ(out.lines().size(), 2u) << out.text();
    // Errno 13 is the permission error. The file was found, so this must not be reported as a
    // missing ffmpeg.
    EXPECT_EQ(out.lines()[1].rfind("[mode-detect] Error checking encoders: [Errno 13]", 0), 0u) << out.text();
}

// A detection without an answer also gives the cause as the encoder listing's own text,
// for the check of the presets: the listing could not be run, and why.
TEST(ModeDetectTest, ARunWithoutAnAnswerNamesItsListingCause) {
    struct Row {
        const char* name;
        std::string script;  // "" for none
        int code;
        bool executable;
        std::string cause;  // "" for no listing failure
        std::string err = "";  // what the fake writes to its error output
    };
    const std::string loader_line =
        "ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file: No such file "
        "or directory";
    const Row rows[] = {
        {"not executable", "#!/bin/sh\necho libx264\n", 0, false, "Permission denied"},
        {"fails", "", 2, true, "exit status 2"},
        {"fails and says why", "", 127, true, "exit status 127: " + loader_line, "\n  " + loader_line + "\nmore\n"},
        {"answers", "", 0, true, ""},
        {"absent", "-", 0, true, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        const fs::path exe = dir / "ffmpeg";
        // A dash leaves the folder without ffmpeg, an empty script selects the standard fake with
        // the GPL listing and the row's exit code, and other text is written as the file itself.
        if (r.script != "-") {
            if (r.script.empty()) test::write_fake_ffmpeg(exe, test::kGplListing, r.code, r.err);
            else test::write_file(exe, r.script);
            // Permissions are set outright for each row, so the one that must not be executable
            // ends with read and write only.
            fs::permissions(exe, r.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        }
        HostScope h("Linux", dir.str());
        CoutCapture out;
        const ffmpegdl::ModeDetection d = ffmpegdl::detect_current_mode(std::cout);
        // Of the error output only the first line with text is used, trimmed: "\n  ffmpeg:
        // error...\nmore\n" adds the loader line without its indent and drops "more".
        EXPECT_EQ(d.listing_failure, r.cause.empty() ? "" : "could not list the encoders of " + exe.string() + ": " + r.cause);
        // Absence counts as an answer, so the row without a file has no cause and is known.
        EXPECT_EQ(d.known(), r.cause.empty());
    }
}

TEST(ModeDetectTest, PackagedMacosFallsBackToLgpl) {
    TempDir home;
    TempDir cwd;
    // Wherever the packaged macOS lookup settles, a failing ffmpeg is there.
    const fs::path support = home.path() / "Library/Application Support/Corvane/QVREncoder";
    for (const fs::path& d : {support, cwd.path()}) {
        test::write_fake_ffmpeg(d / "ffmpeg", "", 1);
        // The version file claims GPL, yet the results below are LGPL and no answer, so detection
        // must not fall back on this file.
        test::write_file(d / "ThirdParty" / "VERSION.txt", "mode=gpl\n");
    }
    {
        // Only the packaged flag differs between the two blocks: with it the failed listing ends
        // in the LGPL default, without it there is no mode.
        HostScope h("Darwin", cwd.str(), /*packaged=*/true, home.str());
        CoutCapture out;
        EXPECT_EQ(get_current_mode(), FFmpegMode::LGPL);
        EXPECT_TRUE(out.has_line("[mode-detect] FFmpeg command failed with code 1")) << out.text();
        EXPECT_EQ(out.lines().back(), "[mode-detect] Defaulting to LGPL for macOS compiled build");
    }
    {
        HostScope h("Darwin", cwd.str(), /*packaged=*/false, home.str());
        CoutCapture out;
        EXPECT_EQ(get_current_mode(), std::nullopt);
        EXPECT_EQ(out.lines().back(), "[mode-detect] FFmpeg command failed with code 1");
    }
}

TEST(ModeDetectTest, DirectoryLookupFailureIsReported) {
    // The packaged macOS lookup must create the application-support directory, and a
    // home that is a plain file makes that impossible.
    TempDir d;
    test::write_file(d / "home", "not a directory");
    HostScope h("Darwin", d.str(), /*packaged=*/true, (d / "home").string());
    CoutCapture out;
    EXPECT_EQ(get_current_mode(), std::nullopt);
    // The lookup fails before a path is known, so the usual "Checking" line is missing and the
    // error is the only output. The LGPL default for packaged macOS does not apply here either.
    ASSERT_EQ(out.lines().size(), 1u) << out.text();
    EXPECT_EQ(out.lines()[0].rfind("[mode-detect] Error detecting current mode: ", 0), 0u) << out.text();
}

TEST(ModeDetectTest, HangingFfmpegIsKilledAfterFiveSeconds) {
    TempDir dir;
    // With exec the sleep takes over the shell's process, so killing that process ends the sleep
    // too; a separate child could live on and hold the output pipe open.
    test::write_file(dir / "ffmpeg", "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    HostScope h("Linux", dir.str());
    CoutCapture out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_current_mode(), std::nullopt);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound allows some timer slack below five seconds. The upper one is far below the
    // script's 60 seconds, so passing it means the process was ended and not waited for.
    EXPECT_GE(secs, 4.5);
    EXPECT_LT(secs, 9.0);
    EXPECT_EQ(out.lines().back(), "[mode-detect] FFmpeg command timed out");
}

TEST(ModeDetectTest, CheckCurrentModeAndToolchainHookForward) {
    TempDir dir;
    test::write_fake_ffmpeg(dir / "ffmpeg", test::kLgplListing);
    HostScope h("Linux", dir.str());
    std::string a, b;
    {
        CoutCapture out;
        EXPECT_EQ(get_current_mode(), FFmpegMode::LGPL);
        a = out.text();
    }
    {
        CoutCapture out;
        EXPECT_EQ(check_current_mode(), FFmpegMode::LGPL);
        b = out.text();
    }
    EXPECT_EQ(a, b);
    // A detector with a different answer is installed first, so the LGPL result below can only
    // come from the registration replacing it. Registering twice must change nothing.
    set_mode_detector([] { return std::optional<FFmpegMode>(FFmpegMode::GPL); });
    ffmpegdl::register_with_toolchain();
    ffmpegdl::register_with_toolchain();
    CoutCapture out;
    EXPECT_EQ(detect_installed_mode(), FFmpegMode::LGPL);
    // Changing the script between two calls makes a remembered answer visible, because it would
    // still be LGPL.
    test::write_fake_ffmpeg(dir / "ffmpeg", test::kGplListing);
    EXPECT_EQ(detect_installed_mode(), FFmpegMode::GPL);  // nothing cached
}

}  // namespace
}  // namespace qvr
