// Installs that cannot reach outside their folder and never leave the user without a
// working FFmpeg: link chains, damaged members, folders where executables go, a full
// disk, archives that unpack to far more than a build, and the later steps (permissions,
// license files, restore, removal) on installations holding links that lead out.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "prov_test_util.h"
#include "provisioning/archive.h"
#include "provisioning/download.h"
#include "provisioning/executables.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/license_files.h"
#include "provisioning/removal.h"
#include "support/archive_builder.h"

namespace fs = std::filesystem;

namespace qvr {
namespace {

using ffmpegdl::download_and_extract;
using test::ArchiveEntry;
using test::ArchiveFormat;
using test::ClientScope;
using test::CoutCapture;
using test::FakeHttpClient;
using test::TempDir;

const std::string kTag = "[download_and_extract] ";
const std::string kBad = kTag + "Extraction failed: Bad archive file. ";

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string suffix_of(ArchiveFormat f) {
    return f == ArchiveFormat::Zip ? ".zip" : f == ArchiveFormat::TarXz ? ".tar.xz" : ".tar.gz";
}

// Serves archives from an in-process client and keeps the temporary files in a folder
// of the test's own.
class ConfinedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_ / "tmp");
        target_ = root_ / "install";
        fs::create_directories(target_);
        test::write_file(target_ / "ffmpeg", "installed ffmpeg");
        test::write_file(target_ / "ffprobe", "installed ffprobe");
        fs::permissions(target_ / "ffmpeg", fs::perms(0755));
    }
    bool install(const std::string& body, const std::string& suffix, CoutCapture& out) {
        const std::string url = "https://builds.invalid/build" + suffix;
        client_->streams[url] = {std::to_string(body.size()), {body}};
        testing::internal::CaptureStderr();
        const bool ok = download_and_extract(url, target_.string());
        testing::internal::GetCapturedStderr();
        (void)out;
        return ok;
    }
    bool install(ArchiveFormat f, const std::vector<ArchiveEntry>& entries, CoutCapture& out) {
        return install(test::archive_bytes(f, entries), suffix_of(f), out);
    }
    // The installed build is exactly as before and nothing was left beside it.
    void expect_untouched(const std::vector<std::string>& also_in_root = {}) {
        EXPECT_EQ(test::read_file(target_ / "ffmpeg"), "installed ffmpeg");
        EXPECT_EQ(test::read_file(target_ / "ffprobe"), "installed ffprobe");
        EXPECT_EQ(entries_of(target_), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
        std::vector<std::string> root = {"install", "install/ffmpeg", "install/ffprobe"};
        root.insert(root.end(), also_in_root.begin(), also_in_root.end());
        std::sort(root.begin(), root.end());
        EXPECT_EQ(entries_of(root_), root) << "a staging folder or a member was left outside the target";
        EXPECT_TRUE(entries_of(tmp_ / "tmp").empty());
    }

    TempDir tmp_;
    fs::path root_ = tmp_ / "root";
    test::TmpdirScope tmpdir_{(tmp_ / "tmp").string()};
    std::shared_ptr<FakeHttpClient> client_ = std::make_shared<FakeHttpClient>();
    ClientScope scope_{client_};
    fs::path target_;
};

