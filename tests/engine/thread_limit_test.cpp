// The engine where its user may start no more threads or processes (RLIMIT_NPROC of 0,
// in a child process of its own): a reader thread's refusal is an error that names it,
// the planning probes and a file's two probes run on the calling thread instead, and
// nothing aborts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ffmpeg_engine.h"
#include "engine/task_planning.h"
#include "engine/thread_join.h"
#include "platform/thread_start.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/task_limit.h"

namespace qvr {
namespace {

const std::string kRefused = "Resource temporarily unavailable";

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The checks of the child: each failed one is told on standard error; the exit status
// is the number of failed ones.
int refused_tasks_are_errors(const std::string& clip) {
    int failed = 0;
    auto check = [&failed](bool ok, const std::string& what) {
        if (ok) return;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failed;
    };
    test::FfmpegDir dir;
    dir.link_real();
    // Open to the user the process becomes.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    test::FfmpegDirScope scope(dir.path());
    test::StdoutCapture quiet;
    // Looked up before the limit: the look-up itself starts no child.
    ffmpegUtils::_resolve_cmd("ffprobe");
    test::refuse_new_tasks();

    std::string named = "started";
    try {
        NamedThread::start_new("reader", [] {});
    } catch (const ThreadStartError& e) {
        named = e.what();
    } catch (const std::exception& e) {
        named = std::string("other error: ") + e.what();
    }
    check(named == "cannot start a thread: " + kRefused, "a reader thread: " + named);

    const std::vector<planning::ProbeOutcome> outcomes = planning::run_probes({clip, clip, clip});
    check(outcomes.size() == 3, "three planning outcomes");
    for (const auto& o : outcomes) {
        std::string why = "no error";
        try {
            if (o.error) std::rethrow_exception(o.error);
        } catch (const std::exception& e) {
            why = e.what();
        }
        check(holds(why, kRefused), "a planning probe run on this thread: " + why);
    }

    try {
        const ffmpegUtils::FileProbes probes = ffmpegUtils::_start_file_probes(clip);
        const ffmpegUtils::AudioProbe& audio = probes.audio.get();
        check(audio.failure && holds(*audio.failure, "could not check the audio of ") &&
                  holds(*audio.failure, kRefused),
              "the audio probe run where it is taken: " + audio.failure.value_or("an answer"));
        check(!probes.video.get().vinfo, "no stream answer");
    } catch (const std::exception& e) {
        check(false, std::string("a file's probes: ") + e.what());
    }
    return failed;
}

TEST(ThreadLimit, RefusedThreadsAreErrorsThatNameTheRefusalAndProbesRunOnTheCallingThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string clip = test::landscape_clip(true).string();
    EXPECT_EXIT(std::_Exit(refused_tasks_are_errors(clip)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvr
