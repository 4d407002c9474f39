// The shared FFmpeg-directory and clip fixtures behave as other suites rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/small_disk.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::test {
namespace {

using namespace std::chrono_literals;

// Starts the directory's ffmpeg by its full path. Standard input is null, so the tool cannot wait
// for typing, and both outputs are pipes that the tests read line by line.
std::shared_ptr<Process> start(const FfmpegDir& dir, const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {(dir.path() / "ffmpeg").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    return Process::spawn(o);
}

TEST(Fixture, FakeToolAnswersLogsAndExits) {
    FfmpegDir dir;
    FakeTool t;
    t.encoders = "ENC\n";
    t.stdout_text = "frame=1\nprogress=end\n";
    t.stderr_text = "oops\n";
    t.exit_code = 3;
    dir.fake_ffmpeg(t);
    auto p = start(dir, {"-hide_banner", "-encoders"});
    // The encoder query gets the encoders text instead of stdout_text, but still ends with the
    // configured exit code.
    EXPECT_EQ(p->read_stdout_line(), "ENC");
    EXPECT_EQ(p->wait(5.0), 3);
    auto q = start(dir, {"-i", "a file.mov", ""});
    EXPECT_EQ(q->read_stdout_line(), "frame=1");
    EXPECT_EQ(q->read_stdout_line(), "progress=end");
    EXPECT_EQ(q->read_stderr_line(), "oops");
    EXPECT_EQ(q->wait(5.0), 3);
    // The log keeps argument boundaries: the name with a space stays one entry, and the empty last
    // argument is not lost.
    EXPECT_EQ(dir.calls(), (std::vector<std::vector<std::string>>{{"-hide_banner", "-encoders"}, {"-i", "a file.mov", ""}}));
}

TEST(Fixture, HangingFakeThatIgnoresTermNeedsAKill) {
    FfmpegDir dir;
    FakeTool t;
    t.hang = true;
    t.ignore_term = true;
    dir.fake_ffmpeg(t);
    auto p = start(dir, {"-i", "x"});
    // Gives the fake time to start ignoring SIGTERM; a signal that came sooner could end it, and
    // the wait below would not time out.
    std::this_thread::sleep_for(150ms);
    p->terminate();
    EXPECT_THROW(p->wait(0.3), TimeoutExpired);
    p->kill();
    // A death by signal is reported as the negated signal number.
    EXPECT_EQ(p->wait(5.0), -SIGKILL);
}

TEST(Fixture, ScopeMakesTheDirectoryCurrentAndRestoresTheHost) {
    const HostInfo before = host();
    FfmpegDir dir;
    dir.link_real();
    {
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        EXPECT_EQ(ffmpegUtils::_ffmpeg_exe(), (dir.path() / "ffmpeg").string());
    }
    EXPECT_EQ(host().cwd, before.cwd);
    EXPECT_EQ(host().system, before.system);
    // The cached tool path must be dropped with the scope, or later lookups could return a path in
    // a directory that is about to be removed.
    EXPECT_EQ(ffmpegUtils::cmd_cache().ffmpeg, std::nullopt);
}

TEST(Fixture, ClipsHaveTheirShapeRateAndAudio) {
    FfmpegDir dir;
    dir.link_real();
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    const auto doc = ffmpegUtils::_patched_probe(portrait_clip(true).string());
    int video = 0, audio = 0;
    for (const auto& s : doc["streams"]) {
        if (s["codec_type"] == "video") {
            ++video;
            EXPECT_EQ(s["width"], 180);
            EXPECT_EQ(s["height"], 320);
            // The probe gives rates as text; this fraction is about 29.97 frames per second.
            EXPECT_EQ(s["r_frame_rate"], "30000/1001");
        }
        if (s["codec_type"] == "audio") {
            ++audio;
            EXPECT_EQ(s["sample_rate"], "48000");
        }
    }
    // The counts also catch a probe without streams, for which the checks in the loop would never
    // run.
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 1);
    EXPECT_EQ(portrait_clip(true), portrait_clip(true));  // cached
    EXPECT_FALSE(ffmpegUtils::_has_audio(landscape_clip(false).string()));
}

// Whether `folder` is a mount point of this process's view.
bool is_mount_point(const std::filesystem::path& folder) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field of a mountinfo line. The comparison is textual, so
        // the folder must be an absolute path spelled as the kernel lists it.
        words >> id >> parent >> device >> root >> point;
        if (point == folder.string()) return true;
    }
    return false;
}

// Waits until `folder` is no mount point, woken by each change of the mount table;
// false when it still is one after `limit`.
bool wait_until_unmounted(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
    // Opened before the first look at the table, so a change between that look and the poll still
    // wakes the poll.
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool gone = false;
    // The table is checked before the time left, so even a limit of zero gets one look.
    while (!(gone = !is_mount_point(folder))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // The kernel reports a changed mount table as POLLPRI. Each wait is capped at 200 ms, so
        // the table is looked at again even without a wake-up; if the open failed, poll ignores
        // the negative descriptor and the loop simply looks at those intervals.
        pollfd p{fd, POLLPRI, 0};
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        ::lseek(fd, 0, SEEK_SET);
    }
    if (fd >= 0) ::close(fd);
    return gone;
}

// Waits until `folder` is removed (its watch reports it gone); false when it is still
// there after `limit`.
bool wait_until_removed(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
    const int in = ::inotify_init1(IN_CLOEXEC);
    if (in < 0) return false;
    // ENOENT means the folder went before the watch was set, which counts as removed. After
    // another failure there is no watch, so the poll runs to its limit and the result is false.
    bool gone = ::inotify_add_watch(in, folder.c_str(), IN_DELETE_SELF) < 0 && errno == ENOENT;
    if (!gone) {
        pollfd p{in, POLLIN, 0};
        // The watch ends (IN_DELETE_SELF, IN_IGNORED) when the folder goes.
        gone = ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    ::close(in);
    std::error_code ec;
    // An event alone is not proof, since a watch can also end for other reasons, such as an
    // unmount; the folder must really be absent.
    return gone && !std::filesystem::exists(folder, ec);
}

// The process that the next test kills: it mounts a small disk, says where, and waits.
TEST(SmallDiskChild, Body) {
    // In an ordinary run the variable is unset and this body is skipped; otherwise it would pause
    // for good.
    if (!std::getenv("QVR_SMALL_DISK_CHILD")) GTEST_SKIP() << "helper for SmallDisk.ItsTmpfsGoesWhenTheTestProcessIsKilled";
    SmallDisk disk(1 << 20);
    if (!disk.mounted()) {
        std::cout << "NOT-MOUNTED " << disk.why_not() << std::endl;
        return;
    }
    // std::endl flushes, which matters because standard output is a pipe here: the parent would
    // otherwise wait for a line still held in the buffer.
    std::cout << "MOUNTED " << disk.path().string() << std::endl;
    // pause returns after a handled signal, hence the loop. The disk's destructor is never
    // reached, so the kill finds it mounted.
    for (;;) ::pause();
}

// A test process killed outright, as ctest does at a time limit, leaves no tmpfs behind.
TEST(SmallDisk, ItsTmpfsGoesWhenTheTestProcessIsKilled) {
    char exe[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    ProcessOptions o;
    // Runs this same test binary again, limited to the helper test.
    o.argv = {std::string(exe, static_cast<std::size_t>(n)), "--gtest_filter=SmallDiskChild.Body"};
    o.env_changes["QVR_SMALL_DISK_CHILD"] = std::string("1");
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Null;
    auto child = Process::spawn(o);
    std::string said;
    std::filesystem::path folder;
    // The test framework prints lines of its own first; they are collected for the failure
    // message. The loop also ends when the child closes its output, leaving the folder empty.
    while (const auto line = child->read_stdout_line()) {
        if (line->rfind("NOT-MOUNTED ", 0) == 0) {
            child->kill();
            child->wait(10.0);
            // Skips the 12 characters of the marker, leaving the reason; the MOUNTED marker below
            // has 8.
            GTEST_SKIP() << line->substr(12);
        }
        if (line->rfind("MOUNTED ", 0) == 0) {
            folder = line->substr(8);
            break;
        }
        said += *line + "\n";
    }
    ASSERT_FALSE(folder.empty()) << said;
    EXPECT_TRUE(is_mount_point(folder)) << folder;
    child->kill();
    child->wait(10.0);
    // SIGKILL runs no destructors in the child, so the clean-up may finish after the child is
    // reaped; both checks therefore wait, up to a limit.
    EXPECT_TRUE(wait_until_unmounted(folder, std::chrono::seconds(10))) << folder << " is still mounted";
    EXPECT_TRUE(wait_until_removed(folder, std::chrono::seconds(10))) << folder << " is still there";
}

// The normal end unmounts it as well, and the folder goes with its object.
TEST(SmallDisk, ItsTmpfsGoesWithTheObject) {
    // Declared outside the block so that the path outlives the disk.
    std::filesystem::path folder;
    {
        SmallDisk disk(1 << 20);
        if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
        folder = disk.path();
        EXPECT_TRUE(is_mount_point(folder));
    }
    // Checked without waiting: here the unmount and the removal must be complete when the
    // destructor returns.
    EXPECT_FALSE(is_mount_point(folder));
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(folder, ec)) << folder;
}

}  // namespace
}  // namespace qvr::test
