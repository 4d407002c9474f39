// End to end: the built qvr_runner run as a child process from a temporary FFmpeg
// directory (its working directory, as a development run finds FFmpeg) on tiny clips.
//
// The single-file worker always asks for hardware encoding and decoding. The FFmpeg
// directory here holds the system ffprobe and an ffmpeg front that lists no hardware
// encoders or decoding methods, so every encode takes the software encoder that was
// asked for, on any machine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "runner/runner_test_support.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using qvr::test::FfmpegDir;
using qvr::test::TempDir;
using qvr::test::names_in;
using namespace qvr::runnertest;

json probe(const fs::path& file) {
    qvr::ProcessOptions o;
    o.argv = {"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-of", "json", file.string()};
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    const qvr::RunResult r = qvr::run_capture(o, 60.0);
    EXPECT_EQ(r.returncode, 0) << file << "\n" << r.err;
    return r.returncode == 0 ? json::parse(r.out) : json::object();
}

json video_stream(const fs::path& file) {
    for (const auto& s : probe(file).value("streams", json::array()))
        if (s.value("codec_type", "") == "video") return s;
    ADD_FAILURE() << "no video stream in " << file;
    return json::object();
}

fs::path copy_clip(const fs::path& clip, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(clip, to, fs::copy_options::overwrite_existing);
    return to;
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override { software_only(ffdir_); }
    FfmpegDir ffdir_;
    TempDir work_{"qvr-runner"};
};

