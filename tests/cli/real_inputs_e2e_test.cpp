// End to end on the kinds of files users bring: phone clips with rotation tags, high and
// NTSC frame rates, odd sizes, 10-bit video and 5.1 sound. The built QVREncoder runs as
// a child process; its outputs are probed and their pixels sampled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    std::string sar;         // the pixels' shape ("64/45"); "" leaves them square
    double ts_offset = 0.0;  // timestamps start this late, as in a cut from a longer recording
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
                 "drawbox=x=iw/2:y=ih/2:w=iw-iw/2:h=ih-ih/2:color=0xFFFF00:t=fill" +
                     (c.sar.empty() ? std::string() : ",setsar=" + c.sar),
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", c.pix_fmt});
    if (c.audio_channels > 0) {
        argv.insert(argv.end(), {"-c:a", "aac", "-ac", std::to_string(c.audio_channels), "-shortest"});
    }
    if (c.ts_offset != 0.0) argv.insert(argv.end(), {"-output_ts_offset", std::to_string(c.ts_offset)});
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
// sar: the width of a delivered pixel against its height; a player shows the picture
// delivered_w * sar wide, and the output must show it so with square pixels. With
// `bars_white` off (the filter chain paints its bars) only the picture is checked.
void expect_upright(const fs::path& input, int delivered_w, int delivered_h, const fs::path& output,
                    const Model& model, bool rotation_on, double sar = 1.0, bool bars_white = true) {
    SCOPED_TRACE(input.filename().string() + " on " + model.name);
    const json info = probe(output);
    const json* v = stream_of(info, "video");
    ASSERT_TRUE(v) << output;
    EXPECT_EQ((*v)["width"], model.width);
    EXPECT_EQ((*v)["height"], model.height);
    // The output plays as stored: no rotation of its own.
    EXPECT_FALSE(v->contains("side_data_list") && v->dump().find("\"rotation\"") != std::string::npos) << v->dump();
    // Non-square pixels in, square pixels out.
    if (sar != 1.0) {
        EXPECT_EQ(v->value("sample_aspect_ratio", ""), "1:1") << v->dump();
    }

    const Frame in = first_frame(input, delivered_w, delivered_h);
    std::string expected = quadrants(in, {0, 0, delivered_w, delivered_h});
    ASSERT_EQ(expected.size(), 4u);
    int pw = static_cast<int>(std::lround(delivered_w * sar)), ph = delivered_h;
    const bool turn = rotation_on && ph > pw && model.width > model.height;
    if (turn) {
        expected = turned_counter_clockwise(expected);
        std::swap(pw, ph);
    }
    const Rect r = fitted(pw, ph, model.width, model.height);
    const Frame out = first_frame(output, model.width, model.height);
    EXPECT_EQ(quadrants(out, r), expected);
    if (!bars_white) return;
    // White bars where the picture does not reach, picture where it does: a few pixels
    // either side of each edge the display shape puts there.
    const int m = 8;
    if (r.x > m) {
        EXPECT_EQ(colour_name(out.at(r.x - m, r.y + r.h / 4)), 'W') << "left edge at " << r.x;
        EXPECT_NE(colour_name(out.at(r.x + m, r.y + r.h / 4)), 'W') << "left edge at " << r.x;
        EXPECT_NE(colour_name(out.at(r.x + r.w - 1 - m, r.y + r.h / 4)), 'W') << "right edge at " << r.x + r.w;
        EXPECT_EQ(colour_name(out.at(r.x + r.w - 1 + m, r.y + r.h / 4)), 'W') << "right edge at " << r.x + r.w;
    } else {
        EXPECT_NE(colour_name(out.at(m, r.y + r.h / 4)), 'W') << "the picture reaches the left side";
    }
    if (r.y > m) {
        EXPECT_EQ(colour_name(out.at(r.x + r.w / 4, r.y - m)), 'W') << "top edge at " << r.y;
        EXPECT_NE(colour_name(out.at(r.x + r.w / 4, r.y + m)), 'W') << "top edge at " << r.y;
        EXPECT_NE(colour_name(out.at(r.x + r.w / 4, r.y + r.h - 1 - m)), 'W') << "bottom edge at " << r.y + r.h;
        EXPECT_EQ(colour_name(out.at(r.x + r.w / 4, r.y + r.h - 1 + m)), 'W') << "bottom edge at " << r.y + r.h;
    } else {
        EXPECT_NE(colour_name(out.at(r.x + r.w / 4, m)), 'W') << "the picture reaches the top";
    }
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

// ---- what a player sees of the files people really have ---------------------------------

// One kind of real file: what is made in the input folder, the arguments after
// "--input <folder> --output <folder>", how many runs in a row, and what a player would
// see of the outcome.
struct PlayerRow {
    std::string name;
    std::function<void(const fs::path& in)> make;
    std::vector<std::string> args;
    std::function<void(const fs::path& in, const fs::path& out, const ProgramRun& r)> check;
    int runs = 1;
    bool gpu = false;
};

std::ostream& operator<<(std::ostream& o, const PlayerRow& row) { return o << row.name; }

double seconds_of(const json& record) {
    return record.contains("duration") ? std::stod(record["duration"].get<std::string>()) : -1.0;
}

// A clip of non-square pixels (sar "n/d", worth sar_value), tagged with a quarter turn
// when `degrees` is set, checked on `model`: the display shape fitted, square pixels out.
PlayerRow pixel_shape_row(const std::string& name, int w, int h, const std::string& sar, double sar_value,
                          const Model& model, int degrees = 0, bool gpu = false) {
    PlayerRow row;
    row.name = name;
    row.gpu = gpu;
    row.make = [=](const fs::path& in) {
        QuadClip c;
        c.width = w;
        c.height = h;
        c.sar = sar;
        if (!degrees) return make_quad_clip(c, in / "shaped.mp4");
        const fs::path raw = in.parent_path() / (in.filename().string() + "-raw.mp4");
        make_quad_clip(c, raw);
        tag_rotation(raw, in / "shaped.mp4", degrees);
        fs::remove(raw);
    };
    row.args = {"--model", model.name};
    if (gpu) row.args.push_back("--enable-filters");
    row.check = [=](const fs::path& in, const fs::path& out, const ProgramRun& r) {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A quarter turn delivers the picture with its sides, and its pixels' shape, swapped.
        const int dw = degrees ? h : w, dh = degrees ? w : h;
        const double shape = degrees ? 1.0 / sar_value : sar_value;
        expect_upright(in / "shaped.mp4", dw, dh, out / "shaped_QVR_encoded.mp4", model, true, shape, !gpu);
    };
    return row;
}

std::vector<PlayerRow> player_rows() {
    std::vector<PlayerRow> rows;
    // PAL 16:9 (720x576 at 64:45) and HDV (1440x1080 at 4:3), in small.
    rows.push_back(pixel_shape_row("PalWideOnLandscape", 96, 64, "64/45", 64.0 / 45.0, kLandscape));
    rows.push_back(pixel_shape_row("PalWideOnPortrait", 96, 64, "64/45", 64.0 / 45.0, kPortrait));
    rows.push_back(pixel_shape_row("HdvOnLandscape", 144, 108, "4/3", 4.0 / 3.0, kLandscape));
    rows.push_back(pixel_shape_row("HdvOnPortrait", 144, 108, "4/3", 4.0 / 3.0, kPortrait));
    rows.push_back(pixel_shape_row("PalWideTurnedOnLandscape", 96, 64, "64/45", 64.0 / 45.0, kLandscape, 90));
    rows.push_back(pixel_shape_row("PalWideThroughTheFilterChain", 96, 64, "64/45", 64.0 / 45.0, kLandscape, 0, true));

    {
        PlayerRow row;
        row.name = "LateStartWithoutSound";
        row.make = [](const fs::path& in) {
            QuadClip c;
            c.width = 96;
            c.height = 64;
            c.seconds = 2.0;
            c.audio_channels = 0;
            c.ts_offset = 10.0;
            make_quad_clip(c, in / "late_cut.mkv");  // no stream durations: the container's counts the offset
            make_quad_clip(c, in / "late_take.mp4");
        };
        row.args = {"--model", kPortrait.name};
        row.check = [](const fs::path&, const fs::path& out, const ProgramRun& r) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            for (const char* stem : {"late_cut", "late_take"}) {
                SCOPED_TRACE(stem);
                const json info = probe(out / (std::string(stem) + "_QVR_encoded.mp4"));
                const json* v = stream_of(info, "video");
                const json* a = stream_of(info, "audio");
                ASSERT_TRUE(v && a) << info.dump();
                EXPECT_NEAR(seconds_of(*v), 2.0, 0.1);
                EXPECT_NEAR(seconds_of(*a), seconds_of(*v), 0.1);
                EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.1);
            }
        };
        rows.push_back(row);
    }
    {
        PlayerRow row;
        row.name = "CoverArtOnly";
        row.make = [](const fs::path& in) {
            const fs::path png = in.parent_path() / (in.filename().string() + "-cover.png");
            auto r = run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=0x00FF00:s=64x64", "-frames:v", "1", png.string()});
            ASSERT_EQ(r.returncode, 0) << r.err;
            r = run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=48000:duration=1", "-i", png.string(), "-map", "0:a", "-map",
                          "1:v", "-c:a", "aac", "-c:v", "png", "-disposition:v:0", "attached_pic",
                          (in / "song.mp4").string()});
            ASSERT_EQ(r.returncode, 0) << r.err;
            fs::remove(png);
        };
        row.args = {"--model", kPortrait.name};
        row.check = [](const fs::path& in, const fs::path& out, const ProgramRun& r) {
            // The input is what its name says: sound and a cover picture.
            const json song = probe(in / "song.mp4");
            const json* cover = stream_of(song, "video");
            ASSERT_TRUE(cover);
            EXPECT_EQ((*cover)["disposition"]["attached_pic"], 1);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(has_line(r.out, "Skipping song.mp4: No video stream found")) << r.out;
            EXPECT_TRUE(has_line(r.out, "No valid video files to process.")) << r.out;
            EXPECT_FALSE(fs::exists(out / "song_QVR_encoded.mp4"));
        };
        rows.push_back(row);
    }
    {
        PlayerRow row;
        row.name = "CoverArtBesideTheVideo";
        row.make = [](const fs::path& in) {
            QuadClip c;
            c.width = 96;
            c.height = 64;
            c.seconds = 1.0;
            const fs::path plain = in.parent_path() / (in.filename().string() + "-plain.mp4");
            const fs::path png = in.parent_path() / (in.filename().string() + "-cover.png");
            make_quad_clip(c, plain);
            auto r = run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=0x00FF00:s=64x64", "-frames:v", "1", png.string()});
            ASSERT_EQ(r.returncode, 0) << r.err;
            r = run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", plain.string(), "-i",
                          png.string(), "-map", "0:v", "-map", "0:a", "-map", "1:v", "-c:v:0", "copy", "-c:a", "copy",
                          "-c:v:1", "png", "-disposition:v:1", "attached_pic", (in / "with_cover.mp4").string()});
            ASSERT_EQ(r.returncode, 0) << r.err;
            fs::remove(plain);
            fs::remove(png);
        };
        row.args = {"--model", kLandscape.name};
        row.check = [](const fs::path& in, const fs::path& out, const ProgramRun& r) {
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const json info = probe(out / "with_cover_QVR_encoded.mp4");
            const json* v = stream_of(info, "video");
            ASSERT_TRUE(v) << info.dump();
            EXPECT_NEAR(seconds_of(*v), 1.0, 0.1);
            EXPECT_EQ((*v)["nb_read_frames"], "25");
            expect_upright(in / "with_cover.mp4", 96, 64, out / "with_cover_QVR_encoded.mp4", kLandscape, true);
        };
        rows.push_back(row);
    }
    {
        PlayerRow row;
        row.name = "UnreadFilesAreCounted";
        row.make = [](const fs::path& in) {
            QuadClip c;
            c.width = 96;
            c.height = 64;
            make_quad_clip(c, in / "good.mp4");
            std::ofstream(in / "zero.mp4").flush();
            // Half copied: the start of a file whose index comes at its end.
            std::ifstream whole(in / "good.mp4", std::ios::binary);
            std::string head(2000, '\0');
            whole.read(head.data(), static_cast<std::streamsize>(head.size()));
            std::ofstream(in / "cut.mp4", std::ios::binary).write(head.data(), whole.gcount());
            auto r = run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "aac",
                               (in / "sound.mp4").string()});
            ASSERT_EQ(r.returncode, 0) << r.err;
        };
        row.args = {"--model", kPortrait.name};
        row.check = [](const fs::path&, const fs::path& out, const ProgramRun& r) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(fs::exists(out / "good_QVR_encoded.mp4"));
            EXPECT_TRUE(has_line(r.out, "  [OK] Success: good.mp4")) << r.out;
            EXPECT_TRUE(has_line(r.out, "Skipping sound.mp4: No video stream found")) << r.out;
            EXPECT_TRUE(has_line(r.out, "Completed: 1/1")) << r.out;
            EXPECT_TRUE(has_line(r.out, "Failed: 0")) << r.out;
            EXPECT_TRUE(has_line(r.out, "Left out: 3 (could not be read: 2, no video stream: 1)")) << r.out;
            // Each unreadable file's line is followed by ffprobe's own reason.
            const auto lines = lines_of(r.out);
            for (const std::string name : {"zero.mp4", "cut.mp4"}) {
                const std::string said = "Error probing " + name + ": ffprobe error (see stderr output for detail)";
                const auto at = std::find(lines.begin(), lines.end(), said);
                ASSERT_NE(at, lines.end()) << r.out;
                ASSERT_NE(at + 1, lines.end()) << r.out;
                EXPECT_NE((at + 1)->find(name + ": Invalid data found when processing input"), std::string::npos)
                    << *(at + 1);
            }
        };
        rows.push_back(row);
    }
    {
        PlayerRow row;
        row.name = "OneNameTwoInputs";
        row.make = [](const fs::path& in) {
            QuadClip c;
            c.width = 96;
            c.height = 64;
            c.seconds = 1.0;
            make_quad_clip(c, in / "clip.MOV");
            c.seconds = 0.6;
            make_quad_clip(c, in / "clip.mp4");
        };
        row.args = {"--model", kPortrait.name};
        row.runs = 2;
        row.check = [](const fs::path&, const fs::path& out, const ProgramRun& r) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(has_line(r.out, "Completed: 2/2")) << r.out;
            EXPECT_EQ(r.out.find("Traceback"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("not overwriting"), std::string::npos) << r.out;
            // Each input's line names its own output, and that output is its encode.
            std::map<std::string, std::string> named;
            for (const auto& l : lines_of(r.out))
                for (const std::string input : {"clip.MOV", "clip.mp4"})
                    if (l.rfind("Queued: " + input + " -> ", 0) == 0)
                        named[input] = l.substr(std::string("Queued: " + input + " -> ").size());
            ASSERT_EQ(named.size(), 2u) << r.out;
            EXPECT_NE(named["clip.MOV"], named["clip.mp4"]);
            EXPECT_EQ(named["clip.MOV"], "clip_MOV_QVR_encoded.mp4");
            EXPECT_EQ(named["clip.mp4"], "clip_mp4_QVR_encoded.mp4");
            for (const auto& [input, output] : named) {
                SCOPED_TRACE(input);
                const json info = probe(out / output);
                const json* v = stream_of(info, "video");
                ASSERT_TRUE(v);
                EXPECT_NEAR(seconds_of(*v), input == "clip.MOV" ? 1.0 : 0.6, 0.1);
            }
            std::size_t outputs = 0;
            for (const auto& e : fs::directory_iterator(out)) outputs += e.path().extension() == ".mp4";
            EXPECT_EQ(outputs, 2u);
        };
        rows.push_back(row);
    }
    return rows;
}

class CliPlayerView : public ::testing::TestWithParam<PlayerRow> {};

TEST_P(CliPlayerView, RealFilesComeOutAsAPlayerExpects) {
    const PlayerRow& row = GetParam();
    if (row.gpu) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display (run under xvfb-run -a) - GPU path skipped";
    }
    FfmpegWorkDir work;
    TempDir in("qvr-cli-player-in");
    TempDir out("qvr-cli-player-out");
    row.make(in.path());
    if (HasFatalFailure()) return;
    for (int run = 1; run <= row.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<std::string> args = {"--input", in.str(), "--output", out.str()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ProgramRun r = run_program(args, work.str());
        row.check(in.path(), out.path(), r);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CliPlayerView, ::testing::ValuesIn(player_rows()),
                         [](const ::testing::TestParamInfo<PlayerRow>& info) { return info.param.name; });

}  // namespace
