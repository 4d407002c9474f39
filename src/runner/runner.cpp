/*
 * Takes a batch of videos from parsed options to encoded files: run() loads the settings, lists
 * the inputs, probes them together, settles the output names, then hands one file after another to
 * _run_one, which plans turn and scale and runs a WorkerThread on the calling thread. The steps
 * meet by index: probes, dims and slot_of run parallel to files. An interruption arrives on a
 * second thread, which shares g_interrupted, g_stop and the mutex-guarded g_current with the run.
 * Expected failures end run() with a message and a status; other exceptions travel up to main,
 * which prints them and returns 1.
 */
#include "runner/runner.h"

#include "cli/cli_interrupt.h"
#include "engine/ffmpeg_engine.h"
#include "engine/partial_output.h"
#include "engine/task_planning.h"
#include "engine/worker_thread.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "presets/config_manager.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/probe_streams.h"
#include "toolchain/process_registry.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace qvr::runner {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using paths::path_basename;
using paths::path_join;
using pyformat::py_int;

namespace {

// _default_output_dir creates the folder under this name and walk leaves it out by the same name,
// so a second run over a folder does not take the first run's results as inputs.
constexpr const char* kOutputFolderName = "QVREncoder_Output";

void say(const std::string& line) {
    std::cout << line << "\n";
    std::cout.flush();
}

// The cast to unsigned char is needed: std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The error_code form turns a failed lookup into false instead of an exception; is_regular does
// the same.
bool is_dir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// An entry that is present but null counts as absent, so a null in a preset gets the default too.
bool missing(const json& md, const char* key) { return !md.contains(key) || md.at(key).is_null(); }

// The result refers into md or to fallback itself; nothing is copied, so whichever it is must
// outlive the use.
const json& entry_or(const json& md, const char* key, const json& fallback) {
    return missing(md, key) ? fallback : md.at(key);
}

// ---- interruption ----------------------------------------------------------------
// SIGINT, SIGTERM or SIGHUP stops the file under way and ends the run after its
// summary; a second one ends the program at once (cli::InterruptWatch).

std::atomic<bool> g_interrupted{false};
// Asked together with g_interrupted: it ends the probes under way.
StopSource g_stop;
// Guards g_current and also keeps the worker alive during stop(): ~CurrentWorker has to take this
// mutex before the worker can go out of scope.
std::mutex g_current_mutex;
WorkerThread* g_current = nullptr;

std::string signal_text(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(sig);
    }
}

// The worker of the file under way, known to an interruption for as long as it runs.
class CurrentWorker {
public:
    explicit CurrentWorker(WorkerThread& w) {
        std::lock_guard<std::mutex> lk(g_current_mutex);
        g_current = &w;
    }
    ~CurrentWorker() {
        std::lock_guard<std::mutex> lk(g_current_mutex);
        g_current = nullptr;
    }
    // A copy's destructor would clear g_current while the worker still runs, and an interruption
    // would then no longer reach it.
    CurrentWorker(const CurrentWorker&) = delete;
    CurrentWorker& operator=(const CurrentWorker&) = delete;
};

