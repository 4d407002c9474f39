// The install and switch strategies: selection per host, the macOS strategy's file
// removal and download list, the local-build strategies' backup, download and restore.
#include "provisioning/strategies.h"

#include "prov2_fixtures.h"
#include "provisioning/ffmpeg_builds.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <typeinfo>

namespace fs = std::filesystem;
using namespace qvr;
using namespace qvr::test;
using namespace qvr::prov2test;

namespace {

// Usable for systems whose table entry holds one "download_url"; Darwin's entry holds a list,
// which mac_urls reads.
std::string gpl_url(const std::string& system) {
    return ffmpegdl::FFMPEG_BUILDS.at(system).at(FFmpegMode::GPL)["download_url"];
}
// Keeps the table's order, which the tests rely on: index 0 is paired with ffmpeg, 1 with ffprobe
// and 2 with ffplay.
std::vector<std::string> mac_urls() {
    std::vector<std::string> v;
    for (const auto& u : ffmpegdl::FFMPEG_BUILDS.at("Darwin").at(FFmpegMode::GPL)["download_urls"])
        v.push_back(u.get<std::string>());
    return v;
}

// dynamic_cast also accepts derived types, so if one strategy is ever derived from another, the
// derived one must be tested first. A null pointer or an unknown type gives "?", which equals no
// expected name.
std::string strategy_name(FFmpegSwitchStrategy* s) {
    if (dynamic_cast<MacOSCompiledStrategy*>(s)) return "MacOSCompiledStrategy";
    if (dynamic_cast<WindowsLinuxCompiledStrategy*>(s)) return "WindowsLinuxCompiledStrategy";
    if (dynamic_cast<HostrunDevStrategy*>(s)) return "HostrunDevStrategy";
    return "?";
}

// A GPL build packed the way the Linux provider packs it.
std::string linux_gpl_archive() {
    // The executables sit in bin below a build folder and are stored as 0644, so a test that finds
    // them executable at the top has seen both the move and the permission step work.
    const std::string f = "ffmpeg-n8.0-latest-linux64-gpl-8.0";
    return archive_bytes(ArchiveFormat::TarXz,
                         {ArchiveEntry::file(f + "/bin/ffmpeg", fake_ffmpeg_script("libx265"), 0644),
                          ArchiveEntry::file(f + "/bin/ffprobe", "#!/bin/sh\necho gpl probe\n", 0644),
                          ArchiveEntry::file(f + "/LICENSE.txt", "GPL")});
}

// The three macOS archives, one executable each at the top level.
void serve_mac_archives(FakeHttpClient& client, int fail_index = -1) {
    // With the default of -1 no index matches and each archive is served with 200. Passing 1 makes
    // the second address answer 500 while the others still work.
    const auto urls = mac_urls();
    const char* names[] = {"ffmpeg", "ffprobe", "ffplay"};
    for (int i = 0; i < 3; ++i) {
        // Only the ffmpeg script mentions an encoder; the other two need merely to exist.
        const std::string script = i == 0 ? fake_ffmpeg_script("libx265") : std::string("#!/bin/sh\n");
        client.replies[urls[i]] = {i == fail_index ? 500 : 200,
                                   archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file(names[i], script, 0644)})};
    }
}

// Describes a development run: the packaged markers keep their defaults, and both the working
// directory and the home lie inside the test's own directory, so nothing outside it is touched.
HostInfo dev_host(const std::string& system, const fs::path& cwd) {
    HostInfo h;
    h.system = system;
    h.cwd = cwd.string();
    h.home = (cwd / "home").string();
    return h;
}

}  // namespace

TEST(StrategySelection, ChosenFromSystemAndPackagedMarker) {
    struct Case {
        const char* system;
        bool compiled_marker;
        bool frozen;
        const char* expected;
    };
    // The marker is decisive and the system matters only once it is set: Darwin gets its own
    // strategy, Linux and Windows share one, and without the marker the three systems get the
    // development strategy.
    const Case cases[] = {
        {"Darwin", true, false, "MacOSCompiledStrategy"},
        {"Linux", true, false, "WindowsLinuxCompiledStrategy"},
        {"Windows", true, false, "WindowsLinuxCompiledStrategy"},
        {"Darwin", false, false, "HostrunDevStrategy"},
        {"Linux", false, false, "HostrunDevStrategy"},
        // Packaged by another tool: the factory's narrower test does not count it.
        {"Darwin", false, true, "HostrunDevStrategy"},
        {"Windows", false, true, "HostrunDevStrategy"},
    };
    for (const auto& c : cases) {
        HostInfo h;
        h.system = c.system;
        h.compiled_marker = c.compiled_marker;
        h.frozen = c.frozen;
        HostScope hs(h);
        auto s = ffmpegdl::_get_platform_strategy();
        EXPECT_EQ(strategy_name(s.get()), c.expected) << c.system << " " << c.compiled_marker << c.frozen;
    }
}