// Each link looks harmless when it is written; together they lead out of the folder.
TEST_F(ConfinedInstall, LinkChainsLeavingTheArchiveAreBadArchives) {
    struct Case {
        const char* name;
        ArchiveFormat format;
        std::vector<ArchiveEntry> entries;
    };
    std::vector<ArchiveEntry> six = {ArchiveEntry::symlink("ffmpeg", "l6/bin/sh")};
    for (int i = 6; i >= 2; --i) {
        six.push_back(ArchiveEntry::symlink("l" + std::to_string(i), "l" + std::to_string(i - 1) + "/.."));
    }
    six.push_back(ArchiveEntry::symlink("l1", "."));
    const std::vector<Case> cases = {
        {"four_links", ArchiveFormat::TarGz,
         {ArchiveEntry::symlink("ThirdParty", "l2/victim"), ArchiveEntry::symlink("ffmpeg", "l2/outside-file"),
          ArchiveEntry::symlink("l2", "l1/.."), ArchiveEntry::symlink("l1", ".")}},
        {"four_links_zip", ArchiveFormat::Zip,
         {ArchiveEntry::symlink("ffmpeg", "l2/outside-file"), ArchiveEntry::symlink("l2", "l1/.."),
          ArchiveEntry::symlink("l1", ".")}},
        {"six_links_to_a_shell", ArchiveFormat::TarXz, six},
        {"inside_a_build_folder", ArchiveFormat::TarGz,
         {ArchiveEntry::symlink("ffmpeg-7/bin/ffmpeg", "../up/outside-file"),
          ArchiveEntry::symlink("ffmpeg-7/up", "../../..")}},
        {"loop", ArchiveFormat::TarGz, {ArchiveEntry::symlink("ffmpeg", "a"), ArchiveEntry::symlink("a", "ffmpeg")}},
    };
    test::write_file(root_ / "outside-file", "not ours");
    fs::permissions(root_ / "outside-file", fs::perms(0644));
    fs::create_directories(root_ / "victim");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoutCapture out;
        const bool ok = install(c.format, c.entries, out);
        // The steps after a download: permissions and license files in the same folder.
        ffmpegdl::fix_ffmpeg_executables_permissions(target_.string());
        ffmpegdl::write_license_files(FFmpegMode::GPL, target_.string());
        EXPECT_FALSE(ok) << out.text();
        const auto lines = out.lines();
        bool refused = false;
        for (const auto& l : lines) refused = refused || l.rfind(kBad, 0) == 0;
        EXPECT_TRUE(refused) << out.text();
        EXPECT_EQ(test::mode_bits(root_ / "outside-file"), 0644);
        EXPECT_TRUE(fs::is_empty(root_ / "victim"));
        EXPECT_FALSE(fs::is_symlink(target_ / "ffmpeg"));
        EXPECT_EQ(test::read_file(target_ / "ffmpeg"), "installed ffmpeg");
        fs::remove_all(target_ / "ThirdParty");
    }
    EXPECT_EQ(entries_of(root_),
              (std::vector<std::string>{"install", "install/ffmpeg", "install/ffprobe", "outside-file", "victim"}));
}

// Links that resolve through other links inside the archive are kept.
TEST_F(ConfinedInstall, LinksResolvingInsideThroughOtherLinksAreKept) {
    CoutCapture out;
    ASSERT_TRUE(install(ArchiveFormat::TarGz,
                        {ArchiveEntry::file("share/real/ffmpeg-doc.txt", "doc"), ArchiveEntry::symlink("share/cur", "real"),
                         ArchiveEntry::symlink("doc", "share/cur/ffmpeg-doc.txt"), ArchiveEntry::symlink("l1", "."),
                         ArchiveEntry::symlink("again", "l1/l1/doc")},
                        out))
        << out.text();
    EXPECT_EQ(test::read_file(target_ / "again"), "doc");
    EXPECT_EQ(test::read_file(target_ / "ffmpeg"), "installed ffmpeg");
}

// A zip whose second member is damaged: its data is only read after the first member
// would have replaced the installed ffmpeg.
TEST_F(ConfinedInstall, DamagedSecondZipMemberChangesNothing) {
    std::string noise(20000, '\0');
    unsigned state = 4242;
    for (auto& ch : noise) {
        state = state * 1103515245u + 12345u;
        ch = static_cast<char>(state >> 24);
    }
    std::string bytes = test::archive_bytes(
        ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", "new ffmpeg", 0755), ArchiveEntry::file("ffprobe", noise)});
    // Random data is stored as it is; flip one byte in the middle of the second member.
    const size_t at = bytes.find(noise.substr(10000, 32));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 16] = static_cast<char>(bytes[at + 16] ^ 0x5a);

    CoutCapture out;
    EXPECT_FALSE(install(bytes, ".zip", out));
    EXPECT_EQ(out.lines().back().rfind(kBad, 0), 0u) << out.text();
    EXPECT_FALSE(out.has_line(kTag + "Extraction completed successfully."));
    expect_untouched();
}

// A folder where bin/ should hold an executable fails the lifting; the installed
// executables stay.
TEST_F(ConfinedInstall, FolderNamedLikeAnExecutableKeepsTheInstalledOne) {
    for (ArchiveFormat f : {ArchiveFormat::TarXz, ArchiveFormat::Zip}) {
        CoutCapture out;
        EXPECT_FALSE(install(f,
                             {ArchiveEntry::file("FFmpeg-7.1/bin/ffprobe", "new ffprobe", 0755),
                              ArchiveEntry::file("FFmpeg-7.1/bin/ffmpeg/readme", "a folder")},
                             out));
        const auto lines = out.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(kTag + "Error during download/extract: [Errno 21] Is a directory: '", 0), 0u)
            << out.text();
        expect_untouched();
    }
}

