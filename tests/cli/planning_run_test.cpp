// The batch command's planning as the program prints it, against fake ffprobe/ffmpeg
// scripts: which folder entries are taken, the lines for files that cannot be planned,
// the rotation handed to the encoder, the planned frame counts in the progress lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/cli_test_support.h"
#include "support/ffmpeg_fixture.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;

// ffprobe answers by the file name; ffmpeg lists GPL encoders, logs its arguments,
// writes a short progress stream and fails (so no output is needed).
void fake_tools(qvr::test::FfmpegDir& dir) {
    dir.write_script("ffprobe", R"SH(
for f in "$@"; do last="$f"; done
case "$last" in
  *broken*) echo "Invalid data found when processing input" >&2; exit 1;;
  *audio_only*) echo '{"streams":[{"codec_type":"audio","sample_rate":"48000"}],"format":{"duration":"3.0"}}';;
  *nocodec*) echo '{"streams":[{"width":10,"height":10}],"format":{}}';;
  *tall*) echo '{"streams":[{"codec_type":"video","width":1080,"height":1920,"avg_frame_rate":"25/1"}],"format":{"duration":"2.5"}}';;
  *) echo '{"streams":[{"codec_type":"audio"},{"codec_type":"video","width":"1920","height":1080,"avg_frame_rate":"0/0"}],"format":{"duration":"N/A"}}';;
esac
)SH");
    qvr::test::FakeTool ff;
    ff.encoders = qvr::test::encoders_listing({"libx264", "libx265"}, {"aac"});
    ff.hwaccels = qvr::test::hwaccels_listing({});
    ff.version = qvr::test::version_output("5.1-test", "--enable-gpl --enable-libx265");
    ff.stdout_text = "frame=7\nprogress=continue\nframe=9\nprogress=end\n";
    ff.extra_sh = "exit 1";
    dir.fake_ffmpeg(ff);
}

TEST(CliPlanningRun, FolderEntriesUnplannableFilesAndRotation) {
    qvr::test::FfmpegDir tools;
    fake_tools(tools);
    TempDir in("qvr-cli-plan");
    for (const char* f : {"tall.MOV", "._broken.mp4", "audio_only.m4v", "nocodec.mkv", "notes.txt", "c.mp4.txt"})
        qvr::test::write_file(in / f, "x");
    fs::create_directories(in / "sub.mp4");
    qvr::test::write_file(in / "sub" / "inner.mp4", "x");

    const auto r = run_program({"--input", in.str(), "--model", "QVR-27inch-Landscape", "--flip180"}, tools.str());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto& o = r.out;
    EXPECT_TRUE(has_line(o, "QVREncoder CLI Mode")) << o;
    EXPECT_TRUE(has_line(o, "Model: QVR-27inch-Landscape"));
    EXPECT_TRUE(has_line(o, "Mode: Folder"));
    EXPECT_TRUE(has_line(o, "Found 4 video file(s)")) << o;
    EXPECT_TRUE(has_line(o, "Output folder: " + (in / "QVREncoder_Output").string()));
    EXPECT_TRUE(has_line(o, "Error probing ._broken.mp4: ffprobe error (see stderr output for detail)")) << o;
    EXPECT_TRUE(has_line(o, "Skipping audio_only.m4v: No video stream found"));
    EXPECT_TRUE(has_line(o, "Error probing nocodec.mkv: 'codec_type'")) << o;
    EXPECT_TRUE(has_line(o, "Queued: tall.MOV -> tall_QVR_encoded.mp4"));
    EXPECT_TRUE(has_line(o, "Processing 1 file(s)..."));
    EXPECT_TRUE(has_line(o, "[1/1] Processing: tall.MOV"));
    // 2.5 s at 25 frames/s plans 62 frames (62.5 rounds to even).
    EXPECT_TRUE(has_line(o, "## PROGRESS ##,1,1,9,62")) << o;
    EXPECT_TRUE(has_line(o, "  [X] Failed: tall.MOV"));
    EXPECT_TRUE(has_line(o, "Completed: 0/1"));
    // The "see stderr output" line is followed by ffprobe's own reason.
    const auto lines = lines_of(o);
    const auto said = std::find(lines.begin(), lines.end(),
                                "Error probing ._broken.mp4: ffprobe error (see stderr output for detail)");
    ASSERT_NE(said, lines.end()) << o;
    ASSERT_NE(said + 1, lines.end()) << o;
    EXPECT_EQ(*(said + 1), "  Invalid data found when processing input") << o;
    // Two collected files could not be read, one has no video: not a success.
    EXPECT_TRUE(has_line(o, "Left out: 3 (could not be read: 2, no video stream: 1)")) << o;

    // A portrait input for a landscape model is turned, the other way round with --flip180.
    bool encoded = false;
    for (const auto& call : tools.calls("ffmpeg")) {
        for (const auto& a : call)
            if (a.find("transpose=1") != std::string::npos) encoded = true;
    }
    EXPECT_TRUE(encoded);
}