TEST(StrategySelection, TargetDirectories) {
    TempDir t;
    HostInfo h = dev_host("Darwin", t.path());
    h.compiled_marker = true;
    // The executable lies below the working directory and argv0 is a bare name. A lookup based on
    // either of those would give a different folder from the one expected below.
    h.executable_path = (t / "pkg" / "bin" / "QVREncoder").string();
    h.argv0 = "QVREncoder";
    HostScope hs(h);
    EXPECT_EQ(MacOSCompiledStrategy().get_target_directory(),
              (t / "home" / "Library/Application Support/Corvane/QVREncoder").string());
    EXPECT_FALSE(fs::exists(t / "home"));  // naming it creates nothing
    // The host is still Darwin here, so this strategy takes its folder from the executable's path
    // whatever the system is.
    EXPECT_EQ(WindowsLinuxCompiledStrategy().get_target_directory(), (t / "pkg" / "bin").string());
}

TEST(PlatformExecutables, NamesPerSystem) {
    // FreeBSD stands for a system without special handling: it gets the plain names, and only
    // Windows adds ".exe".
    for (const char* sys : {"Darwin", "Linux", "FreeBSD"}) {
        HostInfo h;
        h.system = sys;
        HostScope hs(h);
        EXPECT_EQ(ffmpegdl::_get_platform_executables(), (std::vector<std::string>{"ffmpeg", "ffprobe", "ffplay"}));
    }
    HostInfo h;
    h.system = "Windows";
    HostScope hs(h);
    EXPECT_EQ(ffmpegdl::_get_platform_executables(),
              (std::vector<std::string>{"ffmpeg.exe", "ffprobe.exe", "ffplay.exe"}));
}

TEST(DeleteGplFiles, RemovesExecutablesAndThirdPartyOnly) {
    HostInfo h;
    h.system = "Darwin";
    HostScope hs(h);
    TempDir t;
    for (const char* n : {"ffmpeg", "ffprobe", "ffplay", "libavcodec.dylib", "notes.txt"}) write_file(t / n, "x");
    write_file(t / "ThirdParty" / "VERSION.txt", "mode=gpl\n");
    write_file(t / "ThirdParty" / "lgpl-build" / "ffmpeg", "x");
    {
        CoutCapture cap;
        EXPECT_TRUE(ffmpegdl::_delete_gpl_files(t.str()));
        // These messages carry bare names, unlike the full paths printed by
        // remove_ffmpeg_binaries. The saved build inside ThirdParty goes too, since the folder is
        // deleted whole.
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{"Removed: ffmpeg", "Removed: ffprobe", "Removed: ffplay",
                                                         "Removed: ThirdParty directory"}));
    }
    EXPECT_TRUE(fs::exists(t / "libavcodec.dylib"));
    EXPECT_TRUE(fs::exists(t / "notes.txt"));
    EXPECT_FALSE(fs::exists(t / "ThirdParty"));
    // Nothing (left) to delete, or no directory at all: silent success.
    for (const fs::path& d : {t.path(), t / "missing"}) {
        CoutCapture cap;
        EXPECT_TRUE(ffmpegdl::_delete_gpl_files(d.string()));
        EXPECT_EQ(cap.text(), "");
    }
    // A folder named ffmpeg cannot be removed as a file: the work stops there.
    fs::create_directories(t / "ffmpeg");
    write_file(t / "ffprobe", "x");
    CoutCapture cap;
    // Unlike remove_ffmpeg_binaries, which reports a folder in an executable's place and goes on,
    // this routine returns false at the first error. The ffprobe that comes after it in the list
    // therefore stays.
    EXPECT_FALSE(ffmpegdl::_delete_gpl_files(t.str()));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"ERROR: Failed to delete GPL files: [Errno 21] Is a directory: '" +
                                                     (t / "ffmpeg").string() + "'"}));
    EXPECT_TRUE(fs::exists(t / "ffprobe"));
}