// The commit moves the new entries in one rename each: when a later one fails, the
// earlier ones are undone, so the target keeps its old files and gains none.
TEST_F(ConfinedInstall, ALaterRenameOfTheCommitFailingUndoesTheEarlierOnes) {
    struct RenameScope {
        explicit RenameScope(ffmpegdl::InstallRename r) { ffmpegdl::set_install_rename(std::move(r)); }
        ~RenameScope() { ffmpegdl::set_install_rename({}); }
    };
    const std::string last = (target_ / "ffprobe").string();
    int placed = 0;
    RenameScope failing([&](const char* from, const char* to) {
        // The placing of ffprobe, after ffmpeg and ffplay are in place, fails.
        if (std::string(to) == last && std::string(from).find("/old/") == std::string::npos) {
            errno = EIO;
            return -1;
        }
        const int r = ::rename(from, to);
        if (r == 0 && fs::path(to).parent_path() == target_) ++placed;
        return r;
    });
    CoutCapture out;
    EXPECT_FALSE(install(ArchiveFormat::TarXz,
                         {ArchiveEntry::file("FFmpeg-7.1/bin/ffmpeg", "new ffmpeg", 0755),
                          ArchiveEntry::file("FFmpeg-7.1/bin/ffplay", "new ffplay", 0755),
                          ArchiveEntry::file("FFmpeg-7.1/bin/ffprobe", "new ffprobe", 0755)},
                         out));
    EXPECT_GE(placed, 2) << "the failing rename was not a later one";
    const auto lines = out.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("[Errno 5] Input/output error"), std::string::npos) << out.text();
    expect_untouched();
}

// Archives that unpack to far more than any build does are refused before the target
// changes: a few kilobytes unfolding into tens of megabytes, and too many entries.
TEST_F(ConfinedInstall, ArchivesUnpackingToFarMoreThanABuildAreRefused) {
    static_assert(ffmpegdl::kMaxUnpackedBytes >= (2ull << 30), "room for builds under 1 GB");
    EXPECT_GE(ffmpegdl::unpacked_byte_limit(100ull << 20), 1ull << 30);  // a 100 MB archive of a real build
    EXPECT_EQ(ffmpegdl::unpacked_byte_limit(46 * 1024), ffmpegdl::kExpansionAllowance);

    const std::string bomb = test::archive_bytes(
        ArchiveFormat::TarXz, {ArchiveEntry::file("ffmpeg-bomb/bin/ffmpeg", std::string(40u << 20, '\0'))});
    ASSERT_LT(bomb.size(), 64u * 1024);
    {
        CoutCapture out;
        EXPECT_FALSE(install(bomb, ".tar.xz", out));
        EXPECT_EQ(out.lines().back(), kBad + "the archive unpacks to more than " +
                                          std::to_string(ffmpegdl::kExpansionAllowance) + " bytes")
            << out.text();
        expect_untouched();
    }
    std::vector<ArchiveEntry> many;
    for (std::uint64_t i = 0; i <= ffmpegdl::kMaxArchiveEntries; ++i) {
        many.push_back(ArchiveEntry::file("doc/" + std::to_string(i), ""));
    }
    {
        CoutCapture out;
        EXPECT_FALSE(install(ArchiveFormat::TarGz, many, out));
        EXPECT_EQ(out.lines().back(),
                  kBad + "the archive holds more than " + std::to_string(ffmpegdl::kMaxArchiveEntries) + " entries")
            << out.text();
        expect_untouched();
    }
}

// A small file system of its own, mounted for the test where the machine allows it.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path dir_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(ConfinedInstall, FullDiskKeepsTheInstalledBuildAndNamesTheCause) {
    SmallFileSystem small(tmp_ / "small");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a 2 MB tmpfs here (" << small.error() << ")";
    root_ = tmp_ / "small";
    target_ = root_ / "install";
    fs::create_directories(target_);
    test::write_file(target_ / "ffmpeg", std::string(200u << 10, 'o'));
    test::write_file(target_ / "ffprobe", "installed ffprobe");

    // Fits beside the installed build, but not a second time: a lifting that copies
    // would run out of space with the installed ffmpeg already gone.
    const std::string fits(1100u << 10, 'n');
    {
        CoutCapture out;
        EXPECT_TRUE(install(ArchiveFormat::TarXz, {ArchiveEntry::file("ffmpeg-8.0/bin/ffmpeg", fits, 0755)}, out))
            << out.text();
        EXPECT_EQ(test::read_file(target_ / "ffmpeg"), fits);
        EXPECT_EQ(entries_of(root_), (std::vector<std::string>{"install", "install/ffmpeg", "install/ffprobe"}));
    }
    // Larger than the whole disk: refused with its cause, the installed build intact.
    test::write_file(target_ / "ffmpeg", "installed ffmpeg");
    {
        CoutCapture out;
        EXPECT_FALSE(install(ArchiveFormat::TarXz,
                             {ArchiveEntry::file("ffmpeg-8.0/bin/ffmpeg", std::string(3u << 20, 'n'), 0755)}, out));
        const auto lines = out.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(kTag + "Error during download/extract: [Errno 28] No space left on device: '", 0),
                  0u)
            << out.text();
        expect_untouched();
    }
}

