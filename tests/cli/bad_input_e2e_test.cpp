// The built QVREncoder on damaged or hostile input: each bad file, presets file or
// ffprobe answer ends the run with a clear error for that input and status 1 (never a
// crash, never "[OK] Success" for a file without a picture), while a good clip beside a
// bad file still converts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::names_in;
using qvr::test::TempDir;

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The start of a presets file with one small H.264 model, so that the encodes are
// quick; its entry ends with "}]}".
std::string small_model(const std::string& width = "320", const std::string& height = "180") {
    return "{\"assets_path\": \"assets\", \"sizes_options\": [{\"name\": \"Small\", \"orientation\": \"landscape\", "
           "\"video_resolution_x\": " +
           width + ", \"video_resolution_y\": " + height +
           ", \"video_codec\": \"libx264\", \"audio_samplerate\": 48000";
}
std::string small_presets(const std::string& width = "320", const std::string& height = "180") {
    return small_model(width, height) + "}]}";
}

// JSON nested `depth` lists deep.
std::string nested_lists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The model entry holding a value nested 100000 lists deep (each model's record is
// copied as it is loaded), and the byte of its list 513 levels down (the file's object,
// the model list and the entry are the first three), counted from 1.
const std::string kDeepPresetsStart = small_model() + ", \"extra\": ";
const std::string kDeepPresets = kDeepPresetsStart + nested_lists(100000) + "}]}";
const std::string kDeepPresetsByte = std::to_string(kDeepPresetsStart.size() + 509 + 1);

// A clip whose video decodes to no frame: the edit list of its video track (its first
// track) starts at a media time far before the first sample. ffmpeg then encodes the
// sound alone and exits 0.
fs::path edit_list_clip(const fs::path& out) {
    qvr::test::make_clip({}, out);
    std::string bytes = qvr::test::read_file(out);
    const std::size_t at = bytes.find("elst");
    if (at == std::string::npos || bytes.at(at + 4) != 0) throw std::runtime_error("no version-0 edit list in the clip");
    // Version and flags (4 bytes), the entry count (4), the first entry's duration (4),
    // then its media time (4): -2^31.
    bytes.replace(at + 16, 4, std::string("\x80\x00\x00\x00", 4));
    qvr::test::write_file(out, bytes);
    return out;
}

// Ten frames at 1000000 frames per second.
fs::path very_fast_clip(const fs::path& out) {
    qvr::test::run_tool({qvr::test::kSystemFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=160x96:rate=1000000", "-frames:v", "10", "-c:v", "libx264", out.string()});
    return out;
}

// A run's setting: by default a folder conversion of the good clip beside the bad input,
// with the system's ffmpeg and ffprobe.
struct Setting {
    TempDir in{"qvr-bad-in"};
    TempDir out{"qvr-bad-out"};
    qvr::test::FfmpegDir tools;
    std::string presets = small_presets();
    // After the program; "{in}" and "{out}" stand for the folders.
    std::vector<std::string> args = {"--input", "{in}", "--mode", "folder", "--model", "Small",
                                     "--output", "{out}", "--disable-cli-progress"};
};

// An ffprobe that runs the system's, except for a file whose name holds `name`: there it
// runs the shell code `sh` instead.
void ffprobe_except(Setting& s, const std::string& name, const std::string& sh) {
    s.tools.write_script("ffprobe", "case \"$*\" in\n  *" + name + "*) " + sh +
                                        " ;;\n  *) exec /usr/bin/ffprobe \"$@\" ;;\nesac\n");
}

struct Case {
    const char* name;
    std::function<void(Setting&)> make;
    std::vector<std::string> texts;  // each in the run's output (standard output or error)
    std::set<std::string> outputs;   // what the output folder holds afterwards
};

TEST(CliBadInput, EachEndsWithAClearErrorForItAndStatusOneWhileAGoodClipBesideItConverts) {
    const std::vector<Case> cases = {
        {"a clip whose video decodes to no frame", [](Setting& s) { edit_list_clip(s.in / "edited.mp4"); },
         {"\n[hw][edited.mp4] No output written to {out}/edited_QVR_encoded.mp4: the encode left no video (it has "
          "no video stream)\n",
          "\n  [X] Failed: edited.mp4\n"},
         {"good_QVR_encoded.mp4"}},
        {"a frame rate of 3000000000/1",
         [](Setting& s) {
             fs::copy_file(qvr::test::landscape_clip(), s.in / "rate.mp4");
             ffprobe_except(s, "rate.mp4",
                            "/usr/bin/ffprobe \"$@\" | sed 's|\"avg_frame_rate\": \"[^\"]*\"|\"avg_frame_rate\": "
                            "\"3000000000/1\"|'");
         },
         {"\nError probing rate.mp4: the video's frame rate 3000000000/1 is out of range (more than 1000 frames "
          "per second)\n"},
         {"good_QVR_encoded.mp4"}},
        {"ten frames at 1000000 frames per second", [](Setting& s) { very_fast_clip(s.in / "fast.mp4"); },
         {"\nError probing fast.mp4: the video's frame rate 1000000/1 is out of range (more than 1000 frames per "
          "second)\n"},
         {"good_QVR_encoded.mp4"}},
        {"ffprobe output nested 200000 deep, checked for readiness",
         [](Setting& s) {
             fs::copy_file(qvr::test::landscape_clip(), s.in / "deep.mp4");
             qvr::test::write_file(s.tools / "deep.json", nested_lists(200000));
             ffprobe_except(s, "deep.mp4", "cat \"$(dirname \"$0\")/deep.json\"");
             s.args = {"--is-qvr-ready", "--input", "{in}", "--model", "Small"};
         },
         {"\"filename\": \"deep.mp4\",\n      \"compliant\": false,\n      \"checks\": {},\n      \"error\": "
          "\"[json.exception.parse_error.101] parse error at byte 513: lists and records nested more than 512 "
          "levels deep\"",
          "\"filename\": \"good.mp4\",\n      \"compliant\": true", "\nSummary: 1/2 files compliant\n"},
         {}},
        {"a config.json nested 100000 deep", [](Setting& s) { s.presets = kDeepPresets; },
         {"\nError loading configuration: Error decoding JSON from 'config.json': parse error at byte " +
          kDeepPresetsByte + ": lists and records nested more than 512 levels deep\n"},
         {}},
        {"a model of 9223372036854775807 x 1080",
         [](Setting& s) { s.presets = small_presets("9223372036854775807", "1080"); },
         {"\nError: Model 'Small' has an invalid video_resolution_x: 9223372036854775807 (the output size must be "
          "a positive whole number, at most 16384)\n"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Setting s;
        fs::copy_file(qvr::test::landscape_clip(), s.in / "good.mp4");
        s.tools.link_real_ffmpeg();
        c.make(s);
        if (!fs::exists(s.tools / "ffprobe")) s.tools.link_real_ffprobe();
        ProgramWithPresets app(s.presets);
        std::vector<std::string> args;
        for (const auto& a : s.args) args.push_back(a == "{in}" ? s.in.str() : a == "{out}" ? s.out.str() : a);
        const ProgramRun r = run_program(args, s.tools.str(), app.exe());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string all = "\n" + r.out + "\n" + r.err;
        for (std::string text : c.texts) {
            for (std::size_t at; (at = text.find("{out}")) != std::string::npos;) text.replace(at, 5, s.out.str());
            EXPECT_TRUE(has_text(all, text)) << text << "\n" << r.out << r.err;
        }
        EXPECT_FALSE(has_text(r.out, "Traceback")) << r.out;
        EXPECT_EQ(names_in(s.out.path()), c.outputs) << r.out;
        if (c.outputs.count("good_QVR_encoded.mp4")) {
            EXPECT_TRUE(has_line(r.out, "  [OK] Success: good.mp4")) << r.out;
            EXPECT_EQ(qvr::test::video_frame_count(s.out / "good_QVR_encoded.mp4"),
                      qvr::test::video_frame_count(qvr::test::landscape_clip()));
        }
    }
}

}  // namespace