TEST(MacOSCompiledStrategy, LgplOperations) {
    HostInfo h;
    h.system = "Darwin";
    h.compiled_marker = true;
    HostScope hs(h);
    TempDir t;
    MacOSCompiledStrategy s;
    {
        CoutCapture cap;
        // The directory does not exist. With nothing to delete the switch counts as done, because
        // the LGPL build comes with the application and not from this directory.
        EXPECT_TRUE(s.switch_to_lgpl((t / "nothing").string()));
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{"macOS compiled build - removing GPL to use bundled LGPL...", "",
                                                         "The app will now use the bundled LGPL FFmpeg"}));
    }
    {
        CoutCapture cap;
        // Succeeds without a download or a target directory, for the same reason.
        EXPECT_TRUE(s.install_lgpl((t / "nothing").string()));
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{"LGPL FFmpeg is bundled with this macOS application",
                                                         "No download required - using bundled LGPL version"}));
    }
    fs::create_directories(t / "ffmpeg");
    CoutCapture cap;
    EXPECT_FALSE(s.switch_to_lgpl(t.str()));
    // There is room only for the opening line and the deletion error. The blank line and the
    // message that the bundled build is now in use must not follow a failed deletion.
    EXPECT_EQ(cap.lines().size(), 2u);
}

TEST(MacOSCompiledStrategy, DownloadListInstallsEveryArchive) {
    HostInfo h;
    h.system = "Darwin";
    h.compiled_marker = true;
    HostScope hs(h);
    auto client = std::make_shared<FakeHttpClient>();
    serve_mac_archives(*client);
    HttpClientScope cs(client);
    TempDir t;
    // Two levels that do not exist yet, so the download has to create the parents as well.
    const fs::path target = t / "support" / "dir";
    MacOSCompiledStrategy s;
    CoutCapture cap;
    ASSERT_TRUE(s.switch_to_gpl(target.string(), true)) << cap.text() << cap.err();
    const auto urls = mac_urls();
    const auto lines = cap.lines();
    // Compared line by line from the start, so an extra line anywhere in this block fails the
    // test. The backup note comes first because this strategy's switch has no backup step of its
    // own.
    const std::vector<std::string> head = {"Note: macOS compiled build - LGPL is bundled, skipping backup", "",
                                           "Downloading GPL FFmpeg...", "Platform: Darwin", "Version: 7.1.1",
                                           "Files to download:", "  - " + urls[0], "  - " + urls[1], "  - " + urls[2],
                                           ""};
    ASSERT_GE(lines.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
    EXPECT_TRUE(has_in_order(lines, {"Setting execute permissions...", "[OK] GPL FFmpeg downloaded successfully"}));
    EXPECT_EQ(lines.back(), "[OK] GPL FFmpeg downloaded successfully");
    for (const char* n : {"ffmpeg", "ffprobe", "ffplay"}) EXPECT_TRUE(fs::exists(target / n)) << n;
    EXPECT_FALSE(fs::exists(target / "ThirdParty"));  // the callers write the version file
    // The licence text is requested before the archives. Comparing the whole list also rules out a
    // repeated or additional request.
    EXPECT_EQ(client->streamed(), (std::vector<std::string>{ffmpegdl::GPL_LICENSE_URL, urls[0], urls[1], urls[2]}));
}

TEST(MacOSCompiledStrategy, FailedSecondArchiveStopsBeforePermissions) {
    HostInfo h;
    h.system = "Darwin";
    h.compiled_marker = true;
    HostScope hs(h);
    auto client = std::make_shared<FakeHttpClient>();
    // Index 1 is the ffprobe archive, so one archive succeeds before the failure and one would
    // come after it.
    serve_mac_archives(*client, 1);
    HttpClientScope cs(client);
    TempDir t;
    CoutCapture cap;
    EXPECT_FALSE(MacOSCompiledStrategy().install_gpl(t.str(), true));
    const auto lines = cap.lines();
    // The error names the address that failed and is the last thing printed: the third archive is
    // not tried after it.
    EXPECT_EQ(lines.back(), "ERROR: Failed to download " + mac_urls()[1]);
    EXPECT_FALSE(has_line(lines, "Setting execute permissions..."));
    // Archives are unpacked one at a time and not rolled back, so a failure can leave a partial
    // install. Callers have to go by the return value and not by the presence of ffmpeg.
    EXPECT_TRUE(fs::exists(t / "ffmpeg"));  // the first archive stays
    EXPECT_FALSE(fs::exists(t / "ffplay"));
}

TEST(DownloadPrompt, AnswersAndEndOfInputForBothDownloadRoutines) {
    struct Case {
        const char* input;
        int outcome;  // 1 accepted, 0 cancelled, -1 end of input
    };
    // The answer is trimmed before it is compared, so a line of blanks counts as empty and takes
    // the default, yes. "yep" is refused because only whole words match. No input at all is an
    // error and not a default.
    const Case cases[] = {{"y\n", 1}, {"Y\n", 1}, {" YES \n", 1}, {"\n", 1}, {"   \n", 1},
                          {"n\n", 0}, {"no\n", 0}, {"yep\n", 0},  {"", -1}};
    for (const bool mac : {true, false}) {
        for (const auto& c : cases) {
            TempDir t;
            HostInfo h = dev_host(mac ? "Darwin" : "Linux", t.path());
            // The marker goes with the macOS rounds only, so that each host description fits the
            // strategy called below.
            h.compiled_marker = mac;
            HostScope hs(h);
            auto client = std::make_shared<FakeHttpClient>();
            if (mac) serve_mac_archives(*client);
            client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
            HttpClientScope cs(client);
            const fs::path target = t / "target";
            ConsoleInputScope in(c.input);
            CoutCapture cap;
            // The argument that skips the question is left out, so both routines have to read the
            // answer prepared above.
            const bool ok = mac ? MacOSCompiledStrategy()._download_gpl_to_directory(target.string())
                                : HostrunDevStrategy()._download_gpl_to_directory(target.string());
            // Built after the call so that a failure shows the full output for this answer.
            SCOPED_TRACE(std::string(mac ? "mac" : "linux") + " answer '" + c.input + "'\n" + cap.text());
            const auto lines = cap.lines();
            EXPECT_EQ(ok, c.outcome == 1);
            if (c.outcome == 1) {
                // On acceptance the prompt stands as a line of its own, while in the other two
                // outcomes the message that follows is joined to it.
                EXPECT_TRUE(has_line(lines, "Proceed with download? (Y/n): "));  // then the empty line
                EXPECT_TRUE(fs::exists(target / "ffmpeg"));
            } else if (c.outcome == 0) {
                EXPECT_EQ(lines.back(), "Proceed with download? (Y/n): Download cancelled");
                // The target must not be created until the user has agreed, so a refusal leaves
                // the disk as it was.
                EXPECT_FALSE(fs::exists(target));
            } else {
                EXPECT_EQ(lines.back(),
                          "Proceed with download? (Y/n): ERROR: Failed to download GPL FFmpeg: EOF when reading a line");
                // The exception's details go to the error stream, while the console line above
                // carries only the short message.
                EXPECT_NE(cap.err().find("EOFError: EOF when reading a line"), std::string::npos);
                EXPECT_FALSE(fs::exists(target));
            }
        }
    }
}

TEST(LocalBuildStrategies, SingleArchiveDownloadPerSystem) {
    for (const char* sys : {"Linux", "Windows"}) {
        TempDir t;
        HostScope hs(dev_host(sys, t.path()));
        auto client = std::make_shared<FakeHttpClient>();
        const bool win = std::string(sys) == "Windows";
        // Both archives keep their files in bin below a build folder, so the binaries have to be
        // moved up whichever format is used.
        client->replies[gpl_url(sys)] = {
            200, win ? archive_bytes(ArchiveFormat::Zip,
                                     {ArchiveEntry::file("ffmpeg-7.1-essentials_build/bin/ffmpeg.exe", "exe", 0644),
                                      ArchiveEntry::file("ffmpeg-7.1-essentials_build/bin/ffprobe.exe", "exe", 0644)})
                     : linux_gpl_archive()};
        HttpClientScope cs(client);
        CoutCapture cap;
        ASSERT_TRUE(HostrunDevStrategy().install_gpl(t.str(), true)) << cap.text() << cap.err();
        const auto lines = cap.lines();
        ASSERT_GE(lines.size(), 5u);
        // A single archive is announced with "Download URL:", where the macOS list has "Files to
        // download:" and one line for each address.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                  (std::vector<std::string>{"Downloading GPL FFmpeg...", std::string("Platform: ") + sys,
                                            std::string("Version: ") + (win ? "7.1" : "8.0"),
                                            "Download URL: " + gpl_url(sys), ""}));
        // The permission step is skipped on Windows, so its message must appear on Linux and be
        // absent there.
        EXPECT_EQ(has_line(lines, "Setting execute permissions..."), !win) << sys;
        EXPECT_EQ(lines.back(), "[OK] GPL FFmpeg downloaded successfully");
        EXPECT_TRUE(fs::exists(t / (win ? "ffmpeg.exe" : "ffmpeg")));
        if (!win) {
            struct stat st {};
            ::stat((t / "ffmpeg").c_str(), &st);
            // The archive stored 0644, so the execute bits were added after unpacking.
            EXPECT_EQ(st.st_mode & 0777, 0755);
        }
    }
}

