// The launcher and the stream probe, on real clips and on fake tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/process_registry.h"

namespace qvr::ffmpegUtils {
namespace {

using nlohmann::ordered_json;
using test::contains_line;
using test::FakeTool;
using test::FfmpegDir;
using test::FfmpegDirScope;
using test::StdoutCapture;

TEST(Probe, RealClipsFirstVideoStreamDurationAndAudio) {
    FfmpegDir dir;
    dir.link_real();
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    const auto land = test::landscape_clip(true);
    auto [stream, dur] = _ffprobe_video_info(land.string());
    // Stops the test here when there is no stream, because the lines below dereference the
    // optional.
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)["codec_type"], "video");
    EXPECT_EQ((*stream)["width"], 320);
    EXPECT_EQ((*stream)["height"], 180);
    // The frame rate is passed on as ffprobe's exact fraction in text form, about 29.97, and not
    // as a rounded number.
    EXPECT_EQ((*stream)["avg_frame_rate"], "30000/1001");
    ASSERT_TRUE(dur.has_value());
    // The length of a real file depends on whole frames and audio packets, so a tenth of a second
    // is allowed either way.
    EXPECT_NEAR(*dur, 1.0, 0.1);
    EXPECT_TRUE(_has_audio(land.string()));
    EXPECT_FALSE(_has_audio(test::portrait_clip(false).string()));
    const auto portrait = _ffprobe_video_info(test::portrait_clip(true).string());
    EXPECT_EQ((*portrait.first)["height"], 320);

    // An audio-only file has no video stream: (None, None) and nothing written.
    StdoutCapture quiet;
    auto none = _ffprobe_video_info(test::audio_only_clip().string());
    EXPECT_FALSE(none.first.has_value());
    EXPECT_FALSE(none.second.has_value());
    // A file without video is an ordinary answer and not a failure, so no line with the probe's
    // tag may appear.
    for (const auto& l : quiet.lines()) EXPECT_NE(l.rfind("[ffprobe]", 0), 0u) << l;
}

TEST(Probe, ArgumentOrderExtraOptionsAndDocument) {
    FfmpegDir dir;
    FakeTool t;
    t.stdout_text = R"({"streams":[{"index":0,"codec_type":"audio"}],"format":{"duration":"3.0"}})";
    dir.fake_ffprobe(t);
    FfmpegDirScope scope(dir.path());
    // An option with a null value becomes a bare switch. The extra options come out sorted by
    // name, so count_frames goes before select_streams although it is given second.
    const auto doc = _patched_probe("in put.mov", "ffprobe", 10.0, {{"select_streams", "a"}, {"count_frames", nullptr}});
    EXPECT_EQ(doc["streams"][0]["index"], 0);
    // The path is the last argument and stays in one piece despite its space, since no shell
    // splits it.
    EXPECT_EQ(dir.calls("ffprobe").at(0),
              (std::vector<std::string>{"-show_format", "-show_streams", "-of", "json", "-count_frames",
                                        "-select_streams", "a", "in put.mov"}));
    // The short form goes through the same tool and hands back the document as it is: the duration
    // is still the string "3.0", and turning it into a number is left to the caller.
    EXPECT_EQ(ffmpeg::probe("x.mp4")["format"]["duration"], "3.0");
    EXPECT_EQ(dir.calls("ffprobe").at(1).back(), "x.mp4");
}