TEST(CliPlanningRun, FileModeMessagesAndUnreadableRates) {
    qvr::test::FfmpegDir tools;
    fake_tools(tools);
    qvr::test::write_file(tools / "wide.webm", "x");
    const auto r = run_program({"--input", "wide.webm", "--model", "QVR-27inch-Portrait", "--output", "a/b/c"},
                               tools.str());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has_line(r.out, "Mode: Single File"));
    EXPECT_TRUE(has_line(r.out, "Output folder: a/b/c"));
    EXPECT_TRUE(fs::is_directory(tools / "a" / "b" / "c"));
    // No readable rate (0/0) and no duration: 30 frames/s and an expected count of 0.
    EXPECT_TRUE(has_line(r.out, "## PROGRESS ##,1,1,9,0")) << r.out;

    // An output path taken by a file cannot become the output folder.
    qvr::test::write_file(tools / "taken", "x");
    const auto t = run_program({"--input", "wide.webm", "--model", "QVR-27inch-Portrait", "--output", "taken"},
                               tools.str());
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(has_line(t.out, "Error creating output folder: [Errno 17] File exists: 'taken'")) << t.out;

    // An empty folder: no output folder is created.
    fs::create_directories(tools / "empty");
    const auto e = run_program({"--input", "empty", "--model", "QVR-27inch-Portrait"}, tools.str());
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(has_line(e.out, "No video files found in 'empty'")) << e.out;
    EXPECT_FALSE(fs::exists(tools / "empty" / "QVREncoder_Output"));

    // The model list is checked before the input.
    const auto m = run_program({"--input", "missing.mp4", "--model", "Nope"}, tools.str());
    EXPECT_EQ(m.status, 1);
    EXPECT_TRUE(has_line(m.out, "Available models: None, QVR-27inch-Portrait, QVR-16inch-Portrait, "
                                "QVR-16inch-Portrait-Flipped, QVR-27inch-Landscape"))
        << m.out;
}

}  // namespace

namespace {

TEST(CliPlanningRun, ValidationShowsNamesAsTheyAreAndEscapesTheReport) {
    qvr::test::FfmpegDir tools;
    fake_tools(tools);
    TempDir in("qvr-cli-val");
    qvr::test::write_file(in / "tall vid\xc3\xa9o.mp4", "x");
    qvr::test::write_file(in / "broken.webm", "x");
    qvr::test::write_file(in / "readme.txt", "x");
    const auto r = run_program({"--is-qvr-ready", "--input", in.str() + "/", "--model", "QVR-27inch-Landscape"},
                               tools.str());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Validating 2 file(s) against preset 'QVR-27inch-Landscape'...")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Checking: tall vid\xc3\xa9o.mp4"));
    EXPECT_NE(r.out.find("\"path\": \"" + in.str() + "/tall vid\\u00e9o.mp4\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      \"checks\": {},\n      \"error\": \"ffprobe error (see stderr output for detail)\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(has_line(r.out, "Summary: 0/2 files compliant"));

    // A single file must carry a video ending; nothing is probed otherwise.
    const auto t = run_program({"--is-qvr-ready", "--input", (in / "readme.txt").string(), "--model",
                                "QVR-27inch-Landscape"},
                               tools.str());
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(has_line(t.out, "Error: " + (in / "readme.txt").string() + " is not a supported video file")) << t.out;
}

}  // namespace