TEST(LocalBuildStrategies, DevelopmentRunOnMacUsesTheDownloadList) {
    TempDir t;
    HostScope hs(dev_host("Darwin", t.path()));
    auto client = std::make_shared<FakeHttpClient>();
    serve_mac_archives(*client);
    HttpClientScope cs(client);
    CoutCapture cap;
    // The routine is picked by system, not by strategy: the same class that fetches one archive on
    // Linux works through the three-address list here.
    ASSERT_TRUE(HostrunDevStrategy().install_gpl(t.str(), true)) << cap.text() << cap.err();
    const auto urls = mac_urls();
    EXPECT_TRUE(has_in_order(cap.lines(), {"Downloading GPL FFmpeg...", "Platform: Darwin", "Version: 7.1.1",
                                           "Files to download:", "  - " + urls[0], "  - " + urls[1], "  - " + urls[2],
                                           "", "Setting execute permissions...",
                                           "[OK] GPL FFmpeg downloaded successfully"}));
    // The two announcements exclude each other, so the single-archive line must not turn up in a
    // list download.
    for (const auto& l : cap.lines()) EXPECT_EQ(l.rfind("Download URL: ", 0), std::string::npos);
    for (const char* n : {"ffmpeg", "ffprobe", "ffplay"}) EXPECT_TRUE(fs::exists(t / n)) << n;
}