TEST(DownloadToAFullDisk, TemporaryFileNamesTheCause) {
    TempDir tmp;
    SmallFileSystem small(tmp / "small");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a 2 MB tmpfs here (" << small.error() << ")";
    test::TmpdirScope tmpdir((tmp / "small").string());
    std::string noise(3u << 20, '\0');
    unsigned state = 7;
    for (auto& ch : noise) {
        state = state * 1103515245u + 12345u;
        ch = static_cast<char>(state >> 24);
    }
    auto client = std::make_shared<FakeHttpClient>();
    client->streams["https://builds.invalid/big.zip"] = {std::to_string(noise.size()), {noise}};
    ClientScope scope(client);
    CoutCapture out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(download_and_extract("https://builds.invalid/big.zip", (tmp / "install").string()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.lines().back().rfind(kTag + "Error during download/extract: [Errno 28] No space left on device: '", 0),
              0u)
        << out.text();
    EXPECT_TRUE(entries_of(tmp / "small").empty()) << "temporary file left behind";
}

// The steps that run after an install act only on the regular files of the folder:
// links standing there (left by an older install, or made by hand) are never followed
// out of it, and no mode change reaches a link's target.
class LaterSteps : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(target_);
        fs::create_directories(outside_ / "victim");
        test::write_file(outside_ / "victim-file", "not ours");
        fs::permissions(outside_ / "victim-file", fs::perms(0644));
    }
    void expect_outside_untouched() {
        EXPECT_EQ(test::mode_bits(outside_ / "victim-file"), 0644);
        EXPECT_EQ(test::read_file(outside_ / "victim-file"), "not ours");
    }
    TempDir tmp_;
    fs::path target_ = tmp_ / "install";
    fs::path outside_ = tmp_ / "outside";
    test::HostScope host_{"Linux", target_.string()};
    ClientScope client_{std::make_shared<FakeHttpClient>()};  // license texts fall back, no network
};

TEST_F(LaterSteps, PermissionFixLeavesALinksTargetAlone) {
    fs::create_symlink(outside_ / "victim-file", target_ / "ffmpeg");
    test::write_file(target_ / "ffprobe", "probe");
    fs::permissions(target_ / "ffprobe", fs::perms(0644));
    CoutCapture out;
    ffmpegdl::fix_ffmpeg_executables_permissions(target_.string());
    expect_outside_untouched();
    EXPECT_EQ(test::mode_bits(target_ / "ffprobe"), 0755);
    const std::string ffmpeg = (target_ / "ffmpeg").string();
    EXPECT_EQ(out.lines().front().rfind("Error: Could not make '" + ffmpeg + "' executable. ", 0), 0u) << out.text();
}

TEST_F(LaterSteps, LicenseFilesReplaceLinksInsteadOfWritingThroughThem) {
    fs::create_directory_symlink(outside_ / "victim", target_ / "ThirdParty");
    CoutCapture out;
    ffmpegdl::write_license_files(FFmpegMode::GPL, target_.string());
    EXPECT_TRUE(fs::is_empty(outside_ / "victim"));
    EXPECT_FALSE(fs::is_symlink(target_ / "ThirdParty"));
    EXPECT_EQ(test::read_file(target_ / "ThirdParty" / "VERSION.txt").substr(0, 9), "mode=gpl\n");

    fs::remove(target_ / "ThirdParty" / "LICENSE.txt");
    fs::create_symlink(outside_ / "victim-file", target_ / "ThirdParty" / "LICENSE.txt");
    ffmpegdl::write_license_files(FFmpegMode::GPL, target_.string());
    expect_outside_untouched();
    EXPECT_FALSE(fs::is_symlink(target_ / "ThirdParty" / "LICENSE.txt"));
}

