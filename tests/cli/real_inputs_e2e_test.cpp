// End to end on the kinds of files users bring: phone clips with rotation tags, high and
// NTSC frame rates, odd sizes, 10-bit video and 5.1 sound. The built QVREncoder runs as
// a child process; its outputs are probed and their pixels sampled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

using namespace qvr::clitest;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using qvr::test::TempDir;

qvr::RunResult run_tool(std::vector<std::string> argv, double timeout = 120.0) {
    qvr::ProcessOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    return qvr::run_capture(o, timeout);
}

// A clip in four flat quadrants: red top-left, green top-right, blue bottom-left,
// yellow bottom-right, so that every turn and flip of the picture can be told apart.
struct QuadClip {
    int width = 160;
    int height = 90;
    std::string rate = "25";
    double seconds = 0.4;
    std::string pix_fmt = "yuv420p";
    int audio_channels = 2;  // 0: no audio
};

void make_quad_clip(const QuadClip& c, const fs::path& out) {
    // The colour source makes even sizes only; the picture is scaled to the size asked.
    const std::string size = std::to_string(c.width & ~1) + "x" + std::to_string(c.height & ~1);
    std::vector<std::string> argv = {
        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "color=c=0xFF0000:s=" + size + ":r=" + c.rate + ":d=" + std::to_string(c.seconds)};
    if (c.audio_channels > 0) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(c.seconds)});
    }
    argv.insert(argv.end(),
                {"-vf",
                 "scale=" + std::to_string(c.width) + ":" + std::to_string(c.height) +
                     ",drawbox=x=iw/2:y=0:w=iw-iw/2:h=ih/2:color=0x00FF00:t=fill,"
                 "drawbox=x=0:y=ih/2:w=iw/2:h=ih-ih/2:color=0x0000FF:t=fill,"
                 "drawbox=x=iw/2:y=ih/2:w=iw-iw/2:h=ih-ih/2:color=0xFFFF00:t=fill",
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", c.pix_fmt});
    if (c.audio_channels > 0) {
        argv.insert(argv.end(), {"-c:a", "aac", "-ac", std::to_string(c.audio_channels), "-shortest"});
    }
    argv.push_back(out.string());
    auto r = run_tool(argv);
    ASSERT_EQ(r.returncode, 0) << r.err;
}

// The phone's way: the stored frame is kept and a rotation tag added.
void tag_rotation(const fs::path& in, const fs::path& out, int degrees) {
    auto r = run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", in.string(), "-c",
                       "copy", "-metadata:s:v:0", "rotate=" + std::to_string(degrees), out.string()});
    ASSERT_EQ(r.returncode, 0) << r.err;
}

json probe(const fs::path& file) {
    auto r = run_tool({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of",
                       "json", file.string()});
    EXPECT_EQ(r.returncode, 0) << r.err;
    return r.returncode == 0 ? json::parse(r.out) : json::object();
}

const json* stream_of(const json& info, const std::string& type) {
    if (!info.contains("streams")) return nullptr;
    for (const auto& s : info["streams"])
        if (s.value("codec_type", "") == type) return &s;
    return nullptr;
}

struct Frame {
    int width = 0, height = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
};

// The first frame as ffmpeg delivers it (turned upright by its rotation tag).
Frame first_frame(const fs::path& file, int width, int height) {
    auto r = run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i", file.string(), "-frames:v", "1",
                       "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.returncode, 0) << r.err;
    EXPECT_EQ(r.out.size(), static_cast<size_t>(width) * height * 3) << file;
    Frame f{width, height, r.out};
    f.rgb.resize(static_cast<size_t>(width) * height * 3);
    return f;
}

// The nearest of the quadrant colours and the bars' white.
char colour_name(const std::array<int, 3>& p) {
    const std::pair<char, std::array<int, 3>> named[] = {
        {'R', {255, 0, 0}}, {'G', {0, 255, 0}}, {'B', {0, 0, 255}}, {'Y', {255, 255, 0}}, {'W', {255, 255, 255}}};
    char best = '?';
    long best_d = 1L << 40;
    for (const auto& [n, c] : named) {
        long d = 0;
        for (int i = 0; i < 3; ++i) d += static_cast<long>(p[i] - c[i]) * (p[i] - c[i]);
        if (d < best_d) best_d = d, best = n;
    }
    return best;
}

struct Rect {
    int x, y, w, h;
};