// Runs on the watch's own thread. A worker stops only once its run has begun, so the
// stop is repeated until the worker of the file under way is done.
void on_interrupt(int sig) {
    std::cout << "\n[runner] " + signal_text(sig) + " received, stopping the run\n" << std::flush;
    // The flag has to be set before g_current is looked at. _run_one goes the other way round: it
    // registers its worker, then reads the flag. So either the loop below finds the worker, or the
    // worker finds the flag and does not start.
    g_interrupted.store(true);
    g_stop.request_stop();
    for (;;) {
        {
            // The lock covers one look and one stop() and is released before the sleep; held
            // throughout, it would keep ~CurrentWorker waiting and g_current would never become
            // null.
            std::lock_guard<std::mutex> lk(g_current_mutex);
            if (!g_current) break;
            g_current->stop();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Comes after the loop, when no worker is registered any more.
    ProcessRegistry::cleanup_all();
}

// Lists a folder completely before descending: first its own matching files go to out, then each
// subfolder is walked. Names are gathered in two lists for that, because the directory iterator
// delivers files and folders mixed.
void walk(const std::string& folder, const std::vector<std::string>& exts, std::vector<std::string>& out) {
    std::vector<std::string> subfolders, files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;  // a folder that cannot be listed is skipped
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        std::error_code sec;
        if (entry.is_directory(sec)) {
            // Links to folders are listed as folders but never entered.
            std::error_code lec;
            if (!entry.is_symlink(lec)) subfolders.push_back(name);
            continue;
        }
        files.push_back(name);
    }

    // Matters when the walk starts in or below an output folder, since the loop over subfolders
    // keeps it from entering one. The test goes by whole path parts: "a/QVREncoder_Output/b"
    // counts as inside, "a/QVREncoder_Output2" does not.
    bool inside_output = false;
    for (const auto& part : fs::path(folder).lexically_normal())
        if (part == kOutputFolderName) inside_output = true;
    if (!inside_output) {
        for (const auto& name : files) {
            const std::string p = path_join(folder, name);
            // The hidden file of an encode that did not finish is never an input.
            if (partialOutput::is_partial_name(name)) continue;
            if (planning::has_video_ending(name, exts) && is_regular(p)) out.push_back(p);
        }
    }
    for (const auto& name : subfolders) {
        // rfind with position 0 tests whether the name begins with a dot. The starting folder is
        // not tested, so a dot-folder named as the input is walked.
        if (name == kOutputFolderName || name.rfind('.', 0) == 0) continue;
        walk(path_join(folder, name), exts, out);
    }
}

int run(const std::vector<std::string>& argv, const std::string& prog) {
    ParseResult parsed = parse_args(argv, prog, help_width());
    if (parsed.kind == ParseResult::Kind::UsageError) {
        std::cerr << parsed.text;
        std::cerr.flush();
        return parsed.status;
    }
    if (parsed.kind == ParseResult::Kind::Help) {
        std::cout << parsed.text;
        std::cout.flush();
        return 0;
    }
    const RunnerArgs& args = parsed.args;
    // From here on a signal ends the run after its summary, also one that comes before
    // the first file (while the presets are read or the folder is walked).
    g_interrupted.store(false);
    // A stop that was once requested would end the probes of this run at once, so it gets a fresh
    // source. Both resets stand before the watch is made, since from then on on_interrupt may set
    // them.
    g_stop = StopSource();
    cli::InterruptWatch watch(&on_interrupt);

    std::error_code ec;
    if (!args.input || !fs::exists(*args.input, ec)) {
        say("Input not found: " + args.input.value_or(""));
        return 2;
    }
    const std::string input = *args.input;

    json md;
    try {
        // Catches just the missing size, which ends with status 2; an unreadable presets file
        // passes through to main and ends with 1.
        md = _load_model(args);
    } catch (const MissingOutputSize& e) {
        say(e.what());
        return 2;
    }
    // An output size that is not a positive whole number is refused before anything is
    // probed, as the command line does.
    try {
        // Called for its exception alone; the size it returns is not used.
        ConfigManager::output_size(args.model_name.empty() ? std::string("(none/overrides)") : args.model_name, md);
    } catch (const InvalidPresetError& e) {
        say(std::string("Error: ") + e.what());
        return 1;
    }

    const std::vector<std::string> exts = parse_exts(args.exts);
    const std::string out_dir = args.output && !args.output->empty() ? *args.output : _default_output_dir(input);

    _print_global(args, md);

    std::vector<std::string> files = _iter_videos(input, exts);
    // The sign is tested before the cast, as a negative max would become a huge size_t; 0 and
    // below mean no limit. The cut falls before probing, so a file without a video stream uses up
    // one of the places.
    if (args.max > 0 && files.size() > static_cast<size_t>(args.max)) files.resize(static_cast<size_t>(args.max));
    if (files.empty()) {
        say("No input videos found.");
        return 2;
    }

    const std::optional<long long> fps = forced_fps(args.fps);
    const std::string model_name = args.model_name;

    // Every file is probed first: one without a video stream is left out, and takes no
    // part in the names.
    // The probes are independent: they run together.
    std::vector<std::pair<long long, long long>> dims(files.size(), {0, 0});
    // The outcomes are read by the index of their file. A failed probe leaves dims at (0, 0),
    // which has_video takes as no video stream.
    const std::vector<planning::ProbeOutcome> probes = planning::run_probes(files, {}, g_stop.get_token());
    for (size_t i = 0; i < files.size(); ++i) {
        std::cout << probes[i].lookup_lines << std::flush;
        if (!probes[i].error) dims[i] = _dims_of(probes[i].document);
    }
    auto has_video = [&](size_t i) { return dims[i].first > 0 && dims[i].second > 0; };

    // The output names are settled for all files at once, as the command line settles
    // them: two files whose names meet (in case only, on a card) each get their own,
    // and none lands on an input.
    std::vector<planning::OutputSlot> landings;
    // Maps a file's index to its place in landings, which leaves out files without video. With a,
    // b, c and no video in b, landings holds a and c and slot_of is {0, 0, 1}; the 0 of b is not
    // read, because the loop skips b first.
    std::vector<size_t> slot_of(files.size(), 0);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!has_video(i)) continue;
        slot_of[i] = landings.size();
        landings.push_back({out_dir, files[i]});
    }
    const std::vector<std::string> outputs = planning::distinct_output_paths(landings, files);

    // Within one run no output overwrites an input or another file's output.
    std::set<std::string> inputs, written;
    for (const auto& f : files)
        for (auto& key : planning::input_keys(f)) inputs.insert(std::move(key));

    // What the output folder held before anything of this run landed in it.
    const planning::NamesAtStart names_at_start({out_dir});

    int ok = 0, fail = 0;
    const size_t n = files.size();
    for (size_t i = 0; i < n; ++i) {
        if (g_interrupted.load()) break;
        const std::string& path = files[i];
        say("[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + path);
        if (!has_video(i)) {
            say("[skip][" + path_basename(path) + "] no video stream found");
            ++fail;
            continue;
        }
        const std::string& output = outputs[slot_of[i]];
        const std::string target = planning::landing_key(output);
        if (inputs.count(target) || written.count(target)) {
            say("[skip][" + path_basename(path) + "] output name already used");
            ++fail;
            continue;
        }
        const int code = _run_one(path, dims[i], out_dir, output, model_name, md, fps, args.disable_rotation,
                                  args.flip180, args.verbose, &names_at_start);
        // Recorded whatever the code was, so a later file does not take over the name of a failed
        // encode either.
        written.insert(target);
        // An encode that returns 0 after a signal still counts as failed.
        if (code == 0 && !g_interrupted.load()) ++ok;
        else ++fail;
    }

    say("\n--- SUMMARY ---");
    // Total is the length of the list, so after an interruption OK and Fail can add up to less:
    // stopped during the second of five files, it reads Total 5, OK 1, Fail 1.
    say("Total: " + std::to_string(n) + "  OK: " + std::to_string(ok) + "  Fail: " + std::to_string(fail));
    // A run that was stopped did not do all it was asked.
    return fail == 0 && !g_interrupted.load() ? 0 : 1;
}

}  // namespace

