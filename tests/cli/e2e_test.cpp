// End to end: the built QVREncoder run as a child process from a temporary FFmpeg
// directory (links to the system ffmpeg and ffprobe) on tiny clips made here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/cli_test_support.h"
#include "support/clips.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace {

using namespace qvr::clitest;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using qvr::test::TempDir;

// Starts the built program in a working directory with links to the system tools and judges it by
// its exit status, its console lines and the files it leaves. Small clips are generated as input,
// and outputs are measured with ffprobe, apart from what the program says about them. The model
// listing and the validation report are parsed back from the console text, so expected sizes come
// from the program's own listing instead of fixed numbers. Each test makes its own temporary
// folders, so the tests can run in any order.
const std::string kModel = "QVR-27inch-Portrait";

// Draws a test pattern at 25 frames per second, with a 440 Hz tone if asked. It returns void
// because gtest's ASSERT macros need that; a failed assertion leaves this function only, and the
// calling test runs on.
void make_clip(const fs::path& out, int w, int h, double seconds, bool audio) {
    qvr::ProcessOptions o;
    o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" +
                  std::to_string(seconds)};
    // The tone is a second input and has to precede the codec options: ffmpeg applies options to
    // the next file named, and those are meant for the output.
    if (audio) {
        o.argv.insert(o.argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" +
                                                               std::to_string(seconds)});
    }
    o.argv.insert(o.argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (audio) o.argv.insert(o.argv.end(), {"-c:a", "aac", "-shortest"});
    o.argv.push_back(out.string());
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    auto r = qvr::run_capture(o, 60.0);
    ASSERT_EQ(r.returncode, 0) << r.err;
}

// A clip whose header reads fine but whose picture data is gone: ffprobe accepts it,
// decoding fails.
void make_corrupt_clip(const fs::path& out) {
    make_clip(out, 160, 90, 1.0, false);
    std::string bytes = qvr::test::read_file(out);
    qvr::ProcessOptions o;
    // ffmpeg normally writes an MP4's index after the media data. "+faststart" moves it to the
    // front, so that everything behind the media marker can be wiped with the header intact; "-c
    // copy" avoids a second encode.
    o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", out.string(), "-c", "copy",
              "-movflags", "+faststart", out.string() + ".fs.mp4"};
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    ASSERT_EQ(qvr::run_capture(o, 60.0).returncode, 0);
    bytes = qvr::test::read_file(out.string() + ".fs.mp4");
    fs::remove(out.string() + ".fs.mp4");
    const auto mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    // The four letters "mdat" stay, so the box is still recognised: found at offset 1000, the
    // zeros start at 1004. The file keeps its length, and with it the sizes and offsets recorded
    // in the header remain valid.
    for (size_t i = mdat + 4; i < bytes.size(); ++i) bytes[i] = '\0';
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // function returns.
    std::ofstream(out, std::ios::binary) << bytes;
}