TEST(LocalBuildStrategies, SwitchToGplBacksUpTheLgplBuildFirst) {
    TempDir t;
    HostScope hs(dev_host("Linux", t.path()));
    // The encoder name written into the fake ffmpeg marks the build: libkvazaar stands for LGPL
    // here and libx265 for GPL. Reading the scripts back at the end tells which build is where.
    install_fake_build(t.path(), "libkvazaar");
    write_file(t / "libavcodec.so", "lgpl lib");
    auto client = std::make_shared<FakeHttpClient>();
    client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
    HttpClientScope cs(client);
    HostrunDevStrategy s;
    CoutCapture cap;
    // The target comes from the strategy itself. The files are checked under the test's directory,
    // so it has to resolve to the host's working directory.
    ASSERT_TRUE(s.switch_to_gpl(s.get_target_directory(), true)) << cap.text() << cap.err();
    EXPECT_TRUE(has_in_order(cap.lines(), {"Step 1: Backing up LGPL build...", "", "Step 2: Downloading GPL FFmpeg...",
                                           "Platform: Linux", "[OK] GPL FFmpeg downloaded successfully"}))
        << cap.text();
    EXPECT_FALSE(has_line(cap.lines(), "WARNING: Failed to backup LGPL build (continuing anyway)"));
    // The saved copy is still the old script while the installed file is the new one, which is
    // possible only if the backup ran before the download overwrote it.
    EXPECT_EQ(read_file(t / "ThirdParty" / "lgpl-build" / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    // Libraries are saved along with the executables, because a restored shared build could not
    // run without them.
    EXPECT_EQ(read_file(t / "ThirdParty" / "lgpl-build" / "libavcodec.so"), "lgpl lib");
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libx265"));
}

TEST(LocalBuildStrategies, FailedBackupOfAnInstalledLgplBuildStopsBeforeDownloading) {
    TempDir t;
    HostScope hs(dev_host("Linux", t.path()));
    install_fake_build(t.path(), "libkvazaar");
    // A regular file with this name prevents the directory ThirdParty/lgpl-build from being
    // created, which makes the backup fail while an LGPL build is installed.
    write_file(t / "ThirdParty", "a file where the backup folder must go");
    auto client = std::make_shared<FakeHttpClient>();
    // A working reply is registered although none should be requested, so an empty request list
    // shows that the strategy stopped by itself.
    client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
    HttpClientScope cs(client);
    CoutCapture cap;
    // Going on would overwrite the only copy of the local LGPL build, which the application cannot
    // download again. The failure therefore ends the switch before the first request.
    EXPECT_FALSE(WindowsLinuxCompiledStrategy().switch_to_gpl(t.str(), true));
    EXPECT_TRUE(client->streamed().empty());
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    EXPECT_FALSE(has_line(cap.lines(), "Step 2: Downloading GPL FFmpeg...")) << cap.text();
}

// An ffmpeg that gives no listing may be the LGPL build: no backup, so no download.
TEST(LocalBuildStrategies, DetectionWithoutAnAnswerStopsBeforeDownloading) {
    TempDir t;
    HostScope hs(dev_host("Linux", t.path()));
    // The script names the LGPL encoder but exits with 1, so its listing cannot be relied on to
    // tell the mode.
    install_fake_build(t.path(), "libkvazaar", false, true, /*exit_code=*/1);
    auto client = std::make_shared<FakeHttpClient>();
    client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
    HttpClientScope cs(client);
    CoutCapture cap;
    EXPECT_FALSE(HostrunDevStrategy().switch_to_gpl(t.str(), true));
    EXPECT_TRUE(client->streamed().empty());
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar", 1));
    EXPECT_EQ(cap.lines().back(),
              "ERROR: Cannot tell the installed FFmpeg mode (FFmpeg command failed with code 1); nothing was changed")
        << cap.text();
    // An unknown mode must not be treated like a known absence of LGPL, the case in which this
    // warning is printed and the download goes ahead.
    EXPECT_FALSE(has_line(cap.lines(), "WARNING: Failed to backup LGPL build (continuing anyway)"));
    EXPECT_FALSE(fs::exists(t / "ThirdParty"));
}

TEST(LocalBuildStrategies, SwitchToGplWithoutLgplWarnsAndDownloads) {
    TempDir t;
    HostScope hs(dev_host("Linux", t.path()));
    auto client = std::make_shared<FakeHttpClient>();
    client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
    HttpClientScope cs(client);
    CoutCapture cap;
    // Nothing is installed, so there is no LGPL build to lose. The backup step reports failure,
    // but here that leads only to a warning, in contrast to the two tests above.
    EXPECT_TRUE(HostrunDevStrategy().switch_to_gpl(t.str(), true));
    EXPECT_TRUE(has_in_order(cap.lines(), {"Step 1: Backing up LGPL build...", "Current mode is not LGPL, skipping backup",
                                           "WARNING: Failed to backup LGPL build (continuing anyway)", "",
                                           "Step 2: Downloading GPL FFmpeg..."}))
        << cap.text();
}

TEST(LocalBuildStrategies, FailedDownloadAndUnknownSystem) {
    {
        TempDir t;
        HostScope hs(dev_host("Linux", t.path()));
        HttpClientScope cs(std::make_shared<FakeHttpClient>());  // every archive answers 404
        CoutCapture cap;
        EXPECT_FALSE(HostrunDevStrategy().install_gpl(t.str(), true));
        // The error names the address, and as the last line it shows that no success message
        // follows a failed transfer.
        EXPECT_EQ(cap.lines().back(), "ERROR: Failed to download " + gpl_url("Linux"));
    }
    {
        TempDir t;
        // A system with no entry in the build table. It fails at the lookup, so the error is the
        // general one with a traceback and not the one that names an address.
        HostScope hs(dev_host("FreeBSD", t.path()));
        HttpClientScope cs(std::make_shared<FakeHttpClient>());
        CoutCapture cap;
        EXPECT_FALSE(HostrunDevStrategy().install_gpl(t.str(), true));
        EXPECT_EQ(cap.lines().back(), "ERROR: Failed to download GPL FFmpeg: Unsupported platform: FreeBSD");
        EXPECT_NE(cap.err().find("Traceback"), std::string::npos);
    }
}

TEST(LocalBuildStrategies, InstallAndRestoreLgpl) {
    TempDir t;
    HostScope hs(dev_host("Linux", t.path()));
    {
        CoutCapture cap;
        // The path is ignored: the same argument fails here and succeeds further down once builds
        // exist in the strategy's own directory. Nothing is downloaded either way, since LGPL
        // needs a local build.
        EXPECT_FALSE(HostrunDevStrategy().install_lgpl("/unused"));
        EXPECT_TRUE(has_in_order(cap.lines(), {"No LGPL FFmpeg binaries found", "LGPL mode requires local build from source"}));
    }
    {
        CoutCapture cap;
        EXPECT_FALSE(HostrunDevStrategy().switch_to_lgpl(t.str()));
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{"Restoring LGPL from backup...", "No LGPL backup found to restore"}));
    }
    install_fake_build(t.path(), "libx265");
    // Puts a saved LGPL build beside an installed GPL one, the state a completed switch to GPL
    // leaves behind.
    install_fake_build(t / "ThirdParty" / "lgpl-build", "libkvazaar");
    {
        CoutCapture cap;
        EXPECT_TRUE(HostrunDevStrategy().install_lgpl("/unused"));
        EXPECT_EQ(cap.lines().back(), "LGPL FFmpeg binaries found (local build)");
    }
    CoutCapture cap;
    EXPECT_TRUE(HostrunDevStrategy().switch_to_lgpl(t.str())) << cap.text();
    // The restore has overwritten the GPL script with the saved one, so an installed build does
    // not block it.
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
}