// ---- per file ---------------------------------------------------------------------

std::pair<long long, long long> _probe_dims(const std::string& path) {
    try {
        return _dims_of(ffmpeg::probe(path));
    } catch (...) {
        return {0, 0};
    }
}

// The first video stream that is not a cover picture decides, even when a side of it is missing
// and reads as 0; later streams are not tried. A 1920x1080 stream whose rotation swaps the sides
// gives (1080, 1920). A value that cannot be converted throws inside and ends as (0, 0).
std::pair<long long, long long> _dims_of(const json& info) {
    try {
        if (!info.is_object() || !info.contains("streams") || !info.at("streams").is_array()) return {0, 0};
        for (const auto& s : info.at("streams")) {
            if (!s.is_object() || !s.contains("codec_type") || s.at("codec_type") != "video") continue;
            if (ffmpegUtils::_is_attached_picture(s)) continue;  // a cover picture is not the video
            auto side = [&](const char* key) -> long long {
                if (!s.contains(key) || !pyformat::truthy(s.at(key))) return 0;
                return py_int(s.at(key));
            };
            if (ffmpegUtils::_rotation_swaps_sides(s)) return {side("height"), side("width")};
            return {side("width"), side("height")};
        }
        return {0, 0};
    } catch (...) {
        return {0, 0};
    }
}