// The default model from the shipped presets, one file, the settings block word for
// word; --fps 0.5 keeps the source's rate.
TEST_F(Runner, OneFileWithTheDefaultModel) {
    const fs::path clip = copy_clip(qvr::test::portrait_clip(), work_ / "clip.mp4");
    const RunnerRun r = run_runner({clip.string(), "--fps", "0.5"}, ffdir_.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> block = {
        "--- GLOBAL SETTINGS (CLI) ---",
        "Input: " + clip.string(),
        "Mode: Single File",
        "Output: (auto)",
        "Model: QVR-16inch-Portrait-Flipped",
        "Orientation: portrait",
        "Output Size: 1080x1920",
        "Codec: libx264",
        "Audio Samplerate: 48000 Hz",
        "Force FPS: source",
        "Disable Rotation: False",
        "Flip 180: True",
        "---------------------------------",
        "",
    };
    EXPECT_EQ(r.from("--- GLOBAL SETTINGS (CLI) ---", block.size()), block) << r.out;
    EXPECT_TRUE(r.has("[1/1] " + clip.string())) << r.out;
    EXPECT_TRUE(r.has("[plan] clip.mp4 in=180x320 out=1080x1920 codec=libx264 ar=48000 fps=src transpose=none "
                      "rotate180=True"))
        << r.out;
    EXPECT_TRUE(r.has("[result][clip.mp4] code=0")) << r.out;
    EXPECT_EQ(r.from("--- SUMMARY ---", 2), (std::vector<std::string>{"--- SUMMARY ---", "Total: 1  OK: 1  Fail: 0"}));

    const fs::path out = work_ / "QVREncoder_Output" / "clip_QVR_encoded.mp4";
    ASSERT_TRUE(fs::exists(out)) << r.out;
    const json v = video_stream(out);
    EXPECT_EQ(v.value("codec_name", ""), "h264");
    EXPECT_EQ(v.value("height", 0), 1920);
    EXPECT_EQ(v.value("width", 0), 1080);
    EXPECT_EQ(v.value("r_frame_rate", ""), "30000/1001");
}

// A folder tree: the top folder's videos before the nested folder's, a non-video, a
// dot-folder, an earlier output folder and a FIFO named like a video all left out.
TEST_F(Runner, FolderTreeWithANonVideoAndANestedFolder) {
    const fs::path in = work_ / "in";
    copy_clip(qvr::test::landscape_clip(), in / "a.mp4");
    copy_clip(qvr::test::portrait_clip(), in / "nested" / "deeper" / "b.MOV");
    qvr::test::write_file(in / "notes.txt", "not a video\n");
    qvr::test::write_file(in / "nested" / "readme.mp4.txt", "not a video either\n");
    copy_clip(qvr::test::landscape_clip(), in / ".hidden" / "c.mp4");
    copy_clip(qvr::test::landscape_clip(), in / "QVREncoder_Output" / "old.mp4");
    ASSERT_EQ(::mkfifo((in / "pipe.mp4").c_str(), 0600), 0);
    copy_clip(qvr::test::landscape_clip(), work_ / "elsewhere" / "linked.mp4");
    fs::create_directory_symlink(work_ / "elsewhere", in / "link");

    const RunnerRun r = run_runner({in.string(), "--model-name", "", "--width", "64", "--height", "48",
                                    "--orientation", "landscape", "--fps", "25.9"},
                                   ffdir_.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("Mode: Folder"));
    EXPECT_TRUE(r.has("Model: (none/overrides)"));
    EXPECT_TRUE(r.has("Force FPS: 25.9"));
    std::vector<std::string> numbered;
    for (const auto& l : r.lines)
        if (l.rfind("[", 0) == 0 && l.find("/2] ") != std::string::npos) numbered.push_back(l);
    EXPECT_EQ(numbered, (std::vector<std::string>{"[1/2] " + (in / "a.mp4").string(),
                                                  "[2/2] " + (in / "nested" / "deeper" / "b.MOV").string()}));
    EXPECT_TRUE(r.has("[plan] a.mp4 in=320x180 out=64x48 codec=libx264 ar=48000 fps=25 transpose=none "
                      "rotate180=True"))
        << r.out;
    EXPECT_TRUE(r.has("[plan] b.MOV in=180x320 out=64x48 codec=libx264 ar=48000 fps=25 transpose=none "
                      "rotate180=True"))
        << r.out;
    EXPECT_TRUE(r.has("Total: 2  OK: 2  Fail: 0"));

    std::vector<std::string> outputs;
    for (const auto& e : fs::directory_iterator(in / "QVREncoder_Output")) outputs.push_back(e.path().filename());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"a_QVR_encoded.mp4", "b_QVR_encoded.mp4", "old.mp4"}));
    // Landscape model, wider output: a wide input is fitted to the width, a tall one to the height.
    const json a = video_stream(in / "QVREncoder_Output" / "a_QVR_encoded.mp4");
    EXPECT_EQ(a.value("width", 0), 64);
    EXPECT_EQ(a.value("height", 0), 36);
    EXPECT_EQ(a.value("r_frame_rate", ""), "25/1");
    const json b = video_stream(in / "QVREncoder_Output" / "b_QVR_encoded.mp4");
    EXPECT_EQ(b.value("height", 0), 48);
    EXPECT_EQ(b.value("width", 0), 28);
}