TEST(DownloadListProcedure, LocalBuildMarkerInvalidAndEmptyLists) {
    HostInfo h;
    h.system = "Darwin";
    HostScope hs(h);
    auto client = std::make_shared<FakeHttpClient>();
    serve_mac_archives(*client);
    HttpClientScope cs(client);
    const auto urls = mac_urls();
    struct Case {
        std::vector<std::string> list;
        std::vector<std::string> expected_tail;
    };
    // The list is checked as a whole before the first transfer. In the second case the valid
    // address is not fetched because its neighbour is invalid, and in the third each bad entry
    // gets its own error line. Both a plain http address and an upper-case HTTPS one are refused.
    const Case cases[] = {
        // Only the local-build marker: nothing else is printed.
        {{"local-build"}, {"GPL mode requires downloading from external source"}},
        // The marker among others is just an invalid entry; nothing is fetched.
        {{"local-build", urls[0]},
         {"", "ERROR: Invalid URL 'local-build'",
          "ERROR: The GPL build cannot be installed completely; nothing was downloaded"}},
        {{urls[0], "http://example.invalid/ffprobe.zip", "HTTPS://EXAMPLE.INVALID/x.zip"},
         {"", "ERROR: Invalid URL 'http://example.invalid/ffprobe.zip'", "ERROR: Invalid URL 'HTTPS://EXAMPLE.INVALID/x.zip'",
          "ERROR: The GPL build cannot be installed completely; nothing was downloaded"}},
        {{}, {"Files to download:", "", "ERROR: No download URL is known for the GPL build"}},
    };
    for (const auto& c : cases) {
        TempDir t;
        CoutCapture cap;
        EXPECT_FALSE(ffmpegdl::_download_gpl_list_to_directory(c.list, "7.1.1", (t / "d").string(), true));
        const auto lines = cap.lines();
        // Guards the subtraction below: with fewer lines than expected, the iterator would move in
        // front of the first one.
        ASSERT_GE(lines.size(), c.expected_tail.size()) << cap.text();
        // Only the end of the output is compared, so the heading lines before it may differ
        // between the cases.
        EXPECT_EQ(std::vector<std::string>(lines.end() - c.expected_tail.size(), lines.end()), c.expected_tail)
            << cap.text();
        EXPECT_FALSE(fs::exists(t / "d" / "ffmpeg"));
        EXPECT_FALSE(has_line(lines, "[OK] GPL FFmpeg downloaded successfully"));
    }
    // One client serves the four cases, so a single check at the end covers them. It also shows
    // that not even the licence text is requested for a refused list.
    EXPECT_EQ(client->streamed(), std::vector<std::string>{});
}