// Colours at the centres of the four quadrants of r: top-left, top-right, bottom-left,
// bottom-right.
std::string quadrants(const Frame& f, const Rect& r) {
    std::string s;
    for (auto [qx, qy] : {std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 3}, std::pair{3, 3}})
        s += colour_name(f.at(r.x + r.w * qx / 4, r.y + r.h * qy / 4));
    return s;
}

// The picture turned a quarter counter-clockwise: its right edge becomes the top.
std::string turned_counter_clockwise(const std::string& q) { return {q[1], q[3], q[0], q[2]}; }

// Where a picture of pw x ph lands when fitted inside ow x oh, centred.
Rect fitted(int pw, int ph, int ow, int oh) {
    if (static_cast<long>(pw) * oh > static_cast<long>(ph) * ow) {
        const int h = static_cast<int>(std::lround(static_cast<double>(ph) * ow / pw));
        return {0, (oh - h) / 2, ow, h};
    }
    const int w = static_cast<int>(std::lround(static_cast<double>(pw) * oh / ph));
    return {(ow - w) / 2, 0, w, oh};
}

struct Model {
    std::string name;
    int width, height;
};
const Model kPortrait{"QVR-27inch-Portrait", 1080, 1920};
const Model kLandscape{"QVR-27inch-Landscape", 1920, 1080};

// Checks one output against the picture ffmpeg delivers from its input: turned when a
// portrait picture meets a landscape model (unless rotation is off), fitted and centred
// between white bars, the right way up.
void expect_upright(const fs::path& input, int delivered_w, int delivered_h, const fs::path& output,
                    const Model& model, bool rotation_on) {
    SCOPED_TRACE(input.filename().string() + " on " + model.name);
    const json info = probe(output);
    const json* v = stream_of(info, "video");
    ASSERT_TRUE(v) << output;
    EXPECT_EQ((*v)["width"], model.width);
    EXPECT_EQ((*v)["height"], model.height);
    // The output plays as stored: no rotation of its own.
    EXPECT_FALSE(v->contains("side_data_list") && v->dump().find("\"rotation\"") != std::string::npos) << v->dump();

    const Frame in = first_frame(input, delivered_w, delivered_h);
    std::string expected = quadrants(in, {0, 0, delivered_w, delivered_h});
    ASSERT_EQ(expected.size(), 4u);
    int pw = delivered_w, ph = delivered_h;
    const bool turn = rotation_on && delivered_h > delivered_w && model.width > model.height;
    if (turn) {
        expected = turned_counter_clockwise(expected);
        std::swap(pw, ph);
    }
    const Rect r = fitted(pw, ph, model.width, model.height);
    const Frame out = first_frame(output, model.width, model.height);
    EXPECT_EQ(quadrants(out, r), expected);
    // White bars where the picture does not reach, picture where it does.
    if (r.x > 8) {
        EXPECT_EQ(colour_name(out.at(r.x / 2, model.height / 2)), 'W');
        EXPECT_EQ(colour_name(out.at(model.width - 1 - r.x / 2, model.height / 2)), 'W');
    }
    if (r.y > 8) {
        EXPECT_EQ(colour_name(out.at(model.width / 2, r.y / 2)), 'W');
        EXPECT_EQ(colour_name(out.at(model.width / 2, model.height - 1 - r.y / 2)), 'W');
    }
    EXPECT_NE(colour_name(out.at(r.x + 4, r.y + r.h / 4)), 'W');
    EXPECT_NE(colour_name(out.at(r.x + r.w - 5, r.y + 3 * r.h / 4)), 'W');
}

struct Tagged {
    std::string stem;
    int stored_w, stored_h, degrees;
};
const Tagged kTagged[] = {
    {"stored_landscape_rot90", 160, 90, 90},
    {"stored_landscape_rot270", 160, 90, 270},
    {"stored_portrait_rot90", 90, 160, 90},
    {"stored_portrait_rot270", 90, 160, 270},
};

