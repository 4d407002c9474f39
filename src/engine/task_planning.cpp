#include "engine/task_planning.h"
#include "engine/partial_output.h"

#include "platform/console.h"
#include "platform/name_fold.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "platform/thread_start.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/probe_streams.h"
#include "presets/advanced_settings.h"

#include "toolchain/ffmpeg_utils.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <sstream>
#include <thread>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <stdexcept>

namespace qvr::planning {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A member of a record, failing as a missing key does ("'width'").
const json& require_key(const json& obj, const std::string& key) {
    if (!obj.is_object())
        throw std::invalid_argument("'" + pyformat::type_name(obj) + "' object is not subscriptable");
    auto it = obj.find(key);
    if (it == obj.end()) throw std::out_of_range(pyformat::quote(key));
    return *it;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec);
}

}  // namespace

const std::vector<std::string>& video_exts() {
    static const std::vector<std::string> exts = {".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"};
    return exts;
}

bool has_video_ending(const std::string& name, const std::vector<std::string>& exts) {
    std::string l = name;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& e : exts)
        if (l.size() >= e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0) return true;
    return false;
}

std::vector<std::string> scan_video_folder(const std::string& folder, const std::vector<std::string>& exts) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const std::string joined = paths::path_join(folder, name);
        if (!is_regular_file(joined)) continue;
        if (!has_video_ending(name, exts)) continue;
        // Never a user's video: what an encode that did not finish left behind.
        if (partialOutput::is_partial_name(name)) continue;
        files.push_back(joined);
    }
    return files;
}

std::vector<std::string> collect_input_files(const InputSelection& sel, const std::vector<std::string>& exts) {
    try {
        switch (sel.mode) {
            case InputMode::Folder: {
                std::error_code ec;
                if (sel.folder_path.empty() || !fs::is_directory(fs::path(sel.folder_path), ec)) return {};
                return scan_video_folder(sel.folder_path, exts);
            }
            case InputMode::FileSet: {
                std::vector<std::string> files;
                for (const auto& p : sel.file_list)
                    if (is_regular_file(p) && has_video_ending(p, exts)) files.push_back(p);
                return files;
            }
            case InputMode::SingleFile:
                if (!sel.file_path.empty() && is_regular_file(sel.file_path)) return {sel.file_path};
                return {};
        }
    } catch (const std::exception&) {
    }
    return {};
}

std::vector<ProbeOutcome> run_probes(const std::vector<std::string>& paths, const std::function<void()>& prepared,
                                     StopToken stop) {
    std::vector<ProbeOutcome> outcomes(paths.size());
    std::vector<std::optional<ffmpegUtils::ProbeRun>> runs(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // What the look-up writes is kept for this thread only: a batch worker printing
        // at the same time still reaches the console, and no stream is swapped.
        console::KeepThisThreadsLines lines(outcomes[i].lookup_lines);
        try {
            runs[i] = ffmpegUtils::_prepare_probe(paths[i]);
            runs[i]->stop = stop;
        } catch (...) {
            outcomes[i].error = std::current_exception();
        }
    }
    if (prepared) prepared();
    auto run_one = [&](std::size_t i) {
        if (!runs[i]) return;
        if (stop.stop_requested()) {
            outcomes[i].error = std::make_exception_ptr(std::runtime_error("the probe was stopped"));
            return;
        }
        try {
            outcomes[i].document = ffmpegUtils::_run_probe(*runs[i]);
        } catch (...) {
            outcomes[i].error = std::current_exception();
        }
    };
    const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    const std::size_t workers = std::min<std::size_t>(paths.size(), std::min(hw, 16u));
    if (workers <= 1) {
        for (std::size_t i = 0; i < paths.size(); ++i) run_one(i);
        return outcomes;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) run_one(i);
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        try {
            threads.push_back(start_thread(work));
        } catch (const ThreadStartError&) {
            // The process may make no more threads now: those it has (if any) and this
            // one probe the rest.
            work();
            break;
        }
    }
    for (auto& t : threads) t.join();
    return outcomes;
}

namespace {

// The avg_frame_rate text of a stream, "0/0" when absent or empty.
std::string rate_text(const json& stream) {
    std::string text = "0/0";
    auto it = stream.is_object() ? stream.find("avg_frame_rate") : stream.end();
    if (stream.is_object() && it != stream.end() && !it->is_null()) {
        if (!it->is_string()) text = pyformat::str(*it);
        else if (!it->get<std::string>().empty()) text = it->get<std::string>();
    }
    return text;
}

}  // namespace