// Fixes at most one side and leaves the other at -2, which ffmpeg's scale filter takes as "follow
// the aspect ratio, rounded to an even number". For a portrait output of 1440x2560, an input of
// 1920x1080 gives rotate90 with scale_y 2560, and 1080x1920 gives the same scale_y without the
// turn. An unknown orientation sets neither side.
RotateScale _choose_rotate_and_scale(const std::string& orientation, long long out_w, long long out_h, long long in_w,
                                     long long in_h, bool rotation_disabled) {
    RotateScale r;
    if (orientation == "landscape") {
        if (out_w > out_h) {
            if (in_w > in_h) r.scale_x = out_w;
            else r.scale_y = out_h;
        }
    } else if (orientation == "portrait") {
        if (out_h > out_w) {
            // Written as a negation so that a square input, where neither side is longer, is
            // turned as well.
            r.rotate90 = !(in_h > in_w);
            r.scale_y = out_h;
        } else {
            r.rotate90 = true;
            if (in_w > in_h) r.scale_y = out_h;
            else r.scale_x = out_w;
        }
    }
    // Takes back the turn alone; the side chosen for scaling above stays.
    if (rotation_disabled) r.rotate90 = false;
    return r;
}

// The 180 degree flip is folded into the quarter turn: ffmpeg's transpose 1 turns clockwise and 2
// counterclockwise, which are 180 degrees apart. So at most one of the two fields is set, and a
// turned picture needs no second rotation.
TransposeFlags _transpose_from_flags(bool rotate90, bool flip180_checked) {
    TransposeFlags t;
    if (rotate90) t.transpose = flip180_checked ? 1 : 2;
    else t.rotate180 = flip180_checked;
    return t;
}

// Builds the record in layers: preset, then options, then defaults for what is still missing. An
// unknown preset name leaves the record empty, and width and height must then both come from the
// options. A width or height of 0 counts as not given. The size is checked before the defaults
// because it has none.
json _load_model(const RunnerArgs& args) {
    json md = json::object();
    if (!args.model_name.empty()) {
        ConfigManager cm(args.config);
        cm.load_configuration();
        const json& table = cm.get_all_size_data();
        if (table.contains(args.model_name) && table.at(args.model_name).is_object()) md = table.at(args.model_name);
    }
    if (args.width && *args.width != 0) md["video_resolution_x"] = *args.width;
    if (args.height && *args.height != 0) md["video_resolution_y"] = *args.height;
    if (!args.codec.empty()) md["video_codec"] = args.codec;
    if (args.audio_samplerate != 0) md["audio_samplerate"] = args.audio_samplerate;
    if (!args.orientation.empty()) md["orientation"] = args.orientation;
    if (missing(md, "video_resolution_x") || missing(md, "video_resolution_y")) throw MissingOutputSize();
    if (missing(md, "video_codec")) md["video_codec"] = "libx265";
    if (missing(md, "audio_samplerate")) md["audio_samplerate"] = 48000;
    if (missing(md, "orientation")) md["orientation"] = "landscape";
    return md;
}