json probe(const fs::path& file) {
    qvr::ProcessOptions o;
    // "-count_frames" makes ffprobe decode the streams and report nb_read_frames, a real count
    // instead of the container's claim.
    o.argv = {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", file.string()};
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    auto r = qvr::run_capture(o, 60.0);
    EXPECT_EQ(r.returncode, 0) << r.err;
    return json::parse(r.out);
}

// Returns the first stream of that type, or null. The pointer leads into `info`, so the caller
// must keep that object alive while using it.
const json* stream_of(const json& info, const std::string& type) {
    for (const auto& s : info["streams"])
        if (s.value("codec_type", "") == type) return &s;
    return nullptr;
}

struct ModelInfo {
    int width = 0, height = 0;
    std::string codec;
};

// The models as --print-models lists them.
std::map<std::string, ModelInfo> listed_models(const std::string& out) {
    std::map<std::string, ModelInfo> models;
    const std::regex res(R"(    Resolution: (\d+)x(\d+))");
    std::string current;
    for (const auto& l : lines_of(out)) {
        std::smatch m;
        // Indentation tells the lines apart: exactly two spaces start a model, four or more belong
        // to the model above.
        if (l.rfind("  ", 0) == 0 && l.rfind("    ", 0) != 0) {
            current = l.substr(2);
            // The bare lookup creates the entry with zero sizes, so a model without a readable
            // resolution line still appears, with width 0.
            models[current];
        } else if (std::regex_match(l, m, res) && !current.empty()) {
            models[current].width = std::stoi(m[1]);
            models[current].height = std::stoi(m[2]);
        } else if (l.rfind("    Codec: ", 0) == 0 && !current.empty()) {
            // 11 is the length of "    Codec: ", four spaces included; the rest of the line is the
            // codec.
            models[current].codec = l.substr(11);
        }
    }
    return models;
}

// The JSON report printed between the banner lines.
json report_of(const std::string& out) {
    const std::string bar(60, '=');
    const std::string head = bar + "\nVALIDATION REPORT\n" + bar + "\n";
    const auto b = out.find(head);
    // Without a report the result is a JSON null, which callers catch with is_object().
    if (b == std::string::npos) return json();
    const auto start = b + head.size();
    // The search begins behind the heading, so the heading's own bars cannot be taken for the
    // closing one.
    const auto end = out.find("\n" + bar + "\n", start);
    return json::parse(out.substr(start, end - start));
}

TEST(CliEndToEnd, PrintModelsListsTheShippedModels) {
    FfmpegWorkDir work;
    const ProgramRun r = run_program({"--print-models"}, work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Available Models:\n" + std::string(60, '=') + "\n"), std::string::npos);

    // Every model of the shipped presets file, in its order.
    std::ifstream in(fs::path(QVR_SOURCE_DIR) / "config" / "config.json");
    ASSERT_TRUE(in) << "no shipped presets file";
    const json cfg = json::parse(in);
    ASSERT_TRUE(cfg.contains("sizes_options"));
    // Entries without a name are left out and a repeated name counts once, at its first place; the
    // listing is held to the same rule.
    std::vector<std::string> shipped;
    for (const auto& m : cfg["sizes_options"])
        if (m.value("name", "") != "" && std::find(shipped.begin(), shipped.end(), m["name"]) == shipped.end())
            shipped.push_back(m["name"]);
    std::vector<std::string> printed;
    for (const auto& l : lines_of(r.out))
        if (l.rfind("  ", 0) == 0 && l.rfind("    ", 0) != 0) printed.push_back(l.substr(2));
    // Comparing vectors checks the order as well as the names.
    EXPECT_EQ(printed, shipped);
    const auto models = listed_models(r.out);
    ASSERT_TRUE(models.count(kModel));
    EXPECT_GT(models.at(kModel).height, models.at(kModel).width);
    // Debian's ffmpeg is a GPL build: HEVC models are listed with libx265.
    EXPECT_EQ(r.out.find("    Codec: libkvazaar"), std::string::npos);
    // The presets file gives this model libkvazaar, as the unchecked listing in the next test
    // shows. libx265 here is thus the result of asking ffmpeg for its encoders.
    EXPECT_EQ(models.at(kModel).codec, "libx265");
}

// An ffmpeg that cannot be asked for its encoders (it exits 127, as one whose libraries
// are missing does; or it is not executable): the models are listed unchecked, with the
// cause named, never as an FFmpeg not yet installed; the status is 0.
TEST(CliEndToEnd, PrintModelsWithAnFfmpegThatCannotBeAskedNamesTheCause) {
    struct Row {
        const char* name;
        bool executable;
        std::string cause;
    };
    const std::string loader_line = "error while loading shared libraries: libavdevice.so.59: cannot open shared "
                                    "object file: No such file or directory";
    // Both rows use the same script. In the second it never starts, so the cause comes from the
    // failed launch and not from the script's message.
    const Row rows[] = {{"exits 127", true, "exit status 127: " + loader_line},
                        {"not executable", false, "Permission denied"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FfmpegWorkDir work;
        const fs::path exe = work.path() / "ffmpeg";
        // The link must go before the script is written, since writing through it would aim at the
        // system's /usr/bin/ffmpeg.
        fs::remove(exe);
        qvr::test::write_file(exe, "#!/bin/sh\necho '" + loader_line + "' >&2\nexit 127\n");
        // With no execute bit for anyone, Linux refuses to start the file even for root, so the
        // row holds in a container too.
        fs::permissions(exe, r.executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
        const ProgramRun run = run_program({"--print-models"}, work.str());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::vector<std::string> lines = lines_of(run.out);
        const std::string line = "[ConfigManager] Codecs not checked, using config defaults: could not list the "
                                 "encoders of " + exe.string() + ": " + r.cause;
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << run.out;
        EXPECT_EQ((run.out + run.err).find("not yet installed"), std::string::npos) << run.out;
        // Unchecked, the models keep the codecs of the presets file.
        const auto models = listed_models(run.out);
        ASSERT_TRUE(models.count(kModel)) << run.out;
        // This is the codec as configured; a successful check would have replaced it with libx265.
        EXPECT_EQ(models.at(kModel).codec, "libkvazaar");
    }
}

TEST(CliEndToEnd, FolderBatchThenValidation) {
    FfmpegWorkDir work;
    const ProgramRun listing = run_program({"--print-models"}, work.str());
    const auto model = listed_models(listing.out)[kModel];
    // Looking up a model that is not listed yields a default entry, so a width of 0 means the
    // listing lacks it.
    ASSERT_GT(model.width, 0) << listing.out;

    TempDir in("qvr-cli-in");
    // Three containers, both orientations and one clip without sound, so that scaling and the
    // sound track are tried on differing inputs.
    make_clip(in / "portrait.mp4", 90, 160, 0.4, true);
    make_clip(in / "landscape.mov", 160, 90, 0.4, true);
    make_clip(in / "silent.mkv", 90, 160, 0.4, false);
    TempDir out("qvr-cli-out");
    // Neither level exists yet; the program has to create both.
    const std::string out_dir = (out / "nested" / "deeper").string();

    const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--fps30", "--output", out_dir}, work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Mode: Folder"));
    EXPECT_TRUE(has_line(r.out, "Found 3 video file(s)"));
    EXPECT_TRUE(has_line(r.out, "Output folder: " + out_dir));
    EXPECT_TRUE(has_line(r.out, "Queued: landscape.mov -> landscape_QVR_encoded.mp4"));
    EXPECT_TRUE(has_line(r.out, "Processing 3 file(s)..."));
    EXPECT_TRUE(has_line(r.out, "Completed: 3/3"));
    EXPECT_TRUE(has_line(r.out, "Failed: 0"));
    EXPECT_TRUE(has_line(r.out, "Batch Complete!"));

    // Progress lines per file: index, total, frames done, expected frames.
    std::map<int, std::pair<long, long>> last;
    const std::regex progress(R"(## PROGRESS ##,(\d+),3,(\d+),(\d+))");
    for (const auto& l : lines_of(r.out)) {
        std::smatch m;
        // Later lines overwrite earlier ones of the same file, which leaves each file's final
        // progress to be judged.
        if (std::regex_match(l, m, progress)) last[std::stoi(m[1])] = {std::stol(m[2]), std::stol(m[3])};
    }
    ASSERT_EQ(last.size(), 3u) << r.out;
    for (const auto& [index, frames] : last) {
        EXPECT_EQ(frames.second, 12) << "file " << index;  // 0.4 s at 30 frames/s
        // The last line must reach the expected total: a count that stops at 11 of 12 fails here.
        EXPECT_EQ(frames.first, frames.second) << "file " << index;
    }

    for (const char* stem : {"portrait", "landscape", "silent"}) {
        const fs::path f = fs::path(out_dir) / (std::string(stem) + "_QVR_encoded.mp4");
        ASSERT_TRUE(fs::exists(f)) << f;
        const json info = probe(f);
        const json* v = stream_of(info, "video");
        ASSERT_TRUE(v);
        EXPECT_EQ((*v)["width"], model.width) << stem;
        EXPECT_EQ((*v)["height"], model.height) << stem;
        EXPECT_EQ((*v)["codec_name"], "hevc") << stem;
        // HEVC in an MP4 can be tagged hvc1 or hev1, and codec_name reads "hevc" for both, so the
        // tag needs a check of its own.
        EXPECT_EQ((*v)["codec_tag_string"], "hvc1") << stem;
        // ffprobe writes this count as a string, hence the quotes. The clips hold 10 frames at 25
        // per second; 12 shows that --fps30 took effect over the same 0.4 seconds.
        EXPECT_EQ((*v)["nb_read_frames"], "12") << stem;
        // This holds for "silent" as well, whose input had no sound: the encode has to add a
        // track.
        EXPECT_TRUE(stream_of(info, "audio")) << stem;
    }

    // Our own outputs comply with the model.
    const ProgramRun ok = run_program({"--is-qvr-ready", "--input", out_dir, "--model", kModel}, work.str());
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_TRUE(has_line(ok.out, "Summary: 3/3 files compliant")) << ok.out;
    const json good = report_of(ok.out);
    ASSERT_TRUE(good.is_object()) << ok.out;
    EXPECT_EQ(good["preset"], kModel);
    EXPECT_EQ(good["compliant"], 3);

    // The raw inputs do not (wrong size, H.264, no audio in one).
    const ProgramRun bad = run_program({"--is-qvr-ready", "--input", in.str(), "--model", kModel}, work.str());
    EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
    const json report = report_of(bad.out);
    ASSERT_TRUE(report.is_object()) << bad.out;
    EXPECT_EQ(report["total_files"], 3);
    EXPECT_EQ(report["non_compliant"], 3);
    // `json` is nlohmann's ordered_json, which keeps keys in the order of the text. With the plain
    // json type they would come back sorted and this check would say nothing about the report's
    // layout.
    std::vector<std::string> keys;
    for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"validation_date", "preset", "total_files", "compliant",
                                              "non_compliant", "files"}));
    // The whole stamp must match: UTC with a closing Z, and a fraction of either six digits or
    // none.
    EXPECT_TRUE(std::regex_match(report["validation_date"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
    for (const auto& f : report["files"]) {
        EXPECT_FALSE(f["compliant"].get<bool>());
        EXPECT_FALSE(f["checks"]["resolution"]["passed"].get<bool>());
        if (f["filename"] == "silent.mkv") {
            // Missing sound is noted inside its own check; the other checks of the file are still
            // reported, as the resolution above shows.
            EXPECT_EQ(f["checks"]["audio_samplerate"]["note"], "No audio stream found");
        }
    }

    // Ready means every file is: one compliant output beside one raw clip is not.
    TempDir mixed("qvr-cli-mixed");
    // The copied output passes and the raw .mov does not, so a status of 0 here would mean that
    // one good file was enough.
    fs::copy_file(fs::path(out_dir) / "portrait_QVR_encoded.mp4", mixed / "portrait_QVR_encoded.mp4");
    fs::copy_file(in / "landscape.mov", mixed / "landscape.mov");
    const ProgramRun half = run_program({"--is-qvr-ready", "--input", mixed.str(), "--model", kModel}, work.str());
    EXPECT_EQ(half.status, 1) << half.out << half.err;
    EXPECT_TRUE(has_line(half.out, "Summary: 1/2 files compliant")) << half.out;
}

// A music file's cover picture is not the video to check: the file has none.
TEST(CliEndToEnd, ValidationOfAMusicFileWithACoverFindsNoVideo) {
    FfmpegWorkDir work;
    TempDir in("qvr-cli-cover");
    // ffprobe lists an embedded cover as a video stream too, so a search by stream type alone
    // would measure the picture and report a wrong size instead of a missing video.
    fs::copy_file(qvr::test::cover_only_clip(), in / "song.mp4");
    const ProgramRun r =
        run_program({"--is-qvr-ready", "--input", (in / "song.mp4").string(), "--model", kModel}, work.str());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Summary: 0/1 files compliant")) << r.out;
    const json report = report_of(r.out);
    ASSERT_TRUE(report.is_object()) << r.out;
    // The shape is asserted before any element is read, because at() throws on a missing key or
    // index and would hide the program's output.
    ASSERT_TRUE(report.contains("files") && report.at("files").is_array()) << r.out;
    ASSERT_EQ(report.at("files").size(), 1u) << r.out;
    const json& f = report.at("files").at(0);
    ASSERT_TRUE(f.is_object()) << r.out;
    // A key that is missing reads as a text that no check expects.
    const auto field = [&f](const char* key) { return f.contains(key) ? f.at(key) : json("<missing " + std::string(key) + ">"); };
    EXPECT_EQ(field("filename"), "song.mp4");
    EXPECT_EQ(field("compliant"), false);
    EXPECT_EQ(field("error"), "No video stream found") << r.out;
    // An empty record shows that no check was run against the cover picture.
    EXPECT_EQ(field("checks"), json::object()) << r.out;
}

TEST(CliEndToEnd, CorruptFileFailsTheRestIsEncoded) {
    FfmpegWorkDir work;
    TempDir in("qvr-cli-in");
    make_clip(in / "good.mp4", 90, 160, 0.4, true);
    // Its header is readable, so this file gets through probing and is queued; it fails only once
    // its pictures are decoded.
    make_corrupt_clip(in / "bad.mp4");
    qvr::test::write_file(in / "notes.txt", "not a video");
    const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--disable-cli-progress"}, work.str());
    // One failure is enough for status 1, although the other file is encoded.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Two, not three: the text file in the folder is passed over.
    EXPECT_TRUE(has_line(r.out, "Found 2 video file(s)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  [X] Failed: bad.mp4")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  [OK] Success: good.mp4")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Completed: 1/2"));
    EXPECT_TRUE(has_line(r.out, "Failed: 1"));
    // The switch removes the machine-readable progress lines; the result lines checked above stay.
    EXPECT_EQ(r.out.find("## PROGRESS ##"), std::string::npos);
    // Default output folder inside the input folder.
    EXPECT_TRUE(fs::exists(in / "QVREncoder_Output" / "good_QVR_encoded.mp4"));
}

TEST(CliEndToEnd, StatusesOfTheCommandLine) {
    FfmpegWorkDir work;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_line;  // a line expected on stdout ("" = none)
        std::string err_text;  // text expected on stderr ("" = none)
    };
    // The table also fixes which request wins: help over an unknown option, --is-qvr-ready over
    // --print-models, and --print-models over a batch. An empty --input counts as missing, and an
    // unknown model is reported ahead of a missing input. Parser errors give status 2 on standard
    // error, later ones status 1 on standard output.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "QVREncoder - Command-line tool for encoding videos for Corvane Displays", ""},
        {{"--bogus", "-h"}, 0, "options:", ""},
        {{"--ffmpeg-mode", "GPL"}, 2, "",
         "QVREncoder.exe: error: argument --ffmpeg-mode: invalid choice: 'GPL' (choose from 'lgpl', 'gpl')"},
        {{"stray"}, 2, "", "QVREncoder.exe: error: unrecognized arguments: stray"},
        {{"--fps30"}, 1, "Error: No arguments provided. Use --help for usage information.", ""},
        {{"--ffmpeg-mode", "gpl"}, 1, "Error: No arguments provided. Use --help for usage information.", ""},
        {{"--model", "M"}, 1, "Error: --input is required in CLI mode", ""},
        {{"--input", "a.mp4"}, 1, "Error: --model is required in CLI mode", ""},
        {{"--input", "", "--model", "M"}, 1, "Error: --input is required in CLI mode", ""},
        {{"--is-qvr-ready", "--print-models"}, 1, "Error: --is-qvr-ready requires --input and --model arguments", ""},
        {{"--print-models", "--input", "a.mp4", "--model", "M"}, 0, "Available Models:", ""},
        {{"--input", "nope.mp4", "--model", kModel}, 1, "Error: Input file 'nope.mp4' not found.", ""},
        {{"--input", "nope.mp4", "--model", "NoSuchModel"}, 1,
         "Error: Model 'NoSuchModel' not found in configuration.", ""},
        {{"--is-qvr-ready", "--input", "nope", "--model", "NoSuchModel"}, 1, "Error: Preset 'NoSuchModel' not found",
         ""},
        {{"--is-qvr-ready", "--input", "nope", "--model", kModel}, 1,
         "Error: nope is not a valid file or directory", ""},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        const ProgramRun r = run_program(c.args, work.str());
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
        // An empty expectation leaves that stream unchecked; it does not demand that the stream be
        // empty.
        if (!c.out_line.empty()) {
            EXPECT_TRUE(has_line(r.out, c.out_line)) << label << "\n" << r.out;
        }
        if (!c.err_text.empty()) {
            EXPECT_NE(r.err.find(c.err_text), std::string::npos) << label << "\n" << r.err;
            // A parser error is preceded by the usage text, which must open standard error. The
            // program name in it is fixed and keeps its ".exe" here as well.
            EXPECT_EQ(r.err.rfind("usage: QVREncoder.exe [-h]", 0), 0u) << r.err;
        }
    }
    // The help is printed before any presets file is read.
    const ProgramRun help = run_program({"--help"}, work.str());
    EXPECT_EQ(help.out.find("ConfigManager"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.rfind("usage: QVREncoder.exe [-h] [--print-models]", 0), 0u) << help.out;
    // A bad model name is reported before the input is looked at; nothing is created.
    EXPECT_FALSE(fs::exists(work.path() / "QVREncoder_Output"));
}