double input_frame_rate(const json& stream) {
    const std::string text = rate_text(stream);
    const auto slash = text.find('/');
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return 0.0;
    long long n = 0, d = 0;
    if (!pyformat::parse_int_text(text.substr(0, slash), n) || !pyformat::parse_int_text(text.substr(slash + 1), d))
        return 0.0;
    const long long den = d == 0 ? 1 : d;
    return static_cast<double>(n) / static_cast<double>(den);
}

double probe_duration(const json& probe) {
    if (!probe.is_object()) return 0.0;
    auto f = probe.find("format");
    if (f == probe.end() || !f->is_object()) return 0.0;
    auto d = f->find("duration");
    if (d == f->end() || d->is_null()) return 0.0;
    if (d->is_boolean()) return d->get<bool>() ? 1.0 : 0.0;
    if (d->is_number()) return d->get<double>();
    if (d->is_string()) {
        double v = 0.0;
        return pyformat::parse_float_text(d->get<std::string>(), v) ? v : 0.0;
    }
    return 0.0;
}

std::optional<ProbedVideo> read_probe(const json& probe) {
    const json& streams = require_key(probe, "streams");
    const json* video = nullptr;
    if (streams.is_array()) {
        for (const auto& s : streams) {
            // A cover picture attached to the file is not its video.
            if (require_key(s, "codec_type") == "video" && !ffmpegUtils::_is_attached_picture(s)) {
                video = &s;
                break;
            }
        }
    }
    if (!video || video->empty()) return std::nullopt;
    ProbedVideo v;
    v.stream = *video;
    v.width = pyformat::py_int(require_key(*video, "width"));
    v.height = pyformat::py_int(require_key(*video, "height"));
    v.input_fps = input_frame_rate(*video);
    v.duration_s = probe_duration(probe);
    // Checked before anything counts frames with them.
    if (!(v.input_fps <= kMaxFrameRate))
        throw std::runtime_error("the video's frame rate " + rate_text(*video) + " is out of range (more than " +
                                 std::to_string(static_cast<int>(kMaxFrameRate)) + " frames per second)");
    if (!std::isfinite(v.duration_s) || v.duration_s > kMaxDurationSeconds)
        throw std::runtime_error("the file's duration " + pyformat::decimal_text(v.duration_s) +
                                 " s is out of range (more than " + pyformat::decimal_text(kMaxDurationSeconds) +
                                 " s)");
    if (auto sar = ffmpegUtils::_non_square_sample_aspect(*video)) v.sample_aspect = *sar;
    return v;
}

long long display_width(const ProbedVideo& video) {
    const auto [n, d] = video.sample_aspect;
    if (n <= 0 || d <= 0 || n == d) return video.width;
    return static_cast<long long>(std::llround(static_cast<double>(video.width) * static_cast<double>(n) /
                                               static_cast<double>(d)));
}

ffmpegUtils::RotationDecision decide_rotation(const ProbedVideo& video, long long output_w, long long output_h,
                                              bool disable_rotation, bool flip_180) {
    // ffmpeg turns a stream with a quarter-turn tag upright before the filter graph: the
    // decision is about the picture as it arrives there.
    const bool swapped = ffmpegUtils::_rotation_swaps_sides(video.stream);
    // Its shape is the display shape: the stored width times the sample aspect ratio.
    const long long shown_w = display_width(video);
    const long long w = swapped ? video.height : shown_w;
    const long long h = swapped ? shown_w : video.height;
    return ffmpegUtils::_determine_rotation(static_cast<int>(w), static_cast<int>(h),
                                            static_cast<int>(output_w), static_cast<int>(output_h),
                                            disable_rotation, flip_180);
}

int frames_per_second_used(double input_fps, bool fps30) {
    if (fps30) return 30;
    if (input_fps > 0.0) return static_cast<int>(std::nearbyint(std::min(input_fps, kMaxFrameRate)));
    return 30;
}