void _print_global(const RunnerArgs& args, const json& model_data) {
    const std::string input = args.input.value_or("");
    say("");
    say("--- GLOBAL SETTINGS (CLI) ---");
    say("Input: " + input);
    say(std::string("Mode: ") + (is_dir(input) ? "Folder" : "Single File"));
    say("Output: " + (args.output && !args.output->empty() ? *args.output : std::string("(auto)")));
    say("Model: " + (args.model_name.empty() ? std::string("(none/overrides)") : args.model_name));
    say("Orientation: " + pyformat::str(entry_or(model_data, "orientation", "landscape")));
    say("Output Size: " + pyformat::str(entry_or(model_data, "video_resolution_x", nullptr)) + "x" +
        pyformat::str(entry_or(model_data, "video_resolution_y", nullptr)));
    say("Codec: " + pyformat::str(entry_or(model_data, "video_codec", "libx265")));
    say("Audio Samplerate: " + pyformat::str(entry_or(model_data, "audio_samplerate", 48000)) + " Hz");
    // A rate whose whole-number part is 0 keeps the source's rate, and says so.
    const bool source_rate = !args.fps || (std::isfinite(*args.fps) && std::trunc(*args.fps) == 0.0);
    // Agrees with forced_fps: 0.5 shows "source" since its whole part is 0. An infinite or
    // undefined rate is shown as it is here, and forced_fps then refuses it.
    say("Force FPS: " + (source_rate ? std::string("source") : pyformat::float_repr(*args.fps)));
    say("Disable Rotation: " + pyformat::bool_text(args.disable_rotation));
    say("Flip 180: " + pyformat::bool_text(args.flip180));
    say("---------------------------------");
    say("");
}

int _run_one(const std::string& input_path, std::pair<long long, long long> dims, const std::string& out_dir,
             const std::string& output_path, const std::string& model_name, const json& md,
             std::optional<long long> fps, bool disable_rotation, bool flip180, bool verbose,
             const planning::NamesAtStart* names_at_start) {
    const std::string name = path_basename(input_path);
    const auto [in_w, in_h] = dims;
    if (in_w <= 0 || in_h <= 0) {
        say("[skip][" + name + "] no video stream found");
        return 2;
    }

    // An orientation that is not text is passed on as "", which matches no branch there: no turn,
    // and both scale sides stay -2.
    const json& orientation = entry_or(md, "orientation", "landscape");
    const RotateScale plan = _choose_rotate_and_scale(orientation.is_string() ? orientation.get<std::string>() : "",
                                                      py_int(md.at("video_resolution_x")),
                                                      py_int(md.at("video_resolution_y")), in_w, in_h,
                                                      disable_rotation);
    const TransposeFlags flags = _transpose_from_flags(plan.rotate90, flip180);

    // Without a preset name the output size stands in for it, for example "1440x2560".
    const std::string model_for_name =
        !model_name.empty() ? model_name
                            : pyformat::str(md.at("video_resolution_x")) + "x" + pyformat::str(md.at("video_resolution_y"));

    say("[plan] " + name + " in=" + std::to_string(in_w) + "x" + std::to_string(in_h) +
        " out=" + pyformat::str(md.at("video_resolution_x")) + "x" + pyformat::str(md.at("video_resolution_y")) +
        " codec=" + pyformat::str(md.at("video_codec")) + " ar=" + pyformat::str(md.at("audio_samplerate")) +
        " fps=" + (fps && *fps != 0 ? std::to_string(*fps) : std::string("src")) +
        " transpose=" + (flags.transpose ? std::to_string(*flags.transpose) : std::string("none")) +
        " rotate180=" + pyformat::bool_text(flags.rotate180));

    // Declared before the worker so that it outlives it: the handler below writes through a
    // reference to it. It stays empty when run() is not called or reports nothing, which becomes
    // code -1.
    std::optional<int> result_holder;
    WorkerThread worker(input_path, out_dir, model_for_name, flags.transpose ? json(*flags.transpose) : json(nullptr),
                        json(flags.rotate180), fps ? json(*fps) : json(nullptr), json(plan.scale_x),
                        json(plan.scale_y), json(py_int(md.at("video_resolution_x"))),
                        json(py_int(md.at("video_resolution_y"))), md.at("video_codec"),
                        json(py_int(md.at("audio_samplerate"))));
    worker.file_name_output = path_basename(output_path);
    worker.output_file_path = output_path;
    worker.names_at_start = names_at_start;
    // The worker publishes no log or error messages of its own (it prints its
    // diagnostics as it runs), so verbose has nothing to wire.
    (void)verbose;
    // No receiver object: the handler runs inside the emission, on this thread.
    QObject::connect(&worker, &WorkerThread::result_ready, [&result_holder](int code) { result_holder = code; });

    int code = -1;
    try {
        // Lives inside the try block, so it is gone before a handler runs and before the worker
        // itself is destroyed, also when run() throws.
        CurrentWorker current(worker);
        if (!g_interrupted.load()) worker.run();
        code = result_holder.value_or(-1);
        say("[result][" + name + "] code=" + std::to_string(code));
    } catch (const std::exception& e) {
        say("[error][" + name + "]\n" + pyformat::exception_trace_text(e));
        code = 3;
    } catch (...) {
        say("[error][" + name + "]\nTraceback: unknown exception");
        code = 3;
    }
    try {
        worker.stop();
    } catch (...) {
    }
    return code;
}