TEST(CliEndToEnd, SingleFileNextToItsDefaultOutputFolder) {
    FfmpegWorkDir work;
    // The clip lies in the working directory because the program is started there and is given a
    // bare file name.
    make_clip(work.path() / "clip.m4v", 160, 90, 0.3, true);
    qvr::test::write_file(work.path() / "movie.txt", "text");
    const ProgramRun r = run_program({"--input", "clip.m4v", "--model", kModel, "--disable-cli-progress"}, work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Mode: Single File"));
    // A relative input gives a relative output folder, printed without the working directory in
    // front.
    EXPECT_TRUE(has_line(r.out, "Output folder: QVREncoder_Output"));
    EXPECT_TRUE(fs::exists(work.path() / "QVREncoder_Output" / "clip_QVR_encoded.mp4"));

    // A file named directly is tried whatever its extension: it draws a warning, then fails the
    // probe. In folder mode such a file is not even counted.
    const ProgramRun t = run_program({"--input", "movie.txt", "--model", kModel}, work.str());
    EXPECT_EQ(t.status, 1);
    EXPECT_TRUE(has_line(t.out, "Warning: Input file may not be a supported video format."));
    EXPECT_NE(t.out.find("Error probing movie.txt: "), std::string::npos) << t.out;
    // With its only file rejected the batch is empty, and that ends in status 1, not in a
    // successful run of nothing.
    EXPECT_TRUE(has_line(t.out, "No valid video files to process."));
}

}  // namespace
