// The built QVREncoder with an ffprobe that answers the stream query but fails the audio
// query: the file fails with the cause on its line, and the output an earlier run wrote
// stays byte for byte (never replaced by a silent encode).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cli/cli_test_support.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::names_in;
using qvr::test::TempDir;

// Three runs share one clip and one output folder: the first, with working tools, leaves a real
// output, and its bytes are the reference for the two failing runs after it. Each failing run must
// end with status 1 and leave the folder as the first run left it.
const std::string kModel = "QVR-16inch-Portrait-Flipped";

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CliFailedAudioProbe, TheFileFailsWithItsCauseAndTheEarlierOutputStaysByteForByte) {
    TempDir in("qvr-probe-in");
    qvr::test::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 0.5;
    const fs::path clip = qvr::test::make_clip(spec, in / "a.mp4");
    TempDir out("qvr-probe-out");
    FfmpegWorkDir real;
    const ProgramRun first =
        run_program({"--input", clip.string(), "--model", kModel, "--output", out.str()}, real.str());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path output = out / "a_QVR_encoded.mp4";
    const std::string earlier = qvr::test::read_file(output);
    // Two empty strings compare equal, so an empty first output would let the byte check below
    // pass without proving anything.
    ASSERT_FALSE(earlier.empty());

    struct Case {
        const char* name;
        std::string fail_sh;  // what the wrapper does instead of the audio query
        std::string cause;
    };
    // The first wrapper exits by itself, so its status and its stderr text both reach the cause;
    // the second kills its own shell ($$), which leaves a signal number and no message.
    const std::vector<Case> cases = {
        {"exit status 1", "echo 'a.mp4: Too many open files' >&2; exit 1",
         "ffprobe exited with status 1: a.mp4: Too many open files"},
        {"killed by a signal", "kill -9 $$", "ffprobe was killed by signal 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvr::test::FfmpegDir tools;
        tools.link_real_ffmpeg().ffprobe_failing_audio(c.fail_sh);
        const ProgramRun r =
            run_program({"--input", clip.string(), "--model", kModel, "--output", out.str()}, tools.str());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The queued name is that of the earlier output, so this run really targets the file that
        // must survive.
        EXPECT_TRUE(has_line(r.out, "Queued: a.mp4 -> a_QVR_encoded.mp4")) << r.out;
        EXPECT_TRUE(has_line(r.out, "[ffprobe] Error checking audio for a.mp4")) << r.out;
        EXPECT_TRUE(has_line(r.out, "[hw][a.mp4] No output written to " + output.string() +
                                        ": could not check the audio of a.mp4: " + c.cause))
            << r.out;
        EXPECT_TRUE(has_line(r.out, "  [X] Failed: a.mp4")) << r.out;
        EXPECT_TRUE(has_line(r.out, "Completed: 0/1")) << r.out;
        EXPECT_FALSE(has_text(r.out, "[ffmpeg-cmd] ")) << "an encode was started";
        // anullsrc is ffmpeg's source of silent audio.
        EXPECT_FALSE(has_text(r.out, "anullsrc")) << r.out;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both videos' bytes on a
        // mismatch.
        EXPECT_TRUE(qvr::test::read_file(output) == earlier) << "the earlier output changed";
        // The exact set also catches a leftover temporary file.
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"a_QVR_encoded.mp4"});
    }
}

}  // namespace