TEST(CliRealInputs, RotationTaggedClipsComeOutUprightOnBothModels) {
    FfmpegWorkDir work;
    TempDir raw("qvr-cli-raw");
    TempDir in("qvr-cli-tagged");
    for (const auto& t : kTagged) {
        QuadClip c;
        c.width = t.stored_w;
        c.height = t.stored_h;
        const fs::path plain = raw / (t.stem + ".mp4");
        make_quad_clip(c, plain);
        tag_rotation(plain, in / (t.stem + ".mp4"), t.degrees);
    }
    for (const Model& model : {kPortrait, kLandscape}) {
        TempDir out("qvr-cli-upright");
        const ProgramRun r = run_program({"--input", in.str(), "--model", model.name, "--output", out.str()}, work.str());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Completed: 4/4")) << r.out;
        for (const auto& t : kTagged) {
            // A quarter-turn tag: ffmpeg delivers the picture with its sides swapped.
            expect_upright(in / (t.stem + ".mp4"), t.stored_h, t.stored_w, out / (t.stem + "_QVR_encoded.mp4"), model,
                           true);
        }
    }
}

TEST(CliRealInputs, DisableRotationLeavesTheDeliveredPictureUnturned) {
    FfmpegWorkDir work;
    TempDir raw("qvr-cli-raw");
    TempDir in("qvr-cli-tagged");
    QuadClip c;  // stored 160x90, plays portrait
    make_quad_clip(c, raw / "phone.mp4");
    tag_rotation(raw / "phone.mp4", in / "phone.mp4", 90);
    TempDir out("qvr-cli-unturned");
    const ProgramRun r = run_program(
        {"--input", (in / "phone.mp4").string(), "--model", kLandscape.name, "--disable-rotation", "--output", out.str()},
        work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expect_upright(in / "phone.mp4", 90, 160, out / "phone_QVR_encoded.mp4", kLandscape, false);
}

// Frame rates, sizes, bit depths and channel layouts of real-world files: every output
// is the model's picture in yuv420p HEVC with stereo-or-more AAC at the model's rate,
// as long as its input.
TEST(CliRealInputs, HighAndNtscRatesOddSizesTenBitAndSurroundSound) {
    FfmpegWorkDir work;
    TempDir in("qvr-cli-kinds");
    struct Kind {
        std::string stem;
        QuadClip clip;
        std::string rate;  // expected output frame rate
    };
    std::vector<Kind> kinds;
    {
        Kind k{"sixty", {}, "60/1"};
        k.clip.rate = "60";
        kinds.push_back(k);
    }
    {
        Kind k{"ntsc_film", {}, "24000/1001"};
        k.clip.rate = "24000/1001";
        kinds.push_back(k);
    }
    {
        Kind k{"odd_size", {}, "25/1"};
        k.clip.width = 161;
        k.clip.height = 93;
        k.clip.pix_fmt = "yuv444p";  // odd sizes need a format without chroma subsampling
        kinds.push_back(k);
    }
    {
        Kind k{"ten_bit", {}, "25/1"};
        k.clip.pix_fmt = "yuv420p10le";
        kinds.push_back(k);
    }
    {
        Kind k{"surround", {}, "25/1"};
        k.clip.audio_channels = 6;
        kinds.push_back(k);
    }
    for (const auto& k : kinds) make_quad_clip(k.clip, in / (k.stem + ".mp4"));
    // The inputs are what their names say.
    EXPECT_EQ((*stream_of(probe(in / "ten_bit.mp4"), "video"))["pix_fmt"], "yuv420p10le");
    EXPECT_EQ((*stream_of(probe(in / "surround.mp4"), "audio"))["channels"], 6);
    EXPECT_EQ((*stream_of(probe(in / "odd_size.mp4"), "video"))["width"], 161);

    TempDir out("qvr-cli-kinds-out");
    const ProgramRun r = run_program({"--input", in.str(), "--model", kPortrait.name, "--output", out.str()}, work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 5/5")) << r.out;
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.stem);
        const fs::path f = out / (k.stem + "_QVR_encoded.mp4");
        const json info = probe(f);
        const json* v = stream_of(info, "video");
        const json* a = stream_of(info, "audio");
        ASSERT_TRUE(v && a) << info.dump();
        EXPECT_EQ((*v)["width"], kPortrait.width);
        EXPECT_EQ((*v)["height"], kPortrait.height);
        EXPECT_EQ((*v)["codec_name"], "hevc");
        EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
        EXPECT_EQ((*v)["avg_frame_rate"], k.rate);
        EXPECT_EQ((*a)["codec_name"], "aac");
        EXPECT_EQ((*a)["sample_rate"], "48000");
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), k.clip.seconds, 0.15);
        // The landscape picture sits between white bars, the right way up.
        const Rect rect = fitted(k.clip.width, k.clip.height, kPortrait.width, kPortrait.height);
        EXPECT_EQ(quadrants(first_frame(f, kPortrait.width, kPortrait.height), rect), "RGBY");
    }
}

