// Backup and restore of the LGPL build in a temporary installation tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "prov_test_util.h"
#include "provisioning/lgpl_backup.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;

namespace qvr {
namespace {

using namespace ffmpegdl;
using test::CoutCapture;
using test::HostScope;
using test::TempDir;

// Returns the captured lines that begin with the prefix, in output order. rfind with position 0
// can match only at the start of the line, so a prefix further in does not count.
std::vector<std::string> lines_starting(const CoutCapture& out, const std::string& prefix) {
    std::vector<std::string> r;
    for (const auto& l : out.lines()) {
        if (l.rfind(prefix, 0) == 0) r.push_back(l);
    }
    return r;
}

// Walks through the states in turn: no folder, an empty one, one holding just a subfolder, and a
// plain file of that name. The subfolder alone is enough to count as a backup.
TEST(LgplBackupTest, BackupExistsOnlyForNonEmptyFolder) {
    TempDir d;
    const fs::path b = d / "ThirdParty" / "lgpl-build";
    EXPECT_FALSE(check_lgpl_backup_exists(d.str()));
    fs::create_directories(b);
    EXPECT_FALSE(check_lgpl_backup_exists(d.str()));
    fs::create_directories(b / "sub");
    EXPECT_TRUE(check_lgpl_backup_exists(d.str()));
    fs::remove_all(b);
    test::write_file(b, "a file, not a folder");
    EXPECT_FALSE(check_lgpl_backup_exists(d.str()));
}

TEST(LgplBackupTest, SkippedUnlessLgplIsInstalled) {
    TempDir gpl;
    fs::create_symlink("/usr/bin/ffmpeg", gpl / "ffmpeg");
    TempDir none;
    // A GPL install and an empty directory give the same answer, and neither run may create
    // ThirdParty.
    for (const TempDir* d : {&gpl, &none}) {
        HostScope h("Linux", d->str());
        CoutCapture out;
        EXPECT_FALSE(backup_lgpl_build(d->str()));
        EXPECT_EQ(out.lines().back(), "Current mode is not LGPL, skipping backup");
        EXPECT_FALSE(fs::exists(d->path() / "ThirdParty"));
    }
}

// A detection without an answer is no reason to skip: the backup fails, naming it, and
// leaves an earlier backup as it was.
TEST(LgplBackupTest, DetectionWithoutAnAnswerFailsTheBackup) {
    TempDir d;
    // The fake prints an LGPL listing but exits with 2. The exit code has to win: a listing from a
    // failed run is no answer.
    test::write_fake_ffmpeg(d / "ffmpeg", test::kLgplListing, 2);
    test::write_file(d / "ffprobe", "probe v2");
    test::write_file(d / "ThirdParty" / "lgpl-build" / "ffprobe", "probe v1");
    HostScope h("Linux", d.str());
    CoutCapture out;
    std::string why;
    EXPECT_FALSE(backup_lgpl_build(d.str(), &why));
    const std::string cause = "cannot tell the installed FFmpeg mode (FFmpeg command failed with code 2)";
    EXPECT_EQ(why, cause);
    // The same cause is given in three places: the out parameter, last_lgpl_backup_failure() and
    // the last line of output.
    EXPECT_EQ(last_lgpl_backup_failure(), cause);
    EXPECT_EQ(out.lines().back(), "ERROR: Not backing up: " + cause) << out.text();
    EXPECT_FALSE(out.has_line("Current mode is not LGPL, skipping backup"));
    EXPECT_EQ(test::read_file(d / "ThirdParty" / "lgpl-build" / "ffprobe"), "probe v1");
    // The earlier backup folder is the single entry in ThirdParty, so the failed run left no
    // working folder beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(d / "ThirdParty"), fs::directory_iterator()), 1);
}

// An LGPL install: both executables, libraries, distractors and ThirdParty files.
void make_lgpl_install(const fs::path& d, const std::string& suffix) {
    test::write_fake_ffmpeg(d / "ffmpeg", test::kLgplListing);
    test::write_file(d / "ffprobe", "probe v1");
    // An unusual mode, so that a copy which keeps it can be told from one made with default
    // permissions. The restore, in contrast, sets 0755.
    fs::permissions(d / "ffprobe", fs::perms(0750), fs::perm_options::replace);
    test::write_file(d / ("libavcodec" + suffix), "codec v1");
    test::write_file(d / ("libkvazaar" + suffix), "kvazaar v1");
    // The ending is matched with its case, so this file is not saved even on Darwin.
    test::write_file(d / "libUPPER.DYLIB", "upper");
    // A folder whose name ends like a library; the backup must pass it over.
    fs::create_directories(d / ("folder" + suffix));
    test::write_file(d / "README.txt", "readme");
    test::write_file(d / "ThirdParty" / "VERSION.txt", "mode=lgpl\n");
    test::write_file(d / "ThirdParty" / "LICENSE.txt", "lgpl license");
}

TEST(LgplBackupTest, BackupSavesExecutablesLibrariesAndVersion) {
    for (auto [system, suffix] : {std::pair{"Linux", ".so"}, std::pair{"Darwin", ".dylib"}}) {
        TempDir d;
        make_lgpl_install(d.path(), suffix);
        HostScope h(system, d.str());
        CoutCapture out;
        ASSERT_TRUE(backup_lgpl_build(d.str())) << out.text();
        const fs::path b = d / "ThirdParty" / "lgpl-build";
        auto backed = lines_starting(out, "Backed up: ");
        // Sorts the libraries alone, because directory order is unspecified. The two executables
        // in front and VERSION.txt at the end stay in place, so their order is still checked.
        std::sort(backed.begin() + 2, backed.end() - 1);
        EXPECT_EQ(backed, (std::vector<std::string>{"Backed up: ffmpeg", "Backed up: ffprobe",
                                                    std::string("Backed up: libavcodec") + suffix,
                                                    std::string("Backed up: libkvazaar") + suffix,
                                                    "Backed up: VERSION.txt"}));
        // Five files: two executables, two libraries and VERSION.txt.
        EXPECT_EQ(out.lines().back(), "LGPL build backed up to: " + b.string() + " (5 files)");
        EXPECT_FALSE(fs::exists(b / "libUPPER.DYLIB"));
        EXPECT_FALSE(fs::exists(b / ("folder" + std::string(suffix))));
        EXPECT_FALSE(fs::exists(b / "LICENSE.txt"));
        EXPECT_EQ(test::mode_bits(b / "ffprobe"), 0750);
        // The modification time is carried over along with the content and the mode.
        EXPECT_EQ(fs::last_write_time(b / "ffprobe"), fs::last_write_time(d / "ffprobe"));
        EXPECT_TRUE(check_lgpl_backup_exists(d.str()));

        // A second backup overwrites same-named copies and keeps the others.
        test::write_file(b / "old-extra.so", "kept");
        test::write_file(d / "ffprobe", "probe v2");
        CoutCapture again;
        EXPECT_TRUE(backup_lgpl_build(d.str()));
        EXPECT_EQ(test::read_file(b / "ffprobe"), "probe v2");
        EXPECT_EQ(test::read_file(b / "old-extra.so"), "kept");
    }
}

// A copy that fails on a full disk fails the backup: no success line, nothing of the
// new copies left, the earlier backup as it was.
TEST(LgplBackupTest, CopyOntoAFullDiskFailsAndKeepsTheEarlierBackup) {
    // A real small file system is needed to run out of space; where it cannot be mounted the test
    // is skipped, not failed.
    test::SmallDisk disk(2 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path d = disk.path();
    test::write_fake_ffmpeg(d / "ffmpeg", test::kLgplListing);
    // At 512 KiB this cannot fit into the 64 KiB left free below, so the failure comes after
    // ffmpeg has already been copied.
    test::write_file(d / "ffprobe", std::string(512 * 1024, 'p'));
    test::write_file(d / "libavcodec.so", "codec v2");
    test::write_file(d / "ThirdParty" / "VERSION.txt", "mode=lgpl v2\n");
    const fs::path b = d / "ThirdParty" / "lgpl-build";
    const std::map<std::string, std::string> earlier = {{"ffmpeg", "ffmpeg v1"},
                                                        {"ffprobe", "probe v1"},
                                                        {"libavcodec.so", "codec v1"},
                                                        {"VERSION.txt", "mode=lgpl v1\n"}};
    // Written before the free space is cut down, since these files need room too.
    for (const auto& [name, text] : earlier) test::write_file(b / name, text);
    // Room for the ffmpeg copy, not for the ffprobe one.
    disk.leave_free(64 * 1024);

    HostScope h("Linux", d.string());
    CoutCapture out;
    std::string why;
    EXPECT_FALSE(backup_lgpl_build(d.string(), &why));
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    // Errno 28 is ENOSPC on Linux. Only the start of the line is compared, so more text may
    // follow.
    EXPECT_EQ(out.lines().back().rfind("Error backing up LGPL build: [Errno 28] No space left on device", 0), 0u)
        << out.text();
    EXPECT_TRUE(lines_starting(out, "LGPL build backed up to").empty()) << out.text();
    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(b)) now[e.path().filename().string()] = test::read_file(e.path());
    // Comparing names and contents together catches an overwritten copy, a missing one and a
    // leftover in a single check.
    EXPECT_EQ(now, earlier);
    std::set<std::string> third;
    for (const auto& e : fs::directory_iterator(d / "ThirdParty")) third.insert(e.path().filename().string());
    // The parent folder is checked as well, in case new copies were gathered beside the backup and
    // left there.
    EXPECT_EQ(third, (std::set<std::string>{"VERSION.txt", "lgpl-build"}));
}

TEST(LgplBackupTest, NothingToSave) {
    TempDir d;
    TempDir ffdir;  // the FFmpeg directory holds an LGPL ffmpeg, the install path nothing
    test::write_fake_ffmpeg(ffdir / "ffmpeg", test::kLgplListing);
    // The mode is detected in the directory given here, while the files to save are looked for
    // under the argument of backup_lgpl_build. With the two apart, the LGPL check passes and the
    // search finds nothing.
    HostScope h("Linux", ffdir.str());
    CoutCapture out;
    EXPECT_FALSE(backup_lgpl_build(d.str()));
    EXPECT_EQ(out.lines().back(), "No LGPL files found to backup");
    // A backup that saved nothing leaves the folders as they were.
    EXPECT_FALSE(fs::exists(d / "ThirdParty"));
    EXPECT_FALSE(check_lgpl_backup_exists(d.str()));
}

TEST(LgplBackupTest, BackupErrorIsReported) {
    TempDir d;
    test::write_fake_ffmpeg(d / "ffmpeg", test::kLgplListing);
    // A plain file named ThirdParty makes it impossible to create the backup folder under it. The
    // check below leaves the errno number open.
    test::write_file(d / "ThirdParty", "a file where the folder belongs");
    HostScope h("Linux", d.str());
    CoutCapture out;
    EXPECT_FALSE(backup_lgpl_build(d.str()));
    EXPECT_EQ(out.lines().back().rfind("Error backing up LGPL build: [Errno ", 0), 0u) << out.text();
}

TEST(LgplBackupTest, RoundTripRestoresAndVerifies) {
    TempDir d;
    make_lgpl_install(d.path(), ".so");
    HostScope h("Linux", d.str());
    {
        CoutCapture out;
        ASSERT_TRUE(backup_lgpl_build(d.str()));
    }
    // Read before the GPL install overwrites the file, to compare with after the restore.
    const std::string lgpl_ffmpeg = test::read_file(d / "ffmpeg");
    // A GPL install over it.
    test::write_fake_ffmpeg(d / "ffmpeg", test::kGplListing);
    // The installed ffmpeg is made read-only and not executable, so the restore has to replace it
    // all the same and set the mode itself.
    fs::permissions(d / "ffmpeg", fs::perms(0444), fs::perm_options::replace);
    test::write_file(d / "ffprobe", "gpl probe");
    test::write_file(d / "libavcodec.so", "codec gpl");
    test::write_file(d / "ThirdParty" / "VERSION.txt", "mode=gpl\n");

    const fs::path b = d / "ThirdParty" / "lgpl-build";
    // The second round runs over an installation already restored, which shows that a restore does
    // not use up the backup and can be repeated.
    for (int round = 0; round < 2; ++round) {
        CoutCapture out;
        ASSERT_TRUE(restore_lgpl_build(d.str())) << out.text();
        EXPECT_EQ(test::read_file(d / "ffmpeg"), lgpl_ffmpeg);
        EXPECT_EQ(test::read_file(d / "ffprobe"), "probe v1");
        EXPECT_EQ(test::mode_bits(d / "ffmpeg"), 0755);
        // The backup holds ffprobe with mode 0750; the restore sets 0755 and does not carry the
        // saved mode over.
        EXPECT_EQ(test::mode_bits(d / "ffprobe"), 0755);
        EXPECT_EQ(test::read_file(d / "libavcodec.so"), "codec v1");
        EXPECT_EQ(test::read_file(d / "ThirdParty" / "VERSION.txt"), "mode=lgpl\n");
        auto lines = out.lines();
        EXPECT_EQ(lines_starting(out, "Restored: ").size(), 5u);
        // The backup leaves out LICENSE.txt although the install had one, so its absence here is
        // expected and does not fail the restore.
        EXPECT_TRUE(out.has_line("INFO: LICENSE.txt not found in backup (will be regenerated if needed)"));
        EXPECT_TRUE(out.has_line("INFO: SOURCES.txt not found in backup (will be regenerated if needed)"));
        EXPECT_TRUE(out.has_line("Verifying restored LGPL FFmpeg has libkvazaar encoder..."));
        EXPECT_TRUE(out.has_line("[OK] Verification passed: libkvazaar encoder is available"));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "");
        EXPECT_EQ(lines.back(), "LGPL build restored from: " + b.string() + " (5 files)");
        EXPECT_TRUE(check_lgpl_backup_exists(d.str()));
    }
}

TEST(LgplBackupTest, VerificationFailures) {
    // The saved ffmpeg lacks libkvazaar: long listing cut to 500 characters plus "...".
    {
        TempDir d;
        const fs::path b = d / "ThirdParty" / "lgpl-build";
        // 700 characters, so the report has to cut it: 500 times 'e' and then "...".
        const std::string listing(700, 'e');
        test::write_fake_ffmpeg(b / "ffmpeg", listing);
        HostScope h("Linux", d.str());
        CoutCapture out;
        EXPECT_FALSE(restore_lgpl_build(d.str()));
        auto lines = out.lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], "ERROR: Restored FFmpeg does NOT have libkvazaar encoder!");
        EXPECT_EQ(lines[lines.size() - 2], "       This means the wrong FFmpeg binaries are present.");
        EXPECT_EQ(lines.back(), "       Available encoders: " + std::string(500, 'e') + "...");
        EXPECT_FALSE(fs::exists(d / "ffmpeg"));  // the failed restore is undone: none was installed before
    }
    // A failing ffmpeg: the error text cut to 300 characters.
    {
        TempDir d;
        // The fake prints no listing, exits with 3 and writes 400 characters to stderr. The report
        // keeps 300 of them, here without "..." at the end.
        test::write_fake_ffmpeg(d / "ThirdParty" / "lgpl-build" / "ffmpeg", "", 3, std::string(400, 'r'));
        HostScope h("Linux", d.str());
        CoutCapture out;
        EXPECT_FALSE(restore_lgpl_build(d.str()));
        auto lines = out.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "ERROR: Restored FFmpeg returned error code 3");
        EXPECT_EQ(lines.back(), "       stderr: " + std::string(300, 'r'));
    }
    // Only VERSION.txt saved and no ffmpeg installed.
    {
        TempDir d;
        // VERSION.txt alone is enough for the restore to begin; it then fails because there is no
        // ffmpeg to verify.
        test::write_file(d / "ThirdParty" / "lgpl-build" / "VERSION.txt", "mode=lgpl\n");
        HostScope h("Linux", d.str());
        CoutCapture out;
        EXPECT_FALSE(restore_lgpl_build(d.str()));
        EXPECT_EQ(lines_starting(out, "Restored: "), (std::vector<std::string>{"Restored: VERSION.txt"}));
        EXPECT_EQ(out.lines().back(), "ERROR: Restored FFmpeg executable not found at: " + (d / "ffmpeg").string());
    }
}