TEST(Probe, MissingFileRaisesRunErrorWithFfprobesMessage) {
    FfmpegDir dir;
    dir.link_real();
    FfmpegDirScope scope(dir.path());
    try {
        _patched_probe("/nonexistent/clip.mp4");
        FAIL();
    } catch (const FfmpegRunError& e) {
        // The exception's own text is fixed and says nothing about the file. The real reason is in
        // stderr_bytes, so a handler that prints what() alone would lose it.
        EXPECT_STREQ(e.what(), "ffprobe error (see stderr output for detail)");
        EXPECT_NE(e.stderr_bytes.find("No such file or directory"), std::string::npos) << e.stderr_bytes;
    }
    StdoutCapture cap;
    auto r = _ffprobe_video_info("/nonexistent/clip.mp4");
    // The video probe does not pass the error on; it returns two empty values and writes the lines
    // checked below, which name the file without its directory.
    EXPECT_FALSE(r.first || r.second);
    const auto l = cap.lines();
    EXPECT_TRUE(contains_line(l, "[ffprobe] Error probing video info for clip.mp4"));
    // ffprobe's whole error output follows in one message (its own line breaks kept).
    const std::string text = cap.text();
    // Searches the whole text instead of single lines, because the tool's output may have several
    // lines and the expected message need not be on the first.
    const auto at = text.find("[ffprobe] stderr: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(text.find("/nonexistent/clip.mp4: No such file or directory", at), std::string::npos);
    // A probe that fails says nothing about the file's sound.
    EXPECT_THROW(_has_audio("/nonexistent/clip.mp4"), ProbeFailed);
    // The audio check writes its line as well as throwing, so the cause is not lost if the caller
    // swallows the exception.
    EXPECT_TRUE(contains_line(cap.lines(), "[ffprobe] Error checking audio for clip.mp4"));
}

TEST(Probe, DurationFallbacksAndFailureLines) {
    struct Row {
        std::string doc;
        int exit_code;
        std::string err;
        bool has_stream;
        std::optional<double> duration;
        std::vector<std::string> lines;
    };
    // The stream's own duration goes first, and "0.0" counts as a value, so the container's 12.5
    // is not used there. "N/A" is no number and falls back to 4.25. A stream without codec_type is
    // not taken for video. A failed run shows its standard error if there is any, else the
    // exception's text, and the byte \xff, which is not valid UTF-8, becomes the replacement
    // character U+FFFD.
    const std::vector<Row> rows = {
        {R"({"streams":[{"codec_type":"audio","duration":"9.0"},{"codec_type":"video"}],"format":{"duration":"12.5"}})", 0, "",
         true, 12.5, {}},
        {R"({"streams":[{"codec_type":"video","duration":"0.0"}],"format":{"duration":"12.5"}})", 0, "", true, 0.0, {}},
        {R"({"streams":[{"codec_type":"video","duration":"N/A"}],"format":{"duration":"4.25"}})", 0, "", true, 4.25, {}},
        {R"({"streams":[{"codec_type":"video"}],"format":{}})", 0, "", true, std::nullopt, {}},
        {R"({"streams":[{"codec_type":"video"}]})", 0, "", true, std::nullopt, {}},
        {R"({"streams":[{"index":1}]})", 0, "", false, std::nullopt, {}},
        {"", 1, "", false, std::nullopt,
         {"[ffprobe] Error probing video info for c.mp4", "[ffprobe] Error details: ffprobe error (see stderr output for detail)"}},
        {"", 1, "bad \xff input", false, std::nullopt,
         {"[ffprobe] Error probing video info for c.mp4", "[ffprobe] stderr: bad \xEF\xBF\xBD input"}},
    };
    for (const auto& r : rows) {
        FfmpegDir dir;
        FakeTool t;
        t.stdout_text = r.doc;
        t.stderr_text = r.err;
        t.exit_code = r.exit_code;
        dir.fake_ffprobe(t);
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        auto [stream, dur] = _ffprobe_video_info("/some/where/c.mp4");
        EXPECT_EQ(stream.has_value(), r.has_stream) << r.doc;
        // Exact comparison is sound here because 12.5, 4.25 and 0.0 have exact binary forms.
        EXPECT_EQ(dur, r.duration) << r.doc;
        // Keeps the lines with the probe's tag, so unrelated output cannot upset the comparison,
        // while an extra probe line still does.
        std::vector<std::string> probe_lines;
        for (const auto& l : cap.lines())
            if (l.rfind("[ffprobe]", 0) == 0) probe_lines.push_back(l);
        EXPECT_EQ(probe_lines, r.lines) << r.doc;
    }
}

// Only an answer that lists the selected streams tells whether a file has sound; every
// other end of the audio probe is a failure with its cause.
TEST(Probe, AnAudioProbeWithoutAnswerIsAFailureNeverAFileWithoutSound) {
    // `failure` is the full text expected from both functions: _probe_audio returns it, and
    // _has_audio throws it.
    struct Row {
        const char* name;
        std::string doc;
        int exit_code;
        std::string err;
        std::string extra_sh;
        std::optional<bool> has_audio;  // nullopt: the probe fails
        std::string failure;
    };
    // An empty list of streams is a real answer, meaning no sound; a missing list, or an object in
    // its place, is not. When the tool prints several lines the last one is quoted, so "first" is
    // dropped and "Too many open files" remains. The path is cut down to c.mp4.
    const std::vector<Row> rows = {
        {"an audio stream", R"({"streams":[{"index":1,"codec_type":"audio"}],"format":{}})", 0, "", "", true, ""},
        {"no audio stream", R"({"streams":[],"format":{}})", 0, "", "", false, ""},
        {"exit status 1", "", 1, "first\nc.mp4: Too many open files\n", "", std::nullopt,
         "could not check the audio of c.mp4: ffprobe exited with status 1: c.mp4: Too many open files"},
        {"exit status 3, silent", "", 3, "", "", std::nullopt,
         "could not check the audio of c.mp4: ffprobe exited with status 3"},
        {"killed", "", 0, "", "kill -9 $$", std::nullopt,
         "could not check the audio of c.mp4: ffprobe was killed by signal 9"},
        {"no list of streams", R"({"format":{}})", 0, "", "", std::nullopt,
         "could not check the audio of c.mp4: ffprobe's answer holds no list of streams"},
        {"streams not a list", R"({"streams":{"index":1}})", 0, "", "", std::nullopt,
         "could not check the audio of c.mp4: ffprobe's answer holds no list of streams"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FfmpegDir dir;
        FakeTool t;
        t.stdout_text = r.doc;
        t.stderr_text = r.err;
        t.exit_code = r.exit_code;
        t.extra_sh = r.extra_sh;
        dir.fake_ffprobe(t);
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        const AudioProbe probed = _probe_audio("/some/where/c.mp4");
        EXPECT_EQ(probed.failure.value_or(""), r.failure);
        // Stays empty if the call throws, so a failure cannot pass for the answer false.
        std::optional<bool> answer;
        std::string thrown;
        try {
            answer = _has_audio("/some/where/c.mp4");
        } catch (const ProbeFailed& e) {
            thrown = e.what();
        }
        EXPECT_EQ(answer, r.has_audio);
        EXPECT_EQ(thrown, r.failure);
    }
    // One that cannot start fails as well, with the reason it could not.
    FfmpegDir dir;
    dir.write_script("ffprobe", "exit 0\n");
    // Without execute permission the tool exists but cannot be started, so there is neither an
    // exit status nor any output to report.
    std::filesystem::permissions(dir / "ffprobe", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    const AudioProbe probed = _probe_audio("c.mp4");
    ASSERT_TRUE(probed.failure.has_value());
    // The reason comes from the system, so only the fixed beginning of the text is compared.
    EXPECT_EQ(probed.failure->rfind("could not check the audio of c.mp4: ", 0), 0u) << *probed.failure;
}

TEST(Probe, UnexpectedErrors) {
    FfmpegDir dir;
    FakeTool t;
    // The tool ends with status 0 but its answer cannot be parsed. This takes the "Unexpected
    // error" path, whose lines differ from those of a tool that reports a failure itself.
    t.stdout_text = "not json";
    dir.fake_ffprobe(t);
    {
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        // The same bad answer has two outcomes: the video probe returns nothing, while the audio
        // check throws, because false would claim that the file is silent.
        EXPECT_FALSE(_ffprobe_video_info("a/b.mp4").first);
        EXPECT_THROW(_has_audio("a/b.mp4"), ProbeFailed);
        bool probe = false, audio = false;
        for (const auto& l : cap.lines()) {
            if (l.rfind("[ffprobe] Unexpected error probing b.mp4: ", 0) == 0) probe = true;
            if (l.rfind("[ffprobe] Unexpected error checking audio for b.mp4: ", 0) == 0) audio = true;
        }
        EXPECT_TRUE(probe && audio);
    }
    FfmpegDir empty;
    FfmpegDirScope scope(empty.path());
    StdoutCapture cap;
    // A missing ffprobe does not escape as an exception either; the line below tells the user
    // where it was looked for and how to install it.
    EXPECT_FALSE(_ffprobe_video_info("x.mp4").first);
    EXPECT_TRUE(contains_line(cap.lines(), "[ffprobe] Unexpected error probing x.mp4: Could not find bundled 'ffprobe' at: " +
                                               (empty.path() / "ffprobe").string() +
                                               ". Please run with --download-ffmpeg to install FFmpeg."));
}

TEST(Probe, TimeOutKillsTheProbe) {
    FfmpegDir dir;
    FakeTool t;
    t.hang = true;
    dir.fake_ffprobe(t);
    FfmpegDirScope scope(dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    // The time limit is 0.3 s and the fake tool never answers, so the exception can come from the
    // limit alone.
    EXPECT_THROW(_patched_probe("x.mp4", "ffprobe", 0.3), TimeoutExpired);
    // Fails if the call waits for the hanging child instead of ending it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Launcher, CommandLineRegistrationAndPipes) {
    FfmpegDir dir;
    FakeTool t;
    t.stdout_text = "progress=end\n";
    t.stderr_text = "warn\n";
    dir.fake_ffmpeg(t);
    FfmpegDirScope scope(dir.path());
    auto spec = ffmpeg::output({ffmpeg::input("in file.mov")}, "out.mp4", {{"vcodec", "libx264"}});
    StdoutCapture cap;
    // Both outputs are piped so that they can be read below, and the closing true adds the -y seen
    // at the end of the command line, which lets FFmpeg overwrite the output file.
    auto p = _patched_run_async(spec, "ffmpeg", false, true, true, false, true);
    EXPECT_EQ(p->read_stdout_line(), "progress=end");
    EXPECT_EQ(p->read_stderr_line(), "warn");
    EXPECT_EQ(_normalize_return_code(p->wait(10.0)), 0);
    const std::string exe = (dir.path() / "ffmpeg").string();
    std::vector<std::string> tagged;
    // Picks the two tagged kinds of line, so that their order can be compared without other output
    // in between.
    for (const auto& l : cap.lines())
        if (l.rfind("[ffmpeg-cmd]", 0) == 0 || l.rfind("[registry]", 0) == 0) tagged.push_back(l);
    // The command is written with plain spaces and no quotes, so "in file.mov" looks like two
    // arguments. The recorded call below shows that the child received it as one. The process line
    // comes second and carries the child's id.
    EXPECT_EQ(tagged, (std::vector<std::string>{"[ffmpeg-cmd] " + exe + " -i in file.mov -vcodec libx264 out.mp4 -y",
                                                "[registry] Registered process " + std::to_string(p->pid())}));
    EXPECT_EQ(dir.calls().at(0), (std::vector<std::string>{"-i", "in file.mov", "-vcodec", "libx264", "out.mp4", "-y"}));

    // quiet pipes both outputs; the child gets the FFmpeg environment.
    FakeTool env;
    env.extra_sh = "echo \"LD=$LD_LIBRARY_PATH\"; echo e >&2";
    dir.fake_ffmpeg(env);
    auto q = _patched_run_async(spec, "ffmpeg", false, false, false, true);
    // The library path has to begin with the tool's own directory; what may follow it is left
    // open. An absent line becomes empty text and fails the check instead of crashing.
    EXPECT_EQ(q->read_stdout_line().value_or("").rfind("LD=" + dir.str(), 0), 0u);
    EXPECT_EQ(q->read_stderr_line(), "e");
    q->wait(10.0);
    // Unpiped: nothing to read.
    auto u = _patched_run_async(spec, "ffmpeg", false, false, false, false, false, dir.str());
    // A descriptor of -1 marks an output that was not piped.
    EXPECT_EQ(u->stdout_fd(), -1);
    EXPECT_EQ(u->stderr_fd(), -1);
    u->wait(10.0);
}

// Our standard input holds the rest of a file list, as in
// "while read f; do QVREncoder --input "$f" ...; done < list.txt": no FFmpeg child may
// read any of it (an encode, a console command).
TEST(Launcher, FfmpegChildrenReadNothingOfOurStandardInput) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // These 12 bytes fit easily into the pipe's buffer, so the write returns although nobody reads
    // yet. The write end is then closed, so a reader meets the end of the list instead of waiting
    // for more.
    const std::string list = "b.mp4\nc.mp4\n";
    ASSERT_EQ(::write(pipefd[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
    ::close(pipefd[1]);
    // Keeps the real standard input under another number, because descriptor 0 is about to be
    // replaced by the pipe and has to be put back afterwards.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(pipefd[0], 0), 0);
    ::close(pipefd[0]);

    FfmpegDir dir;
    FakeTool reader;
    // The fake tool tries to read one line and tells what it got. A child that inherited our input
    // would print "got:b.mp4" and take that name away from the loop.
    reader.extra_sh = "if IFS= read -r line; then echo \"got:$line\"; else echo 'got nothing'; fi";
    dir.fake_ffmpeg(reader);
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    auto spec = ffmpeg::output({ffmpeg::input("a.mp4")}, "out.mp4");
    auto p = _patched_run_async(spec, "ffmpeg", false, true, true, false, true);
    const auto first = p->read_stdout_line();
    p->wait(10.0);
    // The second way to start FFmpeg, a command whose output is collected, has to cut off the
    // input just like the launcher above.
    const std::string listed = _get_cmd_output({(dir.path() / "ffmpeg").string(), "-h"});

    char rest[64] = {};
    // Has to run before descriptor 0 is restored, since it reads what the children left in the
    // pipe. The last byte of the buffer is kept free.
    const ssize_t n = ::read(0, rest, sizeof rest - 1);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(first, std::optional<std::string>("got nothing"));
    EXPECT_NE(listed.find("got nothing"), std::string::npos) << listed;
    // A failed read gives -1, which as a size would be huge, so anything not above 0 is taken as
    // empty text.
    EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), list);  // still all there for us
}

TEST(Launcher, MissingFfmpegWritesNothingAndRegistersNothing) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    // Compared with the size afterwards instead of with zero, so processes registered earlier do
    // not matter.
    const size_t before = ProcessRegistry::size();
    StdoutCapture cap;
    auto spec = ffmpeg::output({ffmpeg::input("a")}, "b");
    // The tool is looked up before anything is written or started, so a failure leaves no command
    // line in the output and no entry in the registry.
    EXPECT_THROW(_patched_run_async(spec), FileNotFoundError);
    for (const auto& l : cap.lines()) EXPECT_NE(l.rfind("[ffmpeg-cmd]", 0), 0u);
    EXPECT_EQ(ProcessRegistry::size(), before);
}

TEST(Launcher, RealEncodeOfATinyClip) {
    FfmpegDir dir;
    dir.link_real();
    FfmpegDirScope scope(dir.path());
    test::TempDir out;
    const auto dst = out / "o.mp4";
    auto in = ffmpeg::input(test::landscape_clip(false).string());
    auto v = in.video().filter("scale", {160, 90});
    // Progress goes to standard output, which the loop below reads. The other options keep
    // standard error nearly silent, which matters because it is piped but not read here: a full
    // pipe would block FFmpeg and the loop would never end.
    auto spec = ffmpeg::output({v}, dst.string(), {{"vcodec", "libx264"}, {"preset", "ultrafast"}})
                    .global_args({"-progress", "pipe:1", "-nostats", "-loglevel", "error"});
    StdoutCapture cap;
    auto p = _patched_run_async(spec, "ffmpeg", false, true, true, false, true);
    std::string last;
    while (auto line = p->read_stdout_line()) last = *line;
    // FFmpeg closes its last progress report with this line, so seeing it last shows that the
    // output was read to its end.
    EXPECT_EQ(last, "progress=end");
    EXPECT_EQ(_normalize_return_code(p->wait(30.0)), 0);
    auto [stream, dur] = _ffprobe_video_info(dst.string());
    ASSERT_TRUE(stream);
    // The source is 320 wide, so 160 shows that the filter reached the real command line.
    EXPECT_EQ((*stream)["width"], 160);
}

TEST(Launcher, NormalizeReturnCode) {
    // Only 0 counts as success. A missing code, a positive status and the negative value of a
    // child ended by a signal all become -1, so callers can tell success from failure but not one
    // failure from another.
    const std::vector<std::pair<std::optional<int>, int>> rows = {{std::nullopt, -1}, {0, 0}, {1, -1}, {255, -1}, {-15, -1}};
    for (const auto& [rc, want] : rows) EXPECT_EQ(_normalize_return_code(rc), want);
}

}  // namespace
}  // namespace qvr::ffmpegUtils
