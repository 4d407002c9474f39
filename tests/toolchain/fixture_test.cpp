// The shared FFmpeg-directory and clip fixtures behave as other suites rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::test {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(p->read_stdout_line(), "ENC");
    EXPECT_EQ(p->wait(5.0), 3);
    auto q = start(dir, {"-i", "a file.mov", ""});
    EXPECT_EQ(q->read_stdout_line(), "frame=1");
    EXPECT_EQ(q->read_stdout_line(), "progress=end");
    EXPECT_EQ(q->read_stderr_line(), "oops");
    EXPECT_EQ(q->wait(5.0), 3);
    EXPECT_EQ(dir.calls(), (std::vector<std::vector<std::string>>{{"-hide_banner", "-encoders"}, {"-i", "a file.mov", ""}}));
}

TEST(Fixture, HangingFakeThatIgnoresTermNeedsAKill) {
    FfmpegDir dir;
    FakeTool t;
    t.hang = true;
    t.ignore_term = true;
    dir.fake_ffmpeg(t);
    auto p = start(dir, {"-i", "x"});
    std::this_thread::sleep_for(150ms);
    p->terminate();
    EXPECT_THROW(p->wait(0.3), TimeoutExpired);
    p->kill();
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
            EXPECT_EQ(s["r_frame_rate"], "30000/1001");
        }
        if (s["codec_type"] == "audio") {
            ++audio;
            EXPECT_EQ(s["sample_rate"], "48000");
        }
    }
    EXPECT_EQ(video, 1);
    EXPECT_EQ(audio, 1);
    EXPECT_EQ(portrait_clip(true), portrait_clip(true));  // cached
    EXPECT_FALSE(ffmpegUtils::_has_audio(landscape_clip(false).string()));
}

}  // namespace
}  // namespace qvr::test