TEST(LgplBackupTest, WindowsNamesAndSearchPath) {
    TempDir d;
    const fs::path b = d / "ThirdParty" / "lgpl-build";
    // The verification run finds the installation directory first on PATH.
    test::write_file(b / "ffmpeg.exe",
                     "#!/bin/sh\ncase \"$PATH\" in \"" + d.str() + ";\"*) echo libkvazaar; exit 0;; esac\n"
                     "echo \"PATH was $PATH\" >&2\nexit 5\n");
    ::chmod((b / "ffmpeg.exe").c_str(), 0700);
    // Under the Windows rules the .dll counts as a library and the .so below does not, so the
    // total is 2 files with ffmpeg.exe.
    test::write_file(b / "avcodec-61.dll", "dll");
    test::write_file(b / "libavcodec.so", "not a windows library");
    HostScope h("Windows", d.str());
    CoutCapture out;
    EXPECT_TRUE(restore_lgpl_build(d.str())) << out.text();
    EXPECT_EQ(test::mode_bits(d / "ffmpeg.exe"), 0700);  // no mode change on Windows
    EXPECT_TRUE(fs::exists(d / "avcodec-61.dll"));
    EXPECT_FALSE(fs::exists(d / "libavcodec.so"));
    EXPECT_EQ(out.lines().back(), "LGPL build restored from: " + b.string() + " (2 files)");
}