namespace {

// ffprobe that takes half a second per file and logs "<start ns> <end ns> <file>".
void slow_probe_tools(qvr::test::FfmpegDir& dir) {
    fake_tools(dir);
    const std::string log = (dir / "probe-times").string();
    dir.write_script("ffprobe", R"SH(
for f in "$@"; do last="$f"; done
s=$(date +%s%N)
sleep 0.5
echo '{"streams":[{"codec_type":"video","codec_name":"h264","width":1080,"height":1920,"avg_frame_rate":"30/1"}],"format":{"duration":"1.0"}}'
echo "$s $(date +%s%N) $last" >> ')SH" + log + "'\n");
}

struct ProbeSpan {
    long long start = 0, end = 0;
    std::string file;
};

std::vector<ProbeSpan> probe_spans(const qvr::test::FfmpegDir& dir) {
    std::vector<ProbeSpan> out;
    std::ifstream in(dir / "probe-times");
    for (ProbeSpan s; in >> s.start >> s.end >> s.file;) out.push_back(s);
    return out;
}

// The names of a folder's entries in the order the program scans them.
std::vector<std::string> scan_order(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// Lines starting with `prefix`, in order, the prefix taken off.
std::vector<std::string> after(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(text))
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

bool all_overlap(const std::vector<ProbeSpan>& spans) {
    long long latest_start = 0, earliest_end = spans.front().end;
    for (const auto& s : spans) {
        latest_start = std::max(latest_start, s.start);
        earliest_end = std::min(earliest_end, s.end);
    }
    return latest_start < earliest_end;
}

TEST(CliPlanningRun, ValidationOfAFolderProbesTogetherAndReportsInFileOrder) {
    qvr::test::FfmpegDir tools;
    slow_probe_tools(tools);
    TempDir in("qvr-cli-val");
    for (int i = 0; i < 8; ++i) qvr::test::write_file(in / ("clip" + std::to_string(i) + ".mp4"), "x");
    const auto r = run_program({"--is-qvr-ready", "--input", in.str(), "--model", "QVR-27inch-Portrait"}, tools.str());
    EXPECT_TRUE(has_line(r.out, "Summary: 0/8 files compliant")) << r.out << r.err;
    const auto names = scan_order(in.path());
    EXPECT_EQ(after(r.out, "Checking: "), names);
    std::vector<std::string> reported;
    for (const auto& l : after(r.out, "      \"filename\": \"")) reported.push_back(l.substr(0, l.find('"')));
    EXPECT_EQ(reported, names);
    const auto spans = probe_spans(tools);
    ASSERT_EQ(spans.size(), 8u);
    EXPECT_TRUE(all_overlap(spans)) << "every probe started before the first one ended";
}

TEST(CliPlanningRun, PlanningOfAFolderProbesTogetherAndQueuesInFileOrder) {
    qvr::test::FfmpegDir tools;
    slow_probe_tools(tools);
    TempDir in("qvr-cli-plan");
    TempDir out("qvr-cli-plan-out");
    for (int i = 0; i < 8; ++i) qvr::test::write_file(in / ("clip" + std::to_string(i) + ".mp4"), "x");
    const auto r = run_program({"--input", in.str(), "--model", "QVR-27inch-Portrait", "--output", out.str(),
                                "--disable-cli-progress"},
                               tools.str());
    std::vector<std::string> queued;
    for (const auto& n : scan_order(in.path())) queued.push_back(n + " -> " + n.substr(0, n.size() - 4) + "_QVR_encoded.mp4");
    EXPECT_EQ(after(r.out, "Queued: "), queued) << r.out;
    // The planning probes and the engine's two probes of the first file start together;
    // the other engine probes come later.
    auto spans = probe_spans(tools);
    ASSERT_GE(spans.size(), 8u);
    std::sort(spans.begin(), spans.end(), [](const ProbeSpan& a, const ProbeSpan& b) { return a.start < b.start; });
    spans.resize(8);
    EXPECT_TRUE(all_overlap(spans)) << "every planning probe started before the first one ended";
}

// The engine's two probes of the first file run while the planning probes do: the
// first stream probe of a.mp4 to start (the planning probe, or the engine's own) answers
// only once the audio probe of a.mp4 has started (10 s at most, else it fails). Their
// lines come in the file's own turn; the audio probe fails, and the file with it.
TEST(CliPlanningRun, TheFirstFilesEngineProbesRunWithThePlanningProbes) {
    qvr::test::FfmpegDir tools;
    const std::string d = tools.str();
    tools.write_script("ffprobe", R"SH(
for f in "$@"; do last="$f"; done
name=${last##*/}
case " $* " in
  *" -select_streams a "*) : > ')SH" + d + R"SH(/audio-started'; echo "no sound in $name" >&2; exit 1;;
esac
if mkdir ')SH" + d + R"SH(/first-stream-probe' 2>/dev/null; then
  i=0
  while [ ! -e ')SH" + d + R"SH(/audio-started' ]; do
    i=$((i+1)); if [ $i -gt 200 ]; then echo "the audio probe did not start" >&2; exit 1; fi
    sleep 0.05
  done
fi
echo '{"streams":[{"codec_type":"video","codec_name":"h264","width":1080,"height":1920,"avg_frame_rate":"30/1"}],"format":{"duration":"1.0"}}'
)SH");
    qvr::test::FakeTool ff;
    ff.encoders = qvr::test::encoders_listing({"libx264", "libx265"}, {"aac"});
    ff.hwaccels = qvr::test::hwaccels_listing({});
    ff.version = qvr::test::version_output("5.1-test", "--enable-gpl --enable-libx265");
    ff.stdout_text = "frame=15\nprogress=continue\nframe=30\nprogress=end\n";
    tools.fake_ffmpeg(ff);
    TempDir in("qvr-cli-plan");
    TempDir out("qvr-cli-plan-out");
    qvr::test::write_file(in / "a.mp4", "x");

    const auto r = run_program({"--input", in.str(), "--model", "QVR-27inch-Portrait", "--output", out.str(),
                                "--disable-cli-progress"},
                               tools.str());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto lines = lines_of(r.out);
    auto at = [&](const std::string& line) {
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    };
    auto lookups = [&](std::size_t from, std::size_t to) {
        return std::count(lines.begin() + static_cast<long>(std::min(from, lines.size())),
                          lines.begin() + static_cast<long>(std::min(to, lines.size())),
                          "[LOGGING] get_ffmpeg_path() called");
    };
    const std::size_t queued = at("Queued: a.mp4 -> a_QVR_encoded.mp4");
    const std::size_t processing = at("[1/1] Processing: a.mp4");
    const std::size_t audio_error = at("[ffprobe] Error checking audio for a.mp4");
    const std::size_t failed = at("[hw][a.mp4] No output written to " + (out / "a_QVR_encoded.mp4").string() +
                                  ": could not check the audio of a.mp4: ffprobe exited with status 1: no sound in a.mp4");
    ASSERT_LT(queued, lines.size()) << r.out;
    EXPECT_LT(queued, processing) << r.out;
    EXPECT_LT(processing, audio_error) << r.out;
    EXPECT_LT(audio_error, failed) << r.out;
    EXPECT_LT(failed, lines.size()) << r.out;
    EXPECT_EQ(lines[audio_error + 1], "[ffprobe] stderr: no sound in a.mp4") << r.out;
    // What starting them printed comes in the file's turn, none of it while planning.
    EXPECT_EQ(lookups(queued, processing), 0) << r.out;
    EXPECT_GT(lookups(processing, failed), 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "  [X] Failed: a.mp4")) << r.out;
    EXPECT_EQ(r.out.find("[ffmpeg-cmd] "), std::string::npos) << "a file whose sound is not known was encoded";
}

}  // namespace