TEST_F(Runner, MaxOneRunsTheFirstFileOfTheWalk) {
    const fs::path in = work_ / "in";
    copy_clip(qvr::test::landscape_clip(), in / "one.mp4");
    copy_clip(qvr::test::landscape_clip(), in / "two.mp4");
    const RunnerRun r = run_runner({in.string(), "--max", "1", "--model-name", "", "--width", "32", "--height",
                                    "32", "--orientation", "landscape"},
                                   ffdir_.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string first;
    for (const auto& l : r.lines)
        if (l.rfind("[1/1] ", 0) == 0) first = l.substr(6);
    ASSERT_FALSE(first.empty()) << r.out;
    EXPECT_TRUE(r.has("Total: 1  OK: 1  Fail: 0"));
    size_t outputs = 0;
    for (const auto& e : fs::directory_iterator(in / "QVREncoder_Output")) {
        ++outputs;
        EXPECT_EQ(e.path().filename().string(), fs::path(first).stem().string() + "_QVR_encoded.mp4");
    }
    EXPECT_EQ(outputs, 1u);
}

// Width and height from the options in place of the model's: a portrait model turns a
// landscape input a quarter turn (clockwise, the upside-down option being on) and
// scales it to the given height; the presets file is not read without a model name.
TEST_F(Runner, WidthAndHeightOverrideTheModel) {
    const fs::path clip = copy_clip(qvr::test::landscape_clip(), work_ / "wide.mp4");
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    const RunnerRun r = run_runner({clip.string(), "-o", out.string(), "--model-name", "", "--config",
                                    "no-such-presets.json", "--width", "90", "--height", "160"},
                                   ffdir_.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("Output: " + out.string()));
    EXPECT_TRUE(r.has("Output Size: 90x160"));
    EXPECT_TRUE(r.has("[plan] wide.mp4 in=320x180 out=90x160 codec=libx264 ar=48000 fps=src transpose=1 "
                      "rotate180=False"))
        << r.out;
    EXPECT_FALSE(fs::exists(work_ / "QVREncoder_Output"));
    const json v = video_stream(out / "wide_QVR_encoded.mp4");
    EXPECT_EQ(v.value("width", 0), 90);
    EXPECT_EQ(v.value("height", 0), 160);
}

// A corrupt file among good ones: its failure line, the others encoded, status 1.
TEST_F(Runner, CorruptFileAmongGoodOnes) {
    const fs::path in = work_ / "in";
    copy_clip(qvr::test::landscape_clip(), in / "good1.mp4");
    copy_clip(qvr::test::portrait_clip(), in / "sub" / "good2.mp4");
    qvr::test::write_file(in / "broken.mp4", std::string(4096, '\x5a'));
    const RunnerRun r = run_runner({in.string(), "--model-name", "", "--width", "48", "--height", "48"},
                                   ffdir_.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.has("[skip][broken.mp4] no video stream found")) << r.out;
    EXPECT_TRUE(r.has("[result][good1.mp4] code=0")) << r.out;
    EXPECT_TRUE(r.has("[result][good2.mp4] code=0")) << r.out;
    EXPECT_TRUE(r.has("Total: 3  OK: 2  Fail: 1")) << r.out;
    for (const char* stem : {"good1", "good2"})
        EXPECT_TRUE(fs::exists(in / "QVREncoder_Output" / (std::string(stem) + "_QVR_encoded.mp4"))) << stem;
    EXPECT_FALSE(fs::exists(in / "QVREncoder_Output" / "broken_QVR_encoded.mp4"));
}

// A music file's cover picture is not its video: the file is left out as one without a
// video stream, and nothing is encoded (the picture is not planned as a 64x64 video).
TEST_F(Runner, CoverPictureIsNoVideo) {
    const fs::path song = copy_clip(qvr::test::cover_only_clip(), work_ / "in" / "song.mp4");
    const fs::path out = work_ / "out";
    fs::create_directories(out);
    const RunnerRun r =
        run_runner({song.string(), "-o", out.string(), "--model-name", "", "--width", "48", "--height", "48"},
                   ffdir_.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.has("[skip][song.mp4] no video stream found")) << r.out;
    EXPECT_TRUE(r.has("Total: 1  OK: 0  Fail: 1")) << r.out;
    for (const auto& l : r.lines) EXPECT_NE(l.rfind("[plan] ", 0), 0u) << l;
    EXPECT_TRUE(fs::is_empty(out));
}

// Two inputs of one stem each get an output of their own, named as the command line
// names them; a file whose output would replace another input of the run (an output
// folder inside the input tree holding an earlier output) gets a name of its own too,
// and the input stays as it was. A file without a video stream takes no part in the
// names: beside a sound-only "clip.mov", "clip.mp4" keeps its plain name.
TEST_F(Runner, OutputNamesMeetNoOtherOutputAndNoInput) {
    const fs::path in = work_ / "in";
    copy_clip(qvr::test::landscape_clip(), in / "clip.mp4");
    copy_clip(qvr::test::portrait_clip(), in / "clip.mov");
    {
        const RunnerRun r = run_runner({in.string(), "--model-name", "", "--width", "40", "--height", "40"},
                                       ffdir_.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.has("[result][clip.mp4] code=0")) << r.out;
        EXPECT_TRUE(r.has("[result][clip.mov] code=0")) << r.out;
        EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                                [](const std::string& l) { return l.rfind("[plan] ", 0) == 0; }),
                  2);
        EXPECT_TRUE(r.has("Total: 2  OK: 2  Fail: 0"));
        // Each output is its own file's: after its quarter turn the landscape clip
        // stands 40 high, the portrait clip lies 40 wide.
        const json mp4 = video_stream(in / "QVREncoder_Output" / "clip_mp4_QVR_encoded.mp4");
        EXPECT_EQ(mp4.value("height", 0), 40);
        EXPECT_EQ(mp4.value("width", 0), 22);
        const json mov = video_stream(in / "QVREncoder_Output" / "clip_mov_QVR_encoded.mp4");
        EXPECT_EQ(mov.value("height", 0), 22);
        EXPECT_EQ(mov.value("width", 0), 40);
        EXPECT_FALSE(fs::exists(in / "QVREncoder_Output" / "clip_QVR_encoded.mp4"));
    }

    const fs::path tree = work_ / "tree";
    copy_clip(qvr::test::landscape_clip(), tree / "x.mp4");
    const fs::path earlier = copy_clip(qvr::test::portrait_clip(), tree / "x_QVR_encoded.mp4");
    const std::string earlier_bytes = qvr::test::read_file(earlier);
    const RunnerRun r = run_runner({tree.string(), "-o", tree.string(), "--model-name", "", "--width", "40",
                                    "--height", "40"},
                                   ffdir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[result][x.mp4] code=0")) << r.out;
    EXPECT_TRUE(r.has("[result][x_QVR_encoded.mp4] code=0")) << r.out;
    EXPECT_TRUE(r.has("Total: 2  OK: 2  Fail: 0"));
    EXPECT_EQ(qvr::test::read_file(earlier), earlier_bytes);
    EXPECT_EQ(names_in(tree), (std::set<std::string>{"x.mp4", "x_QVR_encoded.mp4", "x_mp4_QVR_encoded.mp4",
                                                     "x_QVR_encoded_QVR_encoded.mp4"}));
    // The landscape clip's output, after its quarter turn, and the portrait clip's.
    EXPECT_EQ(video_stream(tree / "x_mp4_QVR_encoded.mp4").value("height", 0), 40);
    EXPECT_EQ(video_stream(tree / "x_mp4_QVR_encoded.mp4").value("width", 0), 22);
    EXPECT_EQ(video_stream(tree / "x_QVR_encoded_QVR_encoded.mp4").value("width", 0), 40);

    const fs::path mixed = work_ / "mixed";
    copy_clip(qvr::test::landscape_clip(), mixed / "clip.mp4");
    copy_clip(qvr::test::audio_only_clip(), mixed / "clip.mov");
    const fs::path out = work_ / "mixed-out";
    fs::create_directories(out);
    const RunnerRun m = run_runner({mixed.string(), "-o", out.string(), "--model-name", "", "--width", "40",
                                    "--height", "40"},
                                   ffdir_.path());
    EXPECT_EQ(m.status, 1) << m.out << m.err;
    EXPECT_TRUE(m.has("[skip][clip.mov] no video stream found")) << m.out;
    EXPECT_TRUE(m.has("[result][clip.mp4] code=0")) << m.out;
    EXPECT_TRUE(m.has("Total: 2  OK: 1  Fail: 1")) << m.out;
    EXPECT_EQ(names_in(out), std::set<std::string>{"clip_QVR_encoded.mp4"});
}

