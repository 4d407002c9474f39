// The console mode switch and the guided switches with progress, on temporary
// installations with fake FFmpeg builds; one end-to-end run per strategy kind through
// the loopback HTTPS server.
#include "provisioning/mode_switch.h"

#include "prov2_fixtures.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/mode_detect.h"
#include "support/archive_builder.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace qvr;
using namespace qvr::test;
using namespace qvr::prov2test;

namespace {

// Parentheses matter here: with braces the string would consist of the two characters with the
// codes 60 and '='.
const std::string kBanner(60, '=');

// Takes the address from the catalogue, so the fakes serve what the switch will ask for. It suits
// systems with a single download_url; the Darwin GPL entry is read through its download_urls list
// in the packaged macOS tests.
std::string gpl_url(const std::string& system) {
    return ffmpegdl::FFMPEG_BUILDS.at(system).at(FFmpegMode::GPL)["download_url"];
}

// A small GPL build in the folder layout of the Linux archive. Both programs are stored with mode
// 0644, so the installer has to add the execute permission itself; otherwise the detection after a
// switch could not run the new ffmpeg.
std::string linux_gpl_archive() {
    const std::string f = "ffmpeg-n8.0-latest-linux64-gpl-8.0";
    return archive_bytes(ArchiveFormat::TarXz,
                         {ArchiveEntry::file(f + "/bin/ffmpeg", fake_ffmpeg_script("libx265"), 0644),
                          ArchiveEntry::file(f + "/bin/ffprobe", "#!/bin/sh\necho gpl probe\n", 0644)});
}

// A development run: no packaging flag is set, so the working folder is the installation folder.
// The home folder is placed below it to keep the tests out of the real one.
HostInfo dev_host(const fs::path& cwd) {
    HostInfo h;
    h.system = "Linux";
    h.cwd = cwd.string();
    h.home = (cwd / "home").string();
    return h;
}

// The mode is the first row of VERSION.txt. In a text without a newline find returns npos, and
// substr then gives the whole text.
std::string first_line(const fs::path& p) {
    const std::string s = read_file(p);
    return s.substr(0, s.find('\n'));
}

// Counts exact matches of a whole line, for checks that something was printed once and not merely
// at some point.
int count(const std::vector<std::string>& lines, const std::string& l) {
    int n = 0;
    for (const auto& x : lines) n += x == l;
    return n;
}

using Series = std::vector<std::pair<int, std::string>>;

}  // namespace

// --- console switch ---------------------------------------------------------------