// A missing backup folder and an empty one both fail, but with different messages; the empty one
// first draws the VERSION.txt warning.
TEST(LgplBackupTest, RestoreWithoutBackupOrFiles) {
    TempDir d;
    HostScope h("Linux", d.str());
    {
        CoutCapture out;
        EXPECT_FALSE(restore_lgpl_build(d.str()));
        EXPECT_EQ(out.lines(), (std::vector<std::string>{"No LGPL backup found to restore"}));
    }
    fs::create_directories(d / "ThirdParty" / "lgpl-build");
    {
        CoutCapture out;
        EXPECT_FALSE(restore_lgpl_build(d.str()));
        EXPECT_EQ(out.lines().front(), "WARNING: VERSION.txt not found in backup!");
        EXPECT_EQ(out.lines().back(), "No files found in LGPL backup to restore");
    }
    // An executable that cannot be removed (a non-empty folder in its place).
    fs::create_directories(d / "ffmpeg" / "inner");
    test::write_fake_ffmpeg(d / "ThirdParty" / "lgpl-build" / "ffmpeg", test::kLgplListing);
    test::write_file(d / "ThirdParty" / "lgpl-build" / "libx.so", "lib");
    {
        CoutCapture out;
        EXPECT_FALSE(restore_lgpl_build(d.str()));
        // Errno 21 is EISDIR on Linux: a folder stands where the executable should be.
        EXPECT_EQ(out.lines().back().rfind("ERROR: Failed to remove existing ffmpeg: [Errno 21]", 0), 0u)
            << out.text();
        EXPECT_FALSE(fs::exists(d / "libx.so"));  // stopped before the libraries
    }
}