long long planned_frames(double duration_s, int fps_used) {
    if (!(duration_s > 0.0)) return 0;
    const double product = duration_s * static_cast<double>(fps_used);
    // An endless duration gives no usable plan.
    if (!std::isfinite(product)) return 0;
    const double r = std::nearbyint(product);
    if (r < 0) return 0;
    // Beyond the range of the counter the plan is as large as it can be.
    if (r >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    return static_cast<long long>(r);
}

std::string output_file_name(const std::string& input_path) {
    return ffmpegUtils::_format_output_filename(paths::path_stem(paths::path_basename(input_path)), "",
                                                0, 0, "");
}

namespace {

// A path made absolute and normal.
fs::path absolute_path(const std::string& path) {
    std::error_code ec;
    fs::path at = fs::absolute(fs::path(path.empty() ? "." : path), ec);
    if (ec) at = fs::path(path);
    return at.lexically_normal();
}

// A folder with its links resolved, as far as they can be; as it is otherwise.
fs::path resolved_folder(const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    return ec ? folder : real;
}

}  // namespace

std::string landing_key(const std::string& path) {
    const fs::path at = absolute_path(path);
    const std::string name = at.filename().string();
    std::string text = resolved_folder(at.parent_path()).string();
    if (text.empty() || text.back() != '/') text += "/";
    return nameFold::fold(text + name);
}

std::vector<std::string> input_keys(const std::string& path) {
    std::vector<std::string> keys{landing_key(path)};
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    if (!ec) {
        std::string target = landing_key(real.string());
        if (target != keys.front()) keys.push_back(std::move(target));
    }
    return keys;
}

namespace {

// A folder as a key: made absolute, its links resolved, folded.
std::string folder_key(const std::string& folder) {
    return nameFold::fold(resolved_folder(absolute_path(folder)).string());
}

}  // namespace

NamesAtStart::NamesAtStart(const std::vector<std::string>& folders) {
    std::set<std::string> read;
    for (const auto& folder : folders) {
        const std::string dir = folder.empty() ? std::string(".") : folder;
        if (!read.insert(dir).second) continue;
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec && ec != std::errc::no_such_file_or_directory) unread_folders_.insert(folder_key(dir));
        for (; !ec && it != end; it.increment(ec))
            keys_.insert(landing_key(paths::path_join(dir, it->path().filename().string())));
    }
}

bool NamesAtStart::held(const std::string& path) const {
    if (keys_.count(landing_key(path))) return true;
    if (unread_folders_.empty()) return false;
    const std::string folder = paths::path_dirname(path);
    return unread_folders_.count(folder_key(folder.empty() ? "." : folder)) > 0;
}

namespace {

// The landing key of a name in a folder.
std::string key_in(const std::string& folder, const std::string& name) {
    return landing_key(paths::path_join(folder.empty() ? "." : folder, name));
}

// The output name of `stem` + `rest` in `folder`, fitted to what the folder takes: where
// it refuses the name for its characters, each refused character replaced by "_"; where
// it is too long, the stem cut short, at the start of a UTF-8 character, as far as the
// folder needs. The name as far as it got when it cannot be fitted (even one character
// of the stem too many, or characters refused still): its encode then fails saying so.
std::string fitting_output_name(const std::string& folder, std::string stem, std::string rest) {
    auto name_with = [&](std::size_t bytes) {
        return ffmpegUtils::_format_output_filename(stem.substr(0, bytes) + rest, "", 0, 0, "");
    };
    std::string whole = name_with(stem.size());
    partialOutput::NameAnswer answer = partialOutput::ask_name(folder, whole);
    if (answer == partialOutput::NameAnswer::refused_characters) {
        stem = partialOutput::replace_refused_characters(stem);
        rest = partialOutput::replace_refused_characters(rest);
        whole = name_with(stem.size());
        answer = partialOutput::ask_name(folder, whole);
    }
    if (answer != partialOutput::NameAnswer::too_long) return whole;
    // Where a character starts, after the first one.
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < stem.size(); ++i)
        if ((static_cast<unsigned char>(stem[i]) & 0xC0) != 0x80) cuts.push_back(i);
    // The longest stem that fits: a shorter name fits wherever a longer one does.
    std::size_t lo = 0, hi = cuts.size();  // cuts[0, lo) fit, cuts[hi, end) do not
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (partialOutput::name_fits(folder, name_with(cuts[mid]))) lo = mid + 1;
        else hi = mid;
    }
    return lo == 0 ? whole : name_with(cuts[lo - 1]);
}

}  // namespace