TEST(ConsoleModeSwitch, TableOfInstalledRequestedAndOutcome) {
    // What is on disk before the switch. Broken has both programs, but its ffmpeg exits with code
    // 1; BackupOnly has nothing except the saved LGPL build under ThirdParty.
    enum class Installed { None, Lgpl, Gpl, Broken, BackupOnly };
    struct Case {
        const char* name;
        Installed installed;
        FFmpegMode requested;
        bool strategy_ok;  // archive served / backup present / executables complete
        std::vector<std::string> expected;  // in this order (other lines may come between)
        bool result;
        const char* version_mode;  // first line of ThirdParty/VERSION.txt afterwards ("" = none)
    };
    // Each row pairs a state with a request. Empty strings among the expected lines stand for
    // blank lines in the output. Rows that end in false must also leave no VERSION.txt, hence
    // their empty version mode.
    const Case cases[] = {
        {"lgpl to gpl", Installed::Lgpl, FFmpegMode::GPL, true,
         {"Current mode: LGPL", "Requested mode: GPL", "", "Switching from LGPL to GPL...", "",
          "Step 1: Backing up LGPL build...", "[OK] GPL FFmpeg downloaded successfully", "", "Writing license files...",
          "", "[SUCCESS] Successfully switched to GPL mode"},
         true, "mode=gpl"},
        {"lgpl to gpl, download fails", Installed::Lgpl, FFmpegMode::GPL, false,
         {"Switching from LGPL to GPL...", "", "ERROR: Failed to download " + gpl_url("Linux"), kBanner}, false, ""},
        {"gpl to lgpl", Installed::Gpl, FFmpegMode::LGPL, true,
         {"Current mode: GPL", "Requested mode: LGPL", "", "Switching from GPL to LGPL...", "",
          "Restoring LGPL from backup...", "[OK] Verification passed: libkvazaar encoder is available", "",
          "Writing license files...", "", "[SUCCESS] Successfully switched to LGPL mode"},
         true, "mode=lgpl"},
        {"gpl to lgpl, no backup", Installed::Gpl, FFmpegMode::LGPL, false,
         {"Switching from GPL to LGPL...", "", "Restoring LGPL from backup...", "No LGPL backup found to restore", kBanner},
         false, ""},
        {"gpl already there", Installed::Gpl, FFmpegMode::GPL, true,
         {"Current mode: GPL", "Requested mode: GPL", "", "GPL mode already installed", "", "Verifying license files...",
          "", "[SUCCESS] Successfully switched to GPL mode"},
         true, "mode=gpl"},
        {"lgpl already there", Installed::Lgpl, FFmpegMode::LGPL, true,
         {"LGPL mode already installed", "", "Verifying license files...", "", "[SUCCESS] Successfully switched to LGPL mode"},
         true, "mode=lgpl"},
        {"gpl already there, ffprobe missing", Installed::Gpl, FFmpegMode::GPL, false,
         {"GPL mode already installed", "", "ERROR: GPL binaries not found", kBanner}, false, ""},
        {"install gpl", Installed::None, FFmpegMode::GPL, true,
         {"Current mode: None", "Requested mode: GPL", "", "No FFmpeg installed. Installing GPL mode...", "",
          "Downloading GPL FFmpeg...", "[OK] GPL FFmpeg downloaded successfully", "", "Writing license files...", "",
          "[SUCCESS] Successfully switched to GPL mode"},
         true, "mode=gpl"},
        {"install gpl, download fails", Installed::None, FFmpegMode::GPL, false,
         {"No FFmpeg installed. Installing GPL mode...", "", "ERROR: Failed to download " + gpl_url("Linux"), kBanner},
         false, ""},
        // An ffmpeg that fails its listing is not "no FFmpeg": neither switch goes on.
        {"broken build, lgpl asked", Installed::Broken, FFmpegMode::LGPL, true,
         {"[mode-detect] FFmpeg command failed with code 1", "Current mode: None", "Requested mode: LGPL", "",
          "ERROR: Cannot tell the installed FFmpeg mode (FFmpeg command failed with code 1); nothing was changed",
          kBanner},
         false, ""},
        {"broken build, gpl asked", Installed::Broken, FFmpegMode::GPL, true,
         {"Current mode: None", "Requested mode: GPL", "",
          "ERROR: Cannot tell the installed FFmpeg mode (FFmpeg command failed with code 1); nothing was changed",
          kBanner},
         false, ""},
        // A failed GPL install can leave no FFmpeg but the saved LGPL build: it is put back.
        {"install lgpl from the backup", Installed::BackupOnly, FFmpegMode::LGPL, true,
         {"Current mode: None", "Requested mode: LGPL", "", "No FFmpeg installed. Installing LGPL mode...", "",
          "Restoring LGPL from backup...", "[OK] Verification passed: libkvazaar encoder is available",
          "Writing license files...", "", "[SUCCESS] Successfully switched to LGPL mode"},
         true, "mode=lgpl"},
        {"install lgpl, nothing built", Installed::None, FFmpegMode::LGPL, false,
         {"No FFmpeg installed. Installing LGPL mode...", "", "No LGPL FFmpeg binaries found",
          "LGPL mode requires local build from source", kBanner}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        HostScope hs(dev_host(t.path()));
        switch (c.installed) {
            case Installed::Lgpl: install_fake_build(t.path(), "libkvazaar"); break;
            case Installed::Gpl:
                // One flag removes both ffprobe and the saved LGPL build, and each failing GPL row
                // trips over a different one: asking for GPL finds the programs incomplete, asking
                // for LGPL finds no backup to restore.
                install_fake_build(t.path(), "libx265", false, /*with_ffprobe=*/c.strategy_ok);
                if (c.strategy_ok) install_fake_build(t / "ThirdParty" / "lgpl-build", "libkvazaar");
                break;
            case Installed::Broken: install_fake_build(t.path(), "libkvazaar", false, true, /*exit_code=*/1); break;
            case Installed::BackupOnly: install_fake_build(t / "ThirdParty" / "lgpl-build", "libkvazaar"); break;
            case Installed::None: break;
        }
        auto client = std::make_shared<FakeHttpClient>();
        // Without a reply for this address the download fails, which is how the two "download
        // fails" rows are made.
        if (c.strategy_ok) client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
        HttpClientScope cs(client);

        CoutCapture cap;
        // The second argument confirms in advance, so no question waits for console input here;
        // the next test covers the asking form.
        const bool result = ffmpegdl::switch_ffmpeg_mode(c.requested, true);
        const auto lines = cap.lines();
        SCOPED_TRACE(cap.text());
        EXPECT_EQ(result, c.result);

        // The opening comes after the detection's own lines.
        std::string missing;
        // Only the order is checked, because the detection prints its own lines before this
        // opening.
        EXPECT_TRUE(has_in_order(lines, {kBanner, "FFmpeg Mode Switch", kBanner}, &missing)) << missing;
        EXPECT_TRUE(has_in_order(lines, c.expected, &missing)) << "missing: " << missing;
        EXPECT_EQ(lines.back(), kBanner);
        EXPECT_EQ(has_line(lines, "Location: " + t.str()), c.result);
        if (c.result) {
            // On success the location comes directly before the closing banner. The banner is the
            // last line on failure too, as checked above.
            EXPECT_EQ(lines[lines.size() - 2], "Location: " + t.str());
            // The files are written after a change and verified when the mode was already there,
            // so exactly one of the two headings may appear: 1 + 0 or 0 + 1.
            EXPECT_EQ(count(lines, "Writing license files...") + count(lines, "Verifying license files..."), 1);
            EXPECT_EQ(first_line(t / "ThirdParty" / "VERSION.txt"), c.version_mode);
        } else {
            EXPECT_FALSE(has_line(lines, "Writing license files..."));
            for (const auto& l : lines) EXPECT_EQ(l.rfind("[SUCCESS]", 0), std::string::npos);
            // A failed switch must not leave a version file that claims a mode which was never
            // installed.
            EXPECT_FALSE(fs::exists(t / "ThirdParty" / "VERSION.txt"));
        }
        // With an unknown mode nothing may be touched: the failing ffmpeg keeps its content, no
        // backup folder appears and no download starts.
        if (c.installed == Installed::Broken) {
            EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar", 1));
            EXPECT_FALSE(fs::exists(t / "ThirdParty"));
            EXPECT_TRUE(client->streamed().empty());
        }
    }
}

TEST(ConsoleModeSwitch, WithoutAutoConfirmTheStrategyAsks) {
    // Nothing is installed, so the GPL request goes straight to the download and its question.
    // Only the answer differs between the two rounds.
    for (const char* answer : {"n\n", "yes\n"}) {
        TempDir t;
        HostScope hs(dev_host(t.path()));
        auto client = std::make_shared<FakeHttpClient>();
        client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
        HttpClientScope cs(client);
        ConsoleInputScope in(answer);
        CoutCapture cap;
        const bool yes = std::string(answer) == "yes\n";
        EXPECT_EQ(ffmpegdl::switch_ffmpeg_mode(FFmpegMode::GPL, false), yes);
        // The prompt ends without a newline and the typed answer is not part of the captured
        // output, so the cancel message lands on the same line as the question.
        EXPECT_EQ(has_line(cap.lines(), "Proceed with download? (Y/n): Download cancelled"), !yes) << cap.text();
        EXPECT_EQ(fs::exists(t / "ffmpeg"), yes);
    }
}

// --- guided switches ------------------------------------------------------------------

TEST(GuidedModeSwitch, ProgressSeriesOutsidePackagedMac) {
    // Starting states for the guided switch. LgplBackupBlocked is an LGPL build with a plain file
    // named ThirdParty in the way, so the backup folder cannot be created and the switch has to
    // give up with errno 17.
    enum class Setup { None, Lgpl, Gpl, GplWithBackup, LgplBackupBlocked };
    struct Case {
        const char* name;
        bool to_gpl;
        Setup setup;
        bool archive_served;
        Series series;
        bool ok;
    };
    // Percentages belong to steps, not to their count: a step that does not apply is left out and
    // the others keep their numbers. GPL over LGPL reports 5, 10, 20, 30, while GPL from nothing
    // jumps from 10 to 30 because there is no build to back up. Each series ends at 100, on
    // failure too, so the text and not the number tells the outcome.
    const Case cases[] = {
        {"gpl already", true, Setup::Gpl, true,
         {{5, "Detecting current FFmpeg mode..."}, {100, "Already in GPL mode"}}, true},
        {"gpl from lgpl", true, Setup::Lgpl, true,
         {{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."}, {20, "Backing up LGPL FFmpeg..."},
          {30, "Downloading GPL FFmpeg..."}, {90, "Writing license files..."}, {95, "Reloading configuration..."},
          {100, "Successfully switched to GPL mode"}},
         true},
        {"gpl from nothing", true, Setup::None, true,
         {{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."}, {30, "Downloading GPL FFmpeg..."},
          {90, "Writing license files..."}, {95, "Reloading configuration..."},
          {100, "Successfully switched to GPL mode"}},
         true},
        {"gpl download fails", true, Setup::Lgpl, false,
         {{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."}, {20, "Backing up LGPL FFmpeg..."},
          {30, "Downloading GPL FFmpeg..."}, {100, "Failed to switch to GPL mode"}},
         false},
        {"gpl backup fails", true, Setup::LgplBackupBlocked, true,
         {{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."}, {20, "Backing up LGPL FFmpeg..."},
          {100, "Failed to switch to GPL mode: the LGPL build could not be backed up: [Errno 17] File exists: "
                "'<DIR>/ThirdParty'"}},
         false},
        {"lgpl already", false, Setup::Lgpl, true,
         {{5, "Detecting current FFmpeg mode..."}, {100, "Already in LGPL mode"}}, true},
        {"lgpl without backup", false, Setup::Gpl, true,
         {{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."}, {20, "Checking for LGPL backup..."},
          {100, "No LGPL backup found. Cannot switch to LGPL mode."}},
         false},
        {"lgpl from nothing", false, Setup::None, true,
         {{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."}, {40, "Switching to LGPL mode..."},
          {100, "Failed to switch to LGPL mode: no LGPL backup found to restore"}},
         false},
        {"lgpl restored", false, Setup::GplWithBackup, true,
         {{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."}, {20, "Checking for LGPL backup..."},
          {40, "Switching to LGPL mode..."}, {80, "Writing license files..."}, {90, "Reloading configuration..."},
          {100, "Successfully switched to LGPL mode"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        HostScope hs(dev_host(t.path()));
        switch (c.setup) {
            case Setup::Lgpl: install_fake_build(t.path(), "libkvazaar"); break;
            case Setup::LgplBackupBlocked:
                install_fake_build(t.path(), "libkvazaar");
                write_file(t / "ThirdParty", "blocks the backup folder");
                break;
            case Setup::Gpl: install_fake_build(t.path(), "libx265"); break;
            case Setup::GplWithBackup:
                install_fake_build(t.path(), "libx265");
                install_fake_build(t / "ThirdParty" / "lgpl-build", "libkvazaar");
                break;
            case Setup::None: break;
        }
        auto client = std::make_shared<FakeHttpClient>();
        if (c.archive_served) client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
        HttpClientScope cs(client);

        Series series;
        CoutCapture cap;
        // Both directions record into the same series through equal callbacks, so one table can
        // describe either switch.
        const auto [ok, message] = c.to_gpl ? ffmpegdl::switch_to_gpl([&](int p, const std::string& s) {
            series.emplace_back(p, s);
        })
                                            : ffmpegdl::switch_to_lgpl([&](int p, const std::string& s) {
                                                  series.emplace_back(p, s);
                                              });
        SCOPED_TRACE(cap.text());
        // "<DIR>" in a step's text stands for the installation folder.
        Series expected = c.series;
        for (auto& step : expected) {
            const auto at = step.second.find("<DIR>");
            // 5 is the length of "<DIR>". The folder is new in each round, so its path can only be
            // filled in at this point.
            if (at != std::string::npos) step.second.replace(at, 5, t.str());
        }
        EXPECT_EQ(series, expected);
        EXPECT_EQ(ok, c.ok);
        // The returned message is the text of the last step, so a dialog can show either one and
        // say the same.
        EXPECT_EQ(message, expected.back().second);
        const auto lines = cap.lines();
        // Guards the index below, since size() - 2 would wrap around with fewer than two lines.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], kBanner);
        EXPECT_EQ(lines.back(), "");
        if (!ok) {
            EXPECT_TRUE(has_line(lines, "ERROR: " + message));
        }
        // The blocked case is left out because ThirdParty is a plain file there and cannot contain
        // a version file.
        if (!ok && c.setup != Setup::LgplBackupBlocked) {
            EXPECT_FALSE(fs::exists(t / "ThirdParty" / "VERSION.txt"));  // no license files after a failure
        }
        // The backup comes before the download. When it fails, nothing may be fetched and the LGPL
        // ffmpeg must stay in place, as it would be the only copy.
        if (c.setup == Setup::LgplBackupBlocked) {
            EXPECT_TRUE(client->streamed().empty());
            EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
        }
        // Runs that find the mode already installed report just two steps, 5 and 100, and stop
        // before platform and strategy are chosen, so these lines are expected only from longer
        // successful runs.
        if (series.size() > 2 && ok) {
            EXPECT_TRUE(has_in_order(lines, {"Platform: linux", "Compiled: False", "Using strategy: HostrunDevStrategy",
                                             "Target directory: " + t.str(), "", "Clearing command cache...",
                                             "Command cache cleared successfully", "",
                                             std::string("[SUCCESS] ") + message, "Location: " + t.str()}));
        }
    }
}

// An ffmpeg whose listing gives no answer (it outlasts the detection's 5 s, or fails)
// stops either switch before anything is backed up, fetched or replaced.
TEST(GuidedModeSwitch, DetectionWithoutAnAnswerChangesNothing) {
    struct Case {
        const char* name;
        bool to_gpl;
        std::string ffmpeg;  // the installed LGPL build's ffmpeg
        std::string cause;
    };
    const std::string lgpl = fake_ffmpeg_script("libkvazaar");
    // The first script hangs only when its arguments contain -encoders and returns at once
    // otherwise, so just the listing runs into the time limit. The failing script is tried in both
    // directions, because each switch has to stop by itself.
    const Case cases[] = {
        {"listing outlasts the detection", true, "#!/bin/sh\ncase \"$*\" in *-encoders*) exec sleep 30 ;; esac\n",
         "FFmpeg command timed out"},
        {"listing fails, gpl asked", true, fake_ffmpeg_script("libkvazaar", 3), "FFmpeg command failed with code 3"},
        {"listing fails, lgpl asked", false, fake_ffmpeg_script("libkvazaar", 3), "FFmpeg command failed with code 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        HostScope hs(dev_host(t.path()));
        install_fake_build(t.path(), "libkvazaar");
        // Replaces only ffmpeg; ffprobe stays as installed, so the checks below can tell whether
        // either program was exchanged.
        write_executable(t / "ffmpeg", c.ffmpeg);
        write_file(t / "ThirdParty" / "VERSION.txt", "mode=lgpl\n");
        // An earlier backup, which a GPL-side restore would put in place.
        install_fake_build(t / "ThirdParty" / "lgpl-build", "libkvazaar");
        auto client = std::make_shared<FakeHttpClient>();
        // The archive is available, so a switch that went on could succeed. The empty list of
        // streamed requests below therefore means that it stopped, not that the download failed.
        client->replies[gpl_url("Linux")] = {200, linux_gpl_archive()};
        HttpClientScope cs(client);

        Series series;
        CoutCapture cap;
        auto record = [&](int p, const std::string& text) { series.emplace_back(p, text); };
        const auto result = c.to_gpl ? ffmpegdl::switch_to_gpl(record) : ffmpegdl::switch_to_lgpl(record);
        SCOPED_TRACE(cap.text());
        const std::string message = "Cannot tell the installed FFmpeg mode (" + c.cause + "); nothing was changed";
        EXPECT_EQ(result, (ffmpegdl::SwitchResult{false, message}));
        // Only the detection step and the final message are reported; even "Detecting platform..."
        // at 10 would mean that the switch had gone on.
        EXPECT_EQ(series, (Series{{5, "Detecting current FFmpeg mode..."}, {100, message}}));
        // The mode line says None although an ffmpeg is installed, so that line alone does not
        // distinguish an absent build from an unknown one; the error after it does.
        EXPECT_TRUE(has_in_order(cap.lines(), {"[mode-detect] " + c.cause, "Current mode: None", "ERROR: " + message}));
        // No backup may even be considered with an unknown mode, so its skip message must not turn
        // up either.
        EXPECT_FALSE(has_line(cap.lines(), "Current mode is not LGPL, skipping backup"));
        EXPECT_TRUE(client->streamed().empty());
        EXPECT_EQ(read_file(t / "ffmpeg"), c.ffmpeg);
        EXPECT_EQ(read_file(t / "ffprobe"), "#!/bin/sh\necho ffprobe libkvazaar\nexit 0\n");
        EXPECT_EQ(read_file(t / "ThirdParty" / "VERSION.txt"), "mode=lgpl\n");
        EXPECT_EQ(read_file(t / "ThirdParty" / "lgpl-build" / "ffmpeg"), lgpl);
        // A set is used because directory_iterator gives no fixed order. Comparing the full
        // contents also reveals leftovers such as temporary files or a second backup folder.
        std::set<std::string> third;
        for (const auto& e : fs::directory_iterator(t / "ThirdParty")) third.insert(e.path().filename().string());
        EXPECT_EQ(third, (std::set<std::string>{"VERSION.txt", "lgpl-build"}));
    }
}

TEST(GuidedModeSwitch, StrategyFollowsTheWiderPackagingTest) {
    struct Case {
        const char* system;
        bool compiled_marker;
        bool frozen;
        const char* strategy;
        const char* compiled_text;
    };
    // Either flag alone makes the run count as packaged. The system then decides between the macOS
    // strategy and the one shared by Windows and Linux; with neither flag it is a development run.
    const Case cases[] = {
        {"Linux", false, false, "HostrunDevStrategy", "False"},
        {"Linux", false, true, "WindowsLinuxCompiledStrategy", "True"},
        {"Windows", true, false, "WindowsLinuxCompiledStrategy", "True"},
        {"Darwin", false, true, "MacOSCompiledStrategy", "True"},
        {"Darwin", true, false, "MacOSCompiledStrategy", "True"},
    };
    for (const auto& c : cases) {
        TempDir t;
        HostInfo h = dev_host(t.path());
        h.system = c.system;
        h.compiled_marker = c.compiled_marker;
        h.frozen = c.frozen;
        // The program is placed in a bin folder of the temporary directory, so the packaged rows
        // look for ffmpeg there and not around the test program.
        h.executable_path = (t / "bin" / "QVREncoder").string();
        h.argv0 = h.executable_path;
        HostScope hs(h);
        HttpClientScope cs(std::make_shared<FakeHttpClient>());
        CoutCapture cap;
        // The result is ignored on purpose: no ffmpeg and no backup are installed, and the test
        // needs only the lines printed while the strategy is chosen.
        ffmpegdl::switch_to_lgpl();
        EXPECT_TRUE(has_in_order(cap.lines(), {"Current mode: None", std::string("Compiled: ") + c.compiled_text,
                                               std::string("Using strategy: ") + c.strategy}))
            << c.system << c.compiled_marker << c.frozen << "\n" << cap.text();
    }
}

TEST(GuidedModeSwitch, ErrorsRaisedByTheCallbackEndTheSwitch) {
    TempDir t;
    HostScope hs(dev_host(t.path()));
    HttpClientScope cs(std::make_shared<FakeHttpClient>());
    Series series;
    CoutCapture cap;
    const auto [ok, message] = ffmpegdl::switch_to_lgpl([&](int p, const std::string& s) {
        series.emplace_back(p, s);
        // Thrown from the second step, after 5 was accepted. The final report at 100 goes through
        // this same callback, and it gets through because only 10 throws.
        if (p == 10) throw std::runtime_error("dialog went away");
    });
    EXPECT_FALSE(ok);
    // The exception does not reach the caller. Its text becomes part of the returned message, and
    // the last recorded step carries the same message.
    EXPECT_EQ(message, "Error switching to LGPL mode: dialog went away");
    EXPECT_EQ(series.back(), (std::pair<int, std::string>{100, message}));
    EXPECT_TRUE(has_in_order(cap.lines(), {"", "ERROR: " + message, kBanner, ""}));
    // The type of the exception goes to the error output, while the console text and the message
    // contain only its description.
    EXPECT_NE(cap.err().find("std::runtime_error: dialog went away"), std::string::npos);

    // Without a callback the switch only prints.
    install_fake_build(t.path(), "libkvazaar");
    CoutCapture cap2;
    EXPECT_EQ(ffmpegdl::switch_to_lgpl(), (ffmpegdl::SwitchResult{true, "Already in LGPL mode"}));
}

// --- end to end through the loopback HTTPS server ------------------------------------------

namespace {

// Runs the switches over real HTTPS without leaving the machine. The table maps each catalogue
// address to a route on the loopback server, and the client made by client() redirects its
// requests through that table. Both users register their routes with serve() before they ask for
// the client.
struct E2E {
    TempDir t;
    std::unique_ptr<HttpsServer> server;
    std::map<std::string, std::string> table;

    E2E() {
        server = std::make_unique<HttpsServer>();
        // The license routes are set up for each run, because a switch that writes license files
        // also fetches a license text. The two bodies differ, so LICENSE.txt shows which one was
        // fetched.
        server->set_route("/COPYING.GPLv3", HttpRoute::ok("GNU GENERAL PUBLIC LICENSE (test copy)\n"));
        server->set_route("/COPYING.LGPLv2.1", HttpRoute::ok("GNU LESSER GENERAL PUBLIC LICENSE (test copy)\n"));
        table[ffmpegdl::GPL_LICENSE_URL] = server->url("/COPYING.GPLv3");
        table[ffmpegdl::LGPL_LICENSE_URL] = server->url("/COPYING.LGPLv2.1");
    }
    // Adds the route and its table entry together, since an address missing from the table would
    // not lead to the loopback server.
    void serve(const std::string& catalogue_url, const std::string& path, const std::string& body) {
        server->set_route(path, HttpRoute::ok(body));
        table[catalogue_url] = server->url(path);
    }
    std::shared_ptr<HttpClient> client() {
        // The client receives the server's own CA file, so certificate checking can stay on for
        // the loopback connection.
        return std::make_shared<RedirectingHttpClient>(server->ca_file(), table);
    }
};

// GPL over an installed LGPL build and back, in the strategy's own target directory.
void run_local_round_trip(E2E& e, const fs::path& install, const HostInfo& h, const std::string& strategy) {
    HostScope hs(h);
    install_fake_build(install, "libkvazaar");
    // A library next to the programs belongs to the LGPL build too. Its content is compared after
    // the way back, so a backup that saved only the programs would be noticed.
    write_file(install / "libavcodec.so", "lgpl codec library");
    e.serve(gpl_url("Linux"), "/ffmpeg-n8.0-latest-linux64-gpl-8.0.tar.xz", linux_gpl_archive());
    HttpClientScope cs(e.client());
    {
        CoutCapture cap;
        const auto r = ffmpegdl::switch_to_gpl();
        // ASSERT ends only this helper, not the test that called it. That is enough here because
        // both tests call it as their last statement.
        ASSERT_EQ(r, (ffmpegdl::SwitchResult{true, "Successfully switched to GPL mode"})) << cap.text() << cap.err();
        EXPECT_TRUE(has_line(cap.lines(), "Using strategy: " + strategy));
        EXPECT_TRUE(has_line(cap.lines(), "Target directory: " + install.string()));
    }
    {
        CoutCapture cap;
        // Asks the installed program itself and not the version file, which also shows that the
        // extracted ffmpeg was made executable.
        EXPECT_EQ(ffmpegdl::get_current_mode(), FFmpegMode::GPL);
    }
    // The way back depends on this backup, so it is checked before the second switch: both that it
    // is recognised and that it holds the original script.
    EXPECT_TRUE(ffmpegdl::check_lgpl_backup_exists(install.string()));
    EXPECT_EQ(read_file(install / "ThirdParty" / "lgpl-build" / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    EXPECT_EQ(first_line(install / "ThirdParty" / "VERSION.txt"), "mode=gpl");
    EXPECT_EQ(read_file(install / "ThirdParty" / "LICENSE.txt"), "GNU GENERAL PUBLIC LICENSE (test copy)\n");
    EXPECT_EQ(read_file(install / "ffmpeg"), fake_ffmpeg_script("libx265"));
    {
        CoutCapture cap;
        const auto r = ffmpegdl::switch_to_lgpl();
        ASSERT_EQ(r, (ffmpegdl::SwitchResult{true, "Successfully switched to LGPL mode"})) << cap.text() << cap.err();
    }
    EXPECT_EQ(read_file(install / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    // The library has to be back together with the programs, with its original content.
    EXPECT_EQ(read_file(install / "libavcodec.so"), "lgpl codec library");
    EXPECT_EQ(first_line(install / "ThirdParty" / "VERSION.txt"), "mode=lgpl");
    CoutCapture cap;
    EXPECT_EQ(ffmpegdl::get_current_mode(), FFmpegMode::LGPL);
}

}  // namespace

TEST(ModeSwitchEndToEnd, DevelopmentRunRoundTrip) {
    E2E e;
    // The folder below the temporary directory does not exist yet; installing the fake build
    // creates it.
    const fs::path install = e.t / "tree";
    run_local_round_trip(e, install, dev_host(install), "HostrunDevStrategy");
}

TEST(ModeSwitchEndToEnd, PackagedLinuxRoundTrip) {
    E2E e;
    const fs::path install = e.t / "opt" / "qvr";
    // Starts from a development host elsewhere so that the home folder lies outside the
    // installation. The fields set below then turn it into a packaged run whose working folder is
    // the installation folder.
    HostInfo h = dev_host(e.t / "elsewhere");
    h.compiled_marker = true;
    // For a packaged Linux run this is the folder the switch has to work in; the helper compares
    // it with the printed target directory.
    h.containing_dir = install.string();
    h.executable_path = (install / "QVREncoder").string();
    h.argv0 = h.executable_path;
    h.cwd = install.string();
    run_local_round_trip(e, install, h, "WindowsLinuxCompiledStrategy");
}

TEST(ModeSwitchEndToEnd, PackagedMacRoundTrip) {
    E2E e;
    const fs::path app = e.t / "Applications" / "QVREncoder.app";
    const fs::path macos_dir = app / "Contents" / "MacOS";
    const fs::path bundle = macos_dir / "ffmpeg_bundle";
    install_fake_build(bundle, "libkvazaar");
    write_executable(macos_dir / "QVREncoder", "#!/bin/sh\n");
    HostInfo h;
    h.system = "Darwin";
    h.compiled_marker = true;
    h.executable_path = (macos_dir / "QVREncoder").string();
    h.argv0 = h.executable_path;
    h.containing_dir = (e.t / "Applications").string();
    h.home = (e.t / "home").string();
    // The working folder is the bundle itself, yet the switch must write to the support folder
    // below home and leave the bundle alone.
    h.cwd = bundle.string();
    HostScope hs(h);
    const fs::path support = e.t / "home" / "Library/Application Support/Corvane/QVREncoder";

    const auto& urls = ffmpegdl::FFMPEG_BUILDS.at("Darwin").at(FFmpegMode::GPL)["download_urls"];
    const char* names[] = {"ffmpeg", "ffprobe", "ffplay"};
    // The Darwin catalogue lists one zip per program, and the index pairs address i with name i.
    // The lists have to stay in the same order, or a zip would contain the wrong program.
    for (size_t i = 0; i < 3; ++i) {
        // Only ffmpeg is asked for its encoders, so the other two can be empty scripts.
        const std::string script = i == 0 ? fake_ffmpeg_script("libx265") : std::string("#!/bin/sh\n");
        e.serve(urls[i].get<std::string>(), std::string("/") + names[i] + ".zip",
                archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file(names[i], script, 0644)}));
    }
    HttpClientScope cs(e.client());
    {
        CoutCapture cap;
        Series series;
        const auto r = ffmpegdl::switch_to_gpl([&](int p, const std::string& s) { series.emplace_back(p, s); });
        ASSERT_EQ(r, (ffmpegdl::SwitchResult{true, "Successfully switched to GPL mode"})) << cap.text() << cap.err();
        // The step at 20 only announces that no backup is needed, since the bundled LGPL build is
        // never overwritten. The remaining numbers match the development run.
        EXPECT_EQ(series, (Series{{5, "Detecting current FFmpeg mode..."},
                                  {10, "Detecting platform..."},
                                  {20, "macOS compiled: LGPL is bundled, no backup needed"},
                                  {30, "Downloading GPL FFmpeg..."},
                                  {90, "Writing license files..."},
                                  {95, "Reloading configuration..."},
                                  {100, "Successfully switched to GPL mode"}}));
        EXPECT_TRUE(has_in_order(cap.lines(), {"Current mode: LGPL", "Platform: darwin", "Compiled: True"}));
        EXPECT_TRUE(has_line(cap.lines(), "Using strategy: MacOSCompiledStrategy"));
        EXPECT_TRUE(has_line(cap.lines(), "Target directory: " + support.string()));
    }
    for (const char* n : names) EXPECT_TRUE(fs::exists(support / n)) << n;
    EXPECT_EQ(first_line(support / "ThirdParty" / "VERSION.txt"), "mode=gpl");
    EXPECT_FALSE(fs::exists(support / "ThirdParty" / "lgpl-build"));  // the bundle keeps the LGPL build
    // The bundled ffmpeg must still be the LGPL script, because the way back consists of using it
    // again and not of restoring a copy.
    EXPECT_EQ(read_file(bundle / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    {
        CoutCapture cap;
        EXPECT_EQ(ffmpegdl::get_current_mode(), FFmpegMode::GPL);
    }
    {
        CoutCapture cap;
        Series series;
        const auto r = ffmpegdl::switch_to_lgpl([&](int p, const std::string& s) { series.emplace_back(p, s); });
        ASSERT_EQ(r, (ffmpegdl::SwitchResult{true, "Successfully switched to LGPL mode"})) << cap.text() << cap.err();
        // There is no license step between 40 and 90 here, unlike the development run with its
        // step at 80: the GPL files are removed together with their ThirdParty folder, and nothing
        // is written in their place.
        EXPECT_EQ(series, (Series{{5, "Detecting current FFmpeg mode..."},
                                  {10, "Detecting platform..."},
                                  {20, "macOS compiled: Will remove GPL to use bundled LGPL"},
                                  {40, "Switching to LGPL mode..."},
                                  {90, "Reloading configuration..."},
                                  {100, "Successfully switched to LGPL mode"}}));
        EXPECT_TRUE(has_line(cap.lines(), "macOS compiled: Will remove GPL files to use bundled LGPL"));
        EXPECT_FALSE(has_line(cap.lines(), "Writing license files..."));
    }
    for (const char* n : names) EXPECT_FALSE(fs::exists(support / n)) << n;
    // The whole folder goes, including the version file that said GPL.
    EXPECT_FALSE(fs::exists(support / "ThirdParty"));
    CoutCapture cap;
    // With the support folder emptied, the lookup falls back to the bundle and finds its LGPL
    // build.
    EXPECT_EQ(ffmpegdl::get_current_mode(), FFmpegMode::LGPL);
}

TEST(ModeSwitchEndToEnd, ConsoleSwitchOnPackagedMacWorksInApplicationSupport) {
    TempDir t;
    const fs::path macos_dir = t / "QVREncoder.app" / "Contents" / "MacOS";
    install_fake_build(macos_dir / "ffmpeg_bundle", "libkvazaar");
    write_executable(macos_dir / "QVREncoder", "#!/bin/sh\n");
    HostInfo h;
    h.system = "Darwin";
    h.compiled_marker = true;
    h.executable_path = (macos_dir / "QVREncoder").string();
    h.argv0 = h.executable_path;
    h.containing_dir = t.str();
    h.home = (t / "home").string();
    // Home is inside the temporary directory, so the support folder that the switch creates is
    // removed along with it.
    h.cwd = t.str();
    HostScope hs(h);
    const fs::path support = t / "home" / "Library/Application Support/Corvane/QVREncoder";
    auto client = std::make_shared<FakeHttpClient>();
    const auto& urls = ffmpegdl::FFMPEG_BUILDS.at("Darwin").at(FFmpegMode::GPL)["download_urls"];
    const char* names[] = {"ffmpeg", "ffprobe", "ffplay"};
    // Same pairing of address and program as in the guided test, but served by the fake client,
    // since this test is about the console output and not about the transfer.
    for (size_t i = 0; i < 3; ++i) {
        const std::string script = i == 0 ? fake_ffmpeg_script("libx265") : std::string("#!/bin/sh\n");
        client->replies[urls[i].get<std::string>()] = {
            200, archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file(names[i], script, 0644)})};
    }
    HttpClientScope cs(client);
    {
        CoutCapture cap;
        ASSERT_TRUE(ffmpegdl::switch_ffmpeg_mode(FFmpegMode::GPL, true)) << cap.text() << cap.err();
        // The location line names the support folder and not the application, because that is
        // where the GPL programs were put.
        EXPECT_TRUE(has_in_order(cap.lines(), {"Current mode: LGPL", "Requested mode: GPL", "", "Switching from LGPL to GPL...",
                                               "", "Note: macOS compiled build - LGPL is bundled, skipping backup",
                                               "[OK] GPL FFmpeg downloaded successfully", "", "Writing license files...",
                                               "", "[SUCCESS] Successfully switched to GPL mode",
                                               "Location: " + support.string(), kBanner}))
            << cap.text();
    }
    EXPECT_EQ(first_line(support / "ThirdParty" / "VERSION.txt"), "mode=gpl");
    {
        CoutCapture cap;
        EXPECT_EQ(ffmpegdl::get_current_mode(), FFmpegMode::GPL);
    }
    {
        CoutCapture cap;
        ASSERT_TRUE(ffmpegdl::switch_ffmpeg_mode(FFmpegMode::LGPL, true)) << cap.text() << cap.err();
        // Unlike the guided form, the console switch writes license files after the removal, so
        // the ThirdParty folder that was just deleted is created again.
        EXPECT_TRUE(has_in_order(cap.lines(), {"Current mode: GPL", "Requested mode: LGPL", "Switching from GPL to LGPL...",
                                               "macOS compiled build - removing GPL to use bundled LGPL...",
                                               "Removed: ffmpeg", "Removed: ffprobe", "Removed: ffplay",
                                               "Removed: ThirdParty directory", "",
                                               "The app will now use the bundled LGPL FFmpeg", "",
                                               "Writing license files...", "",
                                               "[SUCCESS] Successfully switched to LGPL mode"}))
            << cap.text();
    }
    // The LGPL version file lands in the support folder, which no longer holds ffmpeg:
    // the bundle's build is used again.
    EXPECT_FALSE(fs::exists(support / "ffmpeg"));
    EXPECT_EQ(first_line(support / "ThirdParty" / "VERSION.txt"), "mode=lgpl");
    CoutCapture cap;
    EXPECT_EQ(ffmpegdl::get_current_mode(), FFmpegMode::LGPL);
    // Detection has to name the bundled ffmpeg. The support folder still exists at this point with
    // a version file in it, so its mere existence must not attract the lookup.
    EXPECT_TRUE(has_line(cap.lines(), "[mode-detect] Checking FFmpeg at: " + (macos_dir / "ffmpeg_bundle" / "ffmpeg").string()))
        << cap.text();
}

TEST(ConsoleModeSwitch, ValueThatIsNeitherModeEndsInUnexpectedState) {
    TempDir t;
    HostScope hs(dev_host(t.path()));
    install_fake_build(t.path(), "libkvazaar");
    HttpClientScope cs(std::make_shared<FakeHttpClient>());
    CoutCapture cap;
    // 7 equals neither mode, so no branch for a known switch applies. The request is still printed
    // as LGPL, so that line cannot be relied on to show which value was passed.
    EXPECT_FALSE(ffmpegdl::switch_ffmpeg_mode(static_cast<FFmpegMode>(7), true));
    EXPECT_TRUE(has_in_order(cap.lines(), {kBanner, "FFmpeg Mode Switch", kBanner, "Current mode: LGPL",
                                           "Requested mode: LGPL", "", "ERROR: Unexpected state in mode switching",
                                           kBanner}))
        << cap.text();
    EXPECT_EQ(cap.lines().back(), kBanner);
    // Neither a backup nor license files may come from a request that was not understood.
    EXPECT_FALSE(fs::exists(t / "ThirdParty"));
}

namespace {

// Repeatable noise from a linear congruential generator, so the archive has the same content in
// each run. Unsigned arithmetic wraps by definition, and the top byte is used because the low bits
// of such a generator repeat quickly. With seed 7 the first state is 7 * 1103515245 + 12345 modulo
// 2^32 = 3429651764, and shifting it by 24 gives the byte 204.
std::string noise_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& ch : s) {
        seed = seed * 1103515245u + 12345u;
        ch = static_cast<char>(seed >> 24);
    }
    return s;
}

// A GPL archive of several pieces: the download reports several steps.
std::string large_linux_gpl_archive() {
    // The same two programs as the small archive. The 60000 bytes of noise hardly compress, so the
    // packed file stays large enough to arrive in several pieces.
    const std::string f = "ffmpeg-n8.0-latest-linux64-gpl-8.0";
    return archive_bytes(ArchiveFormat::TarXz,
                         {ArchiveEntry::file(f + "/bin/ffmpeg", fake_ffmpeg_script("libx265"), 0644),
                          ArchiveEntry::file(f + "/bin/ffprobe", "#!/bin/sh\necho gpl probe\n", 0644),
                          ArchiveEntry::file(f + "/doc/noise.bin", noise_bytes(60000, 7), 0644)});
}

// Keeps the reported steps in order and, for the download, the number of pieces with the latest
// byte figures. It can also request a stop from inside the download, which puts the stop at a
// known point without threads or timing.
class SwitchRecorder : public OperationObserver {
public:
    void status(int percent, const std::string& text) override {
        series.emplace_back(percent, text);
    }
    void transfer(long long done, long long total) override {
        ++transfers;
        last_done = done;
        last_total = total;
        // Runs within the report of the first piece, so the download can notice the request before
        // it takes the next one.
        if (stop_at_first_piece) stop_at_first_piece->request_stop();
    }
    Series series;
    int transfers = 0;
    long long last_done = 0, last_total = 0;
    // Not owned. Null lets the download run to its end; otherwise the stop source has to outlive
    // the switch.
    StopSource* stop_at_first_piece = nullptr;
};

}  // namespace

TEST(GuidedModeSwitchObserver, DownloadProgressMovesThePercentageFrom30To90) {
    TempDir t;
    HostScope hs(dev_host(t.path()));
    install_fake_build(t.path(), "libkvazaar");
    auto client = std::make_shared<FakeHttpClient>();
    const std::string archive = large_linux_gpl_archive();
    // More than three pieces are needed for the checks on download steps below. If better
    // compression or a larger piece size made the archive too small, the test would stop here with
    // a clear cause.
    ASSERT_GT(archive.size(), 3 * HttpClient::kChunkSize);
    client->replies[gpl_url("Linux")] = {200, archive};
    HttpClientScope cs(client);

    SwitchRecorder rec;
    CoutCapture cap;
    const auto r = ffmpegdl::switch_to_gpl(rec);
    ASSERT_EQ(r, (ffmpegdl::SwitchResult{true, "Successfully switched to GPL mode"})) << cap.text();
    // The steps of the callback form, with the download's own figures between 30 and 90.
    Series steps, download;
    for (const auto& s : rec.series) {
        // The step at exactly 30 has the same text as the progress reports but opens the phase, so
        // it is counted among the steps.
        if (s.second == "Downloading GPL FFmpeg..." && s.first > 30) download.push_back(s);
        else steps.push_back(s);
    }
    EXPECT_EQ(steps, (Series{{5, "Detecting current FFmpeg mode..."}, {10, "Detecting platform..."},
                             {20, "Backing up LGPL FFmpeg..."}, {30, "Downloading GPL FFmpeg..."},
                             {90, "Writing license files..."}, {95, "Reloading configuration..."},
                             {100, "Successfully switched to GPL mode"}}));
    ASSERT_GE(download.size(), 3u);
    // Progress stops at 89 even when all bytes have arrived, because 90 belongs to the license
    // step.
    EXPECT_EQ(download.back().first, 89);
    // Strictly rising numbers mean that a piece which does not move the whole percentage causes no
    // report of its own.
    for (size_t i = 1; i < rec.series.size(); ++i) EXPECT_GT(rec.series[i].first, rec.series[i - 1].first);
    // Division rounded up, as the last piece may be shorter: with pieces of 100 bytes, 350 bytes
    // give (350 + 99) / 100 = 4 reports.
    EXPECT_EQ(rec.transfers, static_cast<int>((archive.size() + HttpClient::kChunkSize - 1) / HttpClient::kChunkSize));
    EXPECT_EQ(rec.last_done, static_cast<long long>(archive.size()));
    EXPECT_EQ(rec.last_total, static_cast<long long>(archive.size()));
    // The console shows what the callback form shows.
    EXPECT_TRUE(has_line(cap.lines(), "[SUCCESS] Successfully switched to GPL mode"));
}

TEST(GuidedModeSwitchObserver, StopBetweenPiecesFailsTheSwitchAndKeepsTheLgplBuild) {
    TempDir t;
    HostScope hs(dev_host(t.path()));
    install_fake_build(t.path(), "libkvazaar");
    auto client = std::make_shared<FakeHttpClient>();
    // The large archive is needed here too. With a single piece the download would already be
    // complete when the stop is requested.
    client->replies[gpl_url("Linux")] = {200, large_linux_gpl_archive()};
    HttpClientScope cs(client);

    SwitchRecorder rec;
    StopSource stop;
    rec.stop_at_first_piece = &stop;
    CoutCapture cap;
    const auto r = ffmpegdl::switch_to_gpl(rec, stop.get_token());
    // A stop is returned as an ordinary failure with the same message as a failed download; only
    // the console line checked below names the stop as the cause.
    EXPECT_EQ(r, (ffmpegdl::SwitchResult{false, "Failed to switch to GPL mode"})) << cap.text();
    EXPECT_EQ(rec.transfers, 1);  // no piece after the stop
    EXPECT_EQ(rec.series.back(), (std::pair<int, std::string>{100, "Failed to switch to GPL mode"}));
    EXPECT_TRUE(has_line(cap.lines(), "[download_and_extract] Download failed: Download stopped")) << cap.text();
    // The LGPL ffmpeg has to be in place after the stop, even though the backup step had already
    // run and the download had begun.
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    EXPECT_FALSE(fs::exists(t / "ThirdParty" / "VERSION.txt"));
}