// ---- the run ------------------------------------------------------------------------

std::string _default_output_dir(const std::string& input_path) {
    std::string base;
    if (is_dir(input_path)) {
        base = input_path;
    } else {
        // Made absolute first because a bare "clip.mp4" has an empty parent path; this way it
        // yields the current directory.
        base = fs::absolute(input_path).lexically_normal().parent_path().string();
    }
    const std::string result = path_join(base, kOutputFolderName);
    fs::create_directories(result);
    return result;
}

// A single file has to pass the same ending test as the files of a folder; otherwise the list is
// empty and the run ends with "No input videos found."
std::vector<std::string> _iter_videos(const std::string& path, const std::vector<std::string>& exts) {
    std::vector<std::string> out;
    if (!is_dir(path)) {
        if (planning::has_video_ending(path, exts) && is_regular(path)) out.push_back(path);
        return out;
    }
    walk(path, exts, out);
    return out;
}

// " .MP4 ,,mov" gives ".mp4" and "mov": no dot is added, and the empty piece is dropped. An empty
// text gives an empty list.
std::vector<std::string> parse_exts(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string piece = pyformat::strip(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                                  : comma - start));
        if (!piece.empty()) out.push_back(lower(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::optional<long long> forced_fps(const std::optional<double>& fps) {
    if (!fps) return std::nullopt;
    if (std::isnan(*fps)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(*fps)) throw std::invalid_argument("cannot convert float infinity to integer");
    const double cut = std::trunc(*fps);
    // Keeps the cast below within long long, as converting a double outside its range is
    // undefined. 29.97 becomes 29; 0.5 and -0.5 are both cut to 0 and give no forced rate.
    if (std::fabs(cut) > 1e15) throw std::invalid_argument("frame rate out of range: " + pyformat::float_repr(*fps));
    const long long whole = static_cast<long long>(cut);
    if (whole == 0) return std::nullopt;
    return whole;
}

int main(const std::vector<std::string>& argv, const std::string& prog) {
    // Present (even empty) stays as it is; the FFmpeg children inherit it.
    ::setenv("QVR_DISABLE_FD_SANITIZE", "1", 0);
    try {
        return run(argv, prog);
    } catch (const std::exception& e) {
        // Flushed first so that what was already printed comes out ahead of the error.
        std::cout.flush();
        // Cuts by length: the first 11 characters, the "Traceback: " prefix, are dropped and prog
        // takes their place.
        std::cerr << prog << ": " << pyformat::exception_trace_text(e).substr(std::string("Traceback: ").size())
                  << "\n";
        std::cerr.flush();
        return 1;
    } catch (...) {
        std::cout.flush();
        std::cerr << prog << ": unknown error\n";
        std::cerr.flush();
        return 1;
    }
}

}  // namespace qvr::runner