std::vector<std::string> distinct_output_paths(const std::vector<OutputSlot>& slots,
                                               const std::vector<std::string>& other_inputs) {
    std::vector<std::string> names(slots.size());
    // Where the inputs lie: no output may land on one of them.
    std::set<std::string> inputs;
    for (const auto& slot : slots)
        for (auto& key : input_keys(slot.input_path)) inputs.insert(std::move(key));
    for (const auto& path : other_inputs)
        for (auto& key : input_keys(path)) inputs.insert(std::move(key));
    // The inputs (one file listed twice is one input) whose names land on each key.
    std::map<std::string, std::set<std::string>> inputs_at;
    auto input_key = [&](std::size_t i) { return fs::path(slots[i].input_path).lexically_normal().string(); };
    std::vector<std::string> keys(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        names[i] = fitting_output_name(slots[i].output_folder,
                                       paths::path_stem(paths::path_basename(slots[i].input_path)), "");
        keys[i] = key_in(slots[i].output_folder, names[i]);
        inputs_at[keys[i]].insert(input_key(i));
    }
    std::set<std::string> taken = inputs;
    std::vector<std::size_t> meeting;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (inputs_at[keys[i]].size() == 1 && !inputs.count(keys[i])) taken.insert(keys[i]);
        else meeting.push_back(i);
    }
    // The inputs whose names meet are named in an order of their own, not the listing's.
    auto order = [&](std::size_t i) {
        return std::make_tuple(fs::path(slots[i].output_folder).lexically_normal().string(),
                               paths::path_basename(slots[i].input_path), input_key(i));
    };
    std::stable_sort(meeting.begin(), meeting.end(), [&](std::size_t a, std::size_t b) { return order(a) < order(b); });
    std::map<std::pair<std::string, std::string>, std::string> given;  // (folder, input) -> name
    for (std::size_t i : meeting) {
        const std::string& folder = slots[i].output_folder;
        const auto who = std::make_pair(fs::path(folder).lexically_normal().string(), input_key(i));
        if (auto it = given.find(who); it != given.end()) {
            names[i] = it->second;
            continue;
        }
        // The input's whole name, its extension after "_", then "_2", "_3", ... where that
        // is taken still; fitted to the folder as the plain name is.
        const std::string whole = paths::path_basename(slots[i].input_path);
        const std::string stem = paths::path_stem(whole);
        const std::string ending = stem.size() < whole.size() ? "_" + whole.substr(stem.size() + 1) : "";
        std::string name = fitting_output_name(folder, stem, ending);
        for (int n = 2; taken.count(key_in(folder, name)); ++n)
            name = fitting_output_name(folder, stem, ending + "_" + std::to_string(n));
        taken.insert(key_in(folder, name));
        names[i] = given[who] = name;
    }
    std::vector<std::string> outputs(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) outputs[i] = paths::path_join(slots[i].output_folder, names[i]);
    return outputs;
}

std::string LeftOut::summary() const {
    if (total() == 0) return "";
    std::string reasons;
    auto add = [&](int n, const char* why) {
        if (n == 0) return;
        reasons += (reasons.empty() ? "" : ", ") + std::string(why) + ": " + std::to_string(n);
    };
    add(unreadable, "could not be read");
    add(no_video, "no video stream");
    return "Left out: " + std::to_string(total()) + " (" + reasons + ")";
}

std::size_t make_outputs_distinct(std::vector<BatchTask>& tasks, const std::vector<std::string>& other_inputs) {
    std::vector<OutputSlot> slots;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const BatchTask& t = tasks[i];
        if (batch_task::is_unplannable(t)) continue;
        slots.push_back({t.value("output_folder_path", std::string()), t.value("file_path", std::string())});
        at.push_back(i);
    }
    const std::vector<std::string> paths = distinct_output_paths(slots, other_inputs);
    std::size_t renamed = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
        BatchTask& t = tasks[at[k]];
        if (t.value("expected_output", std::string()) == paths[k]) continue;
        t["expected_output"] = paths[k];
        ++renamed;
    }
    return renamed;
}

BatchTask build_task(const TaskPlan& p, const json& settings) {
    auto setting = [&](const char* key) -> const json& { return settings.at(key); };
    json filters;
    if (settings.is_object() && settings.contains("filters")) filters = settings["filters"];
    else filters = AdvancedSettings::DEFAULTS().at("filters");

    BatchTask t = json::object();
    t["file_path"] = p.file_path;
    t["output_folder_path"] = p.output_folder;
    t["model"] = p.model;
    t["transpose"] = p.transpose ? json(*p.transpose) : json();
    t["rotate180"] = p.rotate180;
    t["fps"] = p.fps30 ? json(30) : json();
    t["scale_x"] = nullptr;
    t["scale_y"] = nullptr;
    t["output_x"] = p.output_x;
    t["output_y"] = p.output_y;
    t["video_codec"] = p.video_codec;
    t["audio_samplerate"] = p.audio_samplerate;
    t["expected_output"] = !p.expected_output.empty()
                               ? p.expected_output
                               : paths::path_join(p.output_folder, output_file_name(p.file_path));
    t["duration_s"] = p.duration_s;
    t["input_fps"] = p.input_fps;
    t["plan_frames"] = p.plan_frames;
    t["plan_fps_used"] = p.plan_fps_used;
    for (const auto& [task_key, settings_key] : batch_task::SETTINGS_KEYS) t[task_key] = setting(settings_key);
    t["filters"] = filters;
    return t;
}

}  // namespace qvr::planning