TEST_F(LaterSteps, RestoreNeitherChangesNorReplacesALinksTarget) {
    const fs::path backup = target_ / "ThirdParty" / "lgpl-build";
    test::write_file(backup / "ffmpeg",
                     "#!/bin/sh\necho ' V....D libkvazaar           libkvazaar H.265 / HEVC (codec hevc)'\n");
    test::write_file(backup / "VERSION.txt", "mode=lgpl\n");
    fs::create_symlink(outside_ / "victim-file", target_ / "ffmpeg");
    CoutCapture out;
    EXPECT_TRUE(ffmpegdl::restore_lgpl_build(target_.string())) << out.text();
    expect_outside_untouched();
    EXPECT_FALSE(fs::is_symlink(target_ / "ffmpeg"));
    EXPECT_EQ(test::mode_bits(target_ / "ffmpeg"), 0755);
}

TEST_F(LaterSteps, BackupWritesNothingThroughALinkedLicenseFolder) {
    test::write_fake_ffmpeg(target_ / "ffmpeg",
                            "Encoders:\n V....D libkvazaar           libkvazaar H.265 / HEVC (codec hevc)");
    fs::create_directory_symlink(outside_ / "victim", target_ / "ThirdParty");
    CoutCapture out;
    EXPECT_TRUE(ffmpegdl::backup_lgpl_build(target_.string())) << out.text();
    EXPECT_TRUE(fs::is_empty(outside_ / "victim"));
    EXPECT_FALSE(fs::is_symlink(target_ / "ThirdParty"));
    EXPECT_EQ(test::read_file(target_ / "ThirdParty" / "lgpl-build" / "ffmpeg"), test::read_file(target_ / "ffmpeg"));

    // An executable that is a link leading out is not read into the backup.
    fs::remove_all(target_ / "ThirdParty");
    test::write_fake_ffmpeg(outside_ / "ffmpeg-elsewhere",
                            "Encoders:\n V....D libkvazaar           libkvazaar H.265 / HEVC (codec hevc)");
    fs::remove(target_ / "ffmpeg");
    fs::create_symlink(outside_ / "ffmpeg-elsewhere", target_ / "ffmpeg");
    CoutCapture out2;
    EXPECT_FALSE(ffmpegdl::backup_lgpl_build(target_.string()));
    EXPECT_FALSE(fs::exists(target_ / "ThirdParty" / "lgpl-build" / "ffmpeg"));
    EXPECT_TRUE(out2.has_line("Error backing up LGPL build: '" + (target_ / "ffmpeg").string() +
                              "' is reached through a link that leads out of its folder"))
        << out2.text();
}

TEST_F(LaterSteps, BackupAndRestoreReachNothingThroughALinkLeadingOut) {
    // A backup folder reached through a link leading out is not one of this folder's.
    fs::create_directories(outside_ / "victim" / "lgpl-build");
    test::write_file(outside_ / "victim" / "lgpl-build" / "ffmpeg", "foreign");
    fs::create_directory_symlink(outside_ / "victim", target_ / "ThirdParty");
    CoutCapture out;
    EXPECT_FALSE(ffmpegdl::restore_lgpl_build(target_.string()));
    EXPECT_FALSE(fs::exists(target_ / "ffmpeg"));
    EXPECT_EQ(test::read_file(outside_ / "victim" / "lgpl-build" / "ffmpeg"), "foreign");
}

TEST_F(LaterSteps, RemovalRemovesALinkedLicenseFolderAsALink) {
    fs::create_directories(outside_ / "victim" / "lgpl-build");
    test::write_file(outside_ / "victim" / "VERSION.txt", "theirs");
    test::write_file(outside_ / "victim" / "lgpl-build" / "ffmpeg", "theirs");
    fs::create_directory_symlink(outside_ / "victim", target_ / "ThirdParty");
    CoutCapture out;
    EXPECT_TRUE(ffmpegdl::remove_ffmpeg_binaries(target_.string(), true));
    EXPECT_EQ(test::read_file(outside_ / "victim" / "VERSION.txt"), "theirs");
    EXPECT_EQ(test::read_file(outside_ / "victim" / "lgpl-build" / "ffmpeg"), "theirs");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "ThirdParty")));
    EXPECT_TRUE(out.has_line("Removed: " + (target_ / "ThirdParty").string())) << out.text();
}

}  // namespace
}  // namespace qvr