// Usage errors end with status 2 on standard error before anything else is done.
TEST_F(Runner, UsageErrors) {
    struct Row {
        std::vector<std::string> args;
        std::string error;
    };
    const fs::path clip = work_ / "absent.mp4";
    const std::vector<Row> rows = {
        {{"--width", "abc"}, "argument --width: invalid int value: 'abc'"},
        {{"--height", "1.5"}, "argument --height: invalid int value: '1.5'"},
        {{"--audio-samplerate", ""}, "argument --audio-samplerate: invalid int value: ''"},
        {{"--max", "x"}, "argument --max: invalid int value: 'x'"},
        {{"--fps", "fast"}, "argument --fps: invalid float value: 'fast'"},
        {{clip.string(), "--orientation", "Portrait"},
         "argument --orientation: invalid choice: 'Portrait' (choose from 'portrait', 'landscape')"},
        {{"--codec"}, "argument --codec: expected one argument"},
        {{"-o", "--verbose"}, "argument -o/--output: expected one argument"},
        {{"--verbose=yes"}, "argument --verbose: ignored explicit argument 'yes'"},
        {{"--f", "30"}, "ambiguous option: --f could match --fps, --flip180"},
        {{"--bogus", "in"}, "unrecognized arguments: --bogus"},
        {{"one", "two", "three"}, "unrecognized arguments: two three"},
    };
    for (const auto& row : rows) {
        const RunnerRun r = run_runner(row.args, ffdir_.path());
        std::string where;
        for (const auto& a : row.args) where += "'" + a + "' ";
        EXPECT_EQ(r.status, 2) << where << r.out << r.err;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_NE(r.err.find("usage: qvr_runner "), std::string::npos) << where << r.err;
        EXPECT_NE(r.err.find("qvr_runner: error: " + row.error + "\n"), std::string::npos) << where << r.err;
    }
}