// Names that ffmpeg would read as an option ("-dash-start.mp4") or a protocol
// ("clip:take1.mp4", a folder "Trip: Paris"), relative to the working directory, as
// single files and as a folder: encoded, reported under the names given, and checked.
TEST(CliRealInputs, OptionAndProtocolLookingNamesAsFilesAndFolders) {
    FfmpegWorkDir work;
    const fs::path folder = work.path() / "Trip: Paris";
    fs::create_directories(folder);
    QuadClip c;
    c.width = 96;
    c.height = 64;
    make_quad_clip(c, work.path() / "-dash-start.mp4");
    make_quad_clip(c, work.path() / "clip:take1.mp4");
    make_quad_clip(c, folder / "-dash-start.mp4");
    make_quad_clip(c, folder / "clip:take1.mp4");

    for (const auto& [arg, name] : std::vector<std::pair<std::string, std::string>>{
             {"--input=-dash-start.mp4", "-dash-start"}, {"clip:take1.mp4", "clip:take1"}}) {
        std::vector<std::string> args = {arg, "--model", kPortrait.name};
        if (arg.rfind("--input=", 0) != 0) args.insert(args.begin(), "--input");
        const ProgramRun r = run_program(args, work.str());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "Queued: " + name + ".mp4 -> " + name + "_QVR_encoded.mp4")) << r.out;
        EXPECT_TRUE(has_line(r.out, "Completed: 1/1")) << r.out;
        const json info = probe(work.path() / "QVREncoder_Output" / (name + "_QVR_encoded.mp4"));
        const json* v = stream_of(info, "video");
        ASSERT_TRUE(v);
        EXPECT_EQ((*v)["height"], kPortrait.height);
    }

    const ProgramRun r = run_program({"--input", "Trip: Paris", "--model", kPortrait.name}, work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Found 2 video file(s)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Output folder: Trip: Paris/QVREncoder_Output")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;
    EXPECT_EQ(r.out.find("ffprobe error"), std::string::npos) << r.out;
    const ProgramRun check =
        run_program({"--is-qvr-ready", "--input", "Trip: Paris/QVREncoder_Output", "--model", kPortrait.name}, work.str());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(has_line(check.out, "Summary: 2/2 files compliant")) << check.out;
}

// --enable-filters runs the GPU chain: the outputs have the model's format, sound (a
// silent track for an input without any) and the picture the right way up.
TEST(CliRealInputs, EnableFiltersRunsTheGpuChain) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display (run under xvfb-run -a) - GPU path skipped";
    FfmpegWorkDir work;
    TempDir in("qvr-cli-filters");
    QuadClip with_sound;
    make_quad_clip(with_sound, in / "sound.mp4");
    QuadClip silent;
    silent.audio_channels = 0;
    make_quad_clip(silent, in / "silent.mp4");
    TempDir out("qvr-cli-filters-out");
    const ProgramRun r =
        run_program({"--input", in.str(), "--model", kPortrait.name, "--enable-filters", "--output", out.str()},
                    work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;
    EXPECT_NE(r.out.find("Using OpenGL filter processing"), std::string::npos) << r.out;
    for (const std::string stem : {"sound", "silent"}) {
        SCOPED_TRACE(stem);
        const fs::path f = out / (stem + "_QVR_encoded.mp4");
        const json info = probe(f);
        const json* v = stream_of(info, "video");
        const json* a = stream_of(info, "audio");
        ASSERT_TRUE(v && a) << info.dump();
        EXPECT_EQ((*v)["width"], kPortrait.width);
        EXPECT_EQ((*v)["height"], kPortrait.height);
        EXPECT_EQ((*v)["codec_name"], "hevc");
        EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
        EXPECT_EQ((*a)["sample_rate"], "48000");
        EXPECT_LT(std::stod((*a)["duration"].get<std::string>()), std::stod((*v)["duration"].get<std::string>()) + 0.15);
        const Rect rect = fitted(160, 90, kPortrait.width, kPortrait.height);
        EXPECT_EQ(quadrants(first_frame(f, kPortrait.width, kPortrait.height), rect), "RGBY");
    }
    // The program's own check accepts them (the device needs the sound track).
    const ProgramRun check = run_program({"--is-qvr-ready", "--input", out.str(), "--model", kPortrait.name}, work.str());
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(has_line(check.out, "Summary: 2/2 files compliant")) << check.out;
}

}  // namespace