// Restores that fail at a later step put back what they replaced: the installed GPL
// build is as it was, byte for byte, and nothing the restore wrote is left.
TEST(LgplBackupTest, FailedRestoreLeavesTheInstallationAsItWas) {
    struct Case {
        const char* name;
        // Damages a backup that is otherwise good. outside is a folder beyond the installation
        // tree, for content that must not be brought in.
        std::function<void(const fs::path& backup, const fs::path& outside)> spoil;
    };
    const std::vector<Case> cases = {
        {"the saved ffprobe leads out of its folder",
         [](const fs::path& b, const fs::path& outside) {
             test::write_file(outside / "ffprobe", "foreign");
             // The link resolves to a file outside the backup folder, so the restore has to refuse
             // it and not install "foreign".
             fs::create_symlink(outside / "ffprobe", b / "ffprobe");
         }},
        {"the restored ffmpeg fails its check",
         [](const fs::path& b, const fs::path&) {
             fs::remove(b / "ffmpeg");
             // This ffmpeg runs but its listing lacks libkvazaar, so the verification rejects it.
             // ffprobe is saved too, which makes it one more file the installed version must
             // survive.
             test::write_fake_ffmpeg(b / "ffmpeg", "no such encoder here");
             test::write_file(b / "ffprobe", "probe v1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d, outside;
        test::write_fake_ffmpeg(d / "ffmpeg", test::kGplListing);
        test::write_file(d / "ffprobe", "gpl probe");
        test::write_file(d / "ThirdParty" / "VERSION.txt", "mode=gpl\n");
        const fs::path b = d / "ThirdParty" / "lgpl-build";
        test::write_fake_ffmpeg(b / "ffmpeg", test::kLgplListing);
        test::write_file(b / "VERSION.txt", "mode=lgpl\n");
        // Runs before the snapshot below, so the damage itself is part of the expected state.
        c.spoil(b, outside.path());
        const std::string gpl_ffmpeg = test::read_file(d / "ffmpeg");
        std::set<std::string> before;
        // Records paths only, through the whole tree including the backup; it reveals files added
        // or lost. Changed content is caught by the separate reads of ffmpeg, ffprobe and
        // VERSION.txt.
        for (const auto& e : fs::recursive_directory_iterator(d.path())) before.insert(e.path().string());
        HostScope h("Linux", d.str());
        CoutCapture out;
        EXPECT_FALSE(restore_lgpl_build(d.str())) << out.text();
        EXPECT_EQ(test::read_file(d / "ffmpeg"), gpl_ffmpeg);
        EXPECT_EQ(test::read_file(d / "ffprobe"), "gpl probe");
        EXPECT_EQ(test::read_file(d / "ThirdParty" / "VERSION.txt"), "mode=gpl\n");
        std::set<std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(d.path())) after.insert(e.path().string());
        EXPECT_EQ(after, before);
    }
}

}  // namespace
}  // namespace qvr