// The other ends with status 2, and the help with 0.
TEST_F(Runner, InputNotFoundMissingSizeNoVideosAndHelp) {
    {
        const RunnerRun r = run_runner({}, ffdir_.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.lines, (std::vector<std::string>{"Input not found: "}));
    }
    {
        const RunnerRun r = run_runner({(work_ / "absent.mp4").string()}, ffdir_.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.lines, (std::vector<std::string>{"Input not found: " + (work_ / "absent.mp4").string()}));
    }
    const fs::path clip = copy_clip(qvr::test::landscape_clip(), work_ / "v.mp4");
    {
        const RunnerRun r = run_runner({clip.string(), "--model-name", "No Such Model"}, ffdir_.path());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back(), "Missing output size. Provide --model-name or --width/--height.");
        EXPECT_FALSE(fs::exists(work_ / "QVREncoder_Output"));
    }
    {
        const RunnerRun r = run_runner({clip.string(), "--model-name", "", "--width", "0", "--height", "20"},
                                       ffdir_.path());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.lines, (std::vector<std::string>{"Missing output size. Provide --model-name or --width/--height."}));
    }
    for (const std::string exts : {",", "  ", ".mkv, .avi"}) {
        const RunnerRun r = run_runner({clip.string(), "--model-name", "", "--width", "20", "--height", "20",
                                        "--exts", exts},
                                       ffdir_.path());
        EXPECT_EQ(r.status, 2) << exts << r.out << r.err;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.back(), "No input videos found.") << exts;
        EXPECT_TRUE(r.has("--- GLOBAL SETTINGS (CLI) ---")) << exts;
        EXPECT_TRUE(fs::is_directory(work_ / "QVREncoder_Output")) << exts;
    }
    {
        copy_clip(qvr::test::landscape_clip(), work_ / "QVREncoder_Output" / "inside.mp4");
        const RunnerRun r = run_runner({(work_ / "QVREncoder_Output").string(), "--model-name", "", "--width",
                                        "20", "--height", "20"},
                                       ffdir_.path());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.lines.back(), "No input videos found.");
    }
    {
        const RunnerRun r = run_runner({"--help"}, ffdir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("usage: qvr_runner ", 0), 0u) << r.out;
        for (const char* text : {"Batch runner for ffmpegUtils.WorkerThread (no GUI).", "positional arguments:",
                                 "Input file or folder", "-o OUTPUT, --output OUTPUT", "--orientation {portrait,landscape}",
                                 "Process at most N files (0=all)", "libx264 | libx265 | mpeg4"})
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// QVR_DISABLE_FD_SANITIZE reaches the FFmpeg children: "1" when it was not set, and a
// value that is present (even empty) unchanged.
TEST_F(Runner, FdSanitizeVariableReachesTheChildren) {
    const fs::path log = work_ / "env.log";
    ffdir_.write_script("ffprobe", "printf '%s|' \"${QVR_DISABLE_FD_SANITIZE-unset}\" >> '" + log.string() +
                                       "'\nexec /usr/bin/ffprobe \"$@\"\n");
    const fs::path bad = qvr::test::write_file(work_ / "bad.mp4", "no video here");
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {std::nullopt, "1|"}, {"", "|"}, {"0", "0|"}};
    for (const auto& [value, expected] : rows) {
        fs::remove(log);
        const RunnerRun r = run_runner({bad.string(), "--model-name", "", "--width", "20", "--height", "20"},
                                       ffdir_.path(), {{"QVR_DISABLE_FD_SANITIZE", value}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.has("[skip][bad.mp4] no video stream found")) << r.out;
        EXPECT_EQ(qvr::test::read_file(log), expected) << value.value_or("(unset)");
    }
}

// With no FFmpeg installation every file is skipped; an error that would end the run
// (an unreadable presets file) goes to standard error with status 1.
TEST_F(Runner, NoFfmpegSkipsAndFatalErrorsEndWithOne) {
    const fs::path clip = copy_clip(qvr::test::landscape_clip(), work_ / "v.mp4");
    TempDir empty("qvr-no-ffmpeg");
    {
        const RunnerRun r = run_runner({clip.string(), "--model-name", "", "--width", "20", "--height", "20"},
                                       empty.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.has("[skip][v.mp4] no video stream found")) << r.out;
        EXPECT_TRUE(r.has("Total: 1  OK: 0  Fail: 1"));
    }
    {
        const fs::path presets = qvr::test::write_file(work_ / "broken.json", "{ not json");
        const RunnerRun r = run_runner({clip.string(), "--config", presets.string()}, ffdir_.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("broken.json"), std::string::npos) << r.err;
        EXPECT_FALSE(r.has("--- GLOBAL SETTINGS (CLI) ---"));
    }
    {
        // A preset size that is no whole number is refused before anything is probed.
        const fs::path presets = qvr::test::write_file(
            work_ / "odd.json",
            R"({"sizes_options": [{"name": "Odd", "orientation": "portrait", "video_resolution_x": "wide",)"
            R"( "video_resolution_y": 1920, "video_codec": "libx264", "audio_samplerate": 48000}]})");
        const RunnerRun r = run_runner({clip.string(), "--config", presets.string(), "--model-name", "Odd"},
                                       ffdir_.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(r.has("Error: Model 'Odd' has an invalid video_resolution_x: \"wide\" (the output size must be "
                          "a positive whole number, at most 16384)"))
            << r.out;
        EXPECT_FALSE(r.has("--- GLOBAL SETTINGS (CLI) ---"));
        EXPECT_FALSE(r.has("[1/1] " + clip.string())) << r.out;
        EXPECT_FALSE(r.has("--- SUMMARY ---"));
    }
}

}  // namespace

namespace {

// The system's own FFmpeg as it is: the worker asks for hardware encoding and decoding,
// and a listed encoder or decoding method that cannot open on this machine gives way to
// the software encoder that was asked for.
TEST(RunnerWithTheSystemFfmpeg, ConvertsWithTheDefaultCodec) {
    FfmpegDir ffdir;
    ffdir.link_real();
    TempDir work("qvr-runner");
    const fs::path clip = copy_clip(qvr::test::landscape_clip(), work / "clip.mp4");
    const RunnerRun r = run_runner({clip.string(), "--width", "64", "--height", "48"}, ffdir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("Model: QVR-16inch-Portrait-Flipped"));
    EXPECT_TRUE(r.has("[result][clip.mp4] code=0")) << r.out;
    const json v = video_stream(work / "QVREncoder_Output" / "clip_QVR_encoded.mp4");
    EXPECT_EQ(v.value("codec_name", ""), "h264");
    EXPECT_EQ(v.value("width", 0), 28);  // turned a quarter, then 48 high
    EXPECT_EQ(v.value("height", 0), 48);
}

}  // namespace
