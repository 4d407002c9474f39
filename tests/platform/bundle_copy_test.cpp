/*
 * Exercises the copy of a shipped FFmpeg folder into Application Support, on a macOS host whose
 * home lies in a temporary tree. The fixture writes the shipped folder and installs a fake process
 * runner that answers with otool_out_ and records its latest call. Tests then run sync(), change a
 * file, a time or the otool text, and sync again, reading the flags in the log line to see what
 * led to a copy. The runner and the host are shared by the whole process, so TearDown has to put
 * both back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/utils.h"
#include "platform_fixture.h"

namespace fs = std::filesystem;
using qvr::HostInfo;
using qvr::test::read_file;
using qvr::test::write_file;

namespace {

class BundleCopyTest : public qvr::test::HostFixture {
protected:
    // The base SetUp saves the current host, so it has to run before set_host(); otherwise
    // TearDown would restore the macOS host.
    void SetUp() override {
        HostFixture::SetUp();
        qvr::set_host(mac_host());
        src_ = tmp_.path() / "shipped";
        write_file(src_ / "ffmpeg", "ffmpeg-v1");
        write_file(src_ / "ffprobe", "ffprobe-v1");
        write_file(src_ / "libavcodec.61.dylib", "lib");
        write_file(src_ / ".hidden.dylib", "hidden");
        write_file(src_ / "README", "not copied");
        write_file(src_ / "ThirdParty" / "VERSION.txt", "mode=lgpl\nversion=7.1\n");
        write_file(src_ / "ThirdParty" / "licenses" / "LICENSE.txt", "LGPL");
        calls_ = 0;
        // The runner reads otool_out_ when it is called, so a test can change the text after SetUp
        // and the next sync sees it.
        qvr::utils::set_tool_runner([this](const std::vector<std::string>& argv, double timeout) {
            ++calls_;
            last_argv_ = argv;
            last_timeout_ = timeout;
            qvr::utils::ToolRunResult r;
            r.returncode = 0;
            r.out = otool_out_;
            return r;
        });
    }
    // The installed runner holds a pointer to this fixture, so it is removed before the fixture is
    // destroyed.
    void TearDown() override {
        qvr::utils::set_tool_runner({});
        HostFixture::TearDown();
    }
    // Captures one call at a time, so out holds the lines of this sync alone. gtest allows one
    // stdout capture at a time, so this must not be called inside another one.
    std::string sync(std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        std::string r = qvr::utils::_sync_bundle_to_app_support(src_);
        std::string o = testing::internal::GetCapturedStdout();
        if (out) *out = o;
        return r;
    }

    fs::path src_;
    int calls_ = 0;
    std::vector<std::string> last_argv_;
    double last_timeout_ = 0;
    std::string otool_out_ = "\t/usr/lib/libSystem.B.dylib\n";
};

TEST_F(BundleCopyTest, FirstCopyBringsExecutablesLibrariesAndThirdParty) {
    std::string out;
    EXPECT_EQ(sync(&out), app_support().string());
    // With no target yet, the version text exists on one side and counts as changed, while newer
    // and hardcoded_paths stay False.
    EXPECT_TRUE(has_line(out, "[LOGGING] Copying FFmpeg from bundle to Application Support (version_changed=True, "
                              "missing=True, newer=False, hardcoded_paths=False)"))
        << out;
    const fs::path t = app_support();
    EXPECT_EQ(read_file(t / "ffmpeg"), "ffmpeg-v1");
    EXPECT_EQ(read_file(t / "ffprobe"), "ffprobe-v1");
    EXPECT_EQ(read_file(t / "libavcodec.61.dylib"), "lib");
    // The .dylib ending is not enough: a name that starts with a dot is left out.
    EXPECT_FALSE(fs::exists(t / ".hidden.dylib"));
    EXPECT_FALSE(fs::exists(t / "README"));
    EXPECT_EQ(read_file(t / "ThirdParty" / "licenses" / "LICENSE.txt"), "LGPL");
    EXPECT_TRUE(fs::is_directory(t / "logs"));
    // perms::mask also keeps the setuid, setgid and sticky bits, so the mode must be exactly 0755,
    // for the library as well as the program.
    EXPECT_EQ(fs::status(t / "ffmpeg").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::status(t / "libavcodec.61.dylib").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
    // The copy takes over the source's time; a later sync then sees equal times and reports
    // newer=False.
    EXPECT_EQ(fs::last_write_time(t / "ffmpeg"), fs::last_write_time(src_ / "ffmpeg"));
}

TEST_F(BundleCopyTest, UpToDateTargetIsLeftAlone) {
    sync();
    write_file(app_support() / "ffmpeg", "local");  // newer time, same version text
    std::string out;
    sync(&out);
    EXPECT_EQ(out, "[LOGGING] FFmpeg in Application Support is up-to-date, skipping copy\n");
    EXPECT_EQ(read_file(app_support() / "ffmpeg"), "local");
    // The first sync finds no target to inspect, so the one recorded call belongs to the second.
    // It inspects the installed ffprobe, not the shipped one.
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(last_argv_, (std::vector<std::string>{"otool", "-L", (app_support() / "ffprobe").string()}));
    EXPECT_EQ(last_timeout_, 5.0);
}

// Every case starts from a fresh copy and makes one change, so exactly one flag turns True.
TEST_F(BundleCopyTest, EachReasonTriggersACopy) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* flags;
    };
    const Case cases[] = {
        {"version", [this] { write_file(src_ / "ThirdParty" / "VERSION.txt", "mode=lgpl\nversion=7.2\n"); },
         "version_changed=True, missing=False, newer=False, hardcoded_paths=False"},
        {"ffprobe missing", [this] { fs::remove(app_support() / "ffprobe"); },
         "version_changed=False, missing=True, newer=False, hardcoded_paths=False"},
        {"source newer",
         [this] {
             // The first sync leaves both times equal, so an added hour makes the source clearly
             // newer.
             fs::last_write_time(src_ / "ffmpeg", fs::last_write_time(app_support() / "ffmpeg") + std::chrono::hours(1));
         },
         "version_changed=False, missing=False, newer=True, hardcoded_paths=False"},
        {"hardcoded", [this] { otool_out_ = "\t/Users/runner/work/ffmpeg/lib/libavutil.dylib\n"; },
         "version_changed=False, missing=False, newer=False, hardcoded_paths=True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one source and one target, so both are reset here. The hour added by the
        // "source newer" case stays in the source, but the fresh copy takes that time over and the
        // next case starts with newer=False again.
        fs::remove_all(app_support());
        write_file(src_ / "ThirdParty" / "VERSION.txt", "mode=lgpl\nversion=7.1\n");
        otool_out_ = "";
        sync();
        // The change comes between the two syncs, so the second one has to notice it. The
        // "hardcoded" case touches no file, just the text the runner returns.
        c.change();
        std::string out;
        sync(&out);
        EXPECT_TRUE(has_line(out, std::string("[LOGGING] Copying FFmpeg from bundle to Application Support (") + c.flags + ")"))
            << out;
    }
}

TEST_F(BundleCopyTest, NoVersionOnEitherSideCountsAsSameAndMissingOtoolIsReported) {
    // With VERSION.txt absent on both sides the versions count as equal, so the missing programs
    // alone cause the first copy.
    fs::remove_all(src_ / "ThirdParty");
    qvr::utils::set_tool_runner({});  // nothing can run otool
    std::string out;
    sync(&out);
    EXPECT_TRUE(has_line(out, "[LOGGING] Copying FFmpeg from bundle to Application Support (version_changed=False, "
                              "missing=True, newer=False, hardcoded_paths=False)"));
    // Now the programs are in place and the otool check is reached. Its failure is logged and does
    // not count as a hardcoded path, so no copy follows.
    sync(&out);
    EXPECT_TRUE(has_line(out, "[LOGGING] Could not check for hardcoded paths: no process runner installed")) << out;
    EXPECT_TRUE(has_line(out, "[LOGGING] FFmpeg in Application Support is up-to-date, skipping copy"));
    EXPECT_FALSE(fs::exists(app_support() / "ThirdParty"));
}

TEST_F(BundleCopyTest, HelpersReadCopyAndFindTheBundle) {
    EXPECT_FALSE(qvr::utils::_read_text(tmp_.path() / "none.txt"));
    EXPECT_EQ(*qvr::utils::_read_text(src_ / "ffmpeg"), "ffmpeg-v1");
    EXPECT_FALSE(qvr::utils::_copy_if_exists(tmp_.path() / "none", tmp_.path() / "x" / "y"));
    // The folders x and y are not set up by the test, so the copy has to create the parents of its
    // target.
    EXPECT_TRUE(qvr::utils::_copy_if_exists(src_ / "ffmpeg", tmp_.path() / "x" / "y" / "ffmpeg"));
    EXPECT_EQ(read_file(tmp_.path() / "x" / "y" / "ffmpeg"), "ffmpeg-v1");

    // Started through a link outside the bundle: the bundle is still found.
    HostInfo h = qvr::host();
    const fs::path link = tmp_.path() / "bin-link";
    fs::create_symlink(mac_macos_dir() / "QVREncoder", link);
    h.argv0 = link.string();
    qvr::set_host(h);
    const auto root = qvr::utils::_get_app_bundle_root();
    ASSERT_TRUE(root);
    // The root comes back with links resolved, so the expected text starts from the canonical
    // temporary path; on macOS the temporary folder itself is often reached through a link.
    EXPECT_EQ(*root, (fs::canonical(tmp_.path()) / "Apps" / "QVREncoder.app").string());
    EXPECT_FALSE(qvr::utils::_running_from_applications());

    // The paths stay as they were; the system name alone turns both answers negative.
    h.system = "Linux";
    qvr::set_host(h);
    EXPECT_FALSE(qvr::utils::_get_app_bundle_root());
    EXPECT_FALSE(qvr::utils::_running_from_applications());
}

TEST_F(BundleCopyTest, ApplicationsFolderIsATextPrefix) {
    struct Case {
        std::string argv0;
        bool from_apps;
    };
    // Has to be the same text as the home that mac_host() sets, because the user's own
    // Applications folder is matched against it.
    const std::string home = (tmp_.path() / "home").string();
    const Case cases[] = {
        {"/Applications/QVREncoder.app/Contents/MacOS/QVREncoder", true},
        {"/ApplicationsOld/QVREncoder.app/Contents/MacOS/QVREncoder", true},
        {home + "/Applications/QVREncoder.app/Contents/MacOS/QVREncoder", true},
        {home + "/Desktop/QVREncoder.app/Contents/MacOS/QVREncoder", false},
        {"/opt/QVREncoder/QVREncoder", false},
    };
    // The paths are compared as text and need not exist. "/ApplicationsOld/..." begins with
    // "/Applications", so it counts too.
    for (const auto& c : cases) {
        HostInfo h = qvr::host();
        h.argv0 = c.argv0;
        qvr::set_host(h);
        EXPECT_EQ(qvr::utils::_running_from_applications(), c.from_apps) << c.argv0;
    }
}

}  // namespace
