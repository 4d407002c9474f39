#include "engine/task_planning.h"
#include "engine/partial_output.h"

#include "platform/pyformat.h"
#include "toolchain/ffmpeg_utils.h"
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
        const std::string joined = ffmpegUtils::path_join(folder, name);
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

namespace {

// Collects what is written to std::cout for as long as it lives.
class CoutCollector {
public:
    CoutCollector() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCollector() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

}  // namespace

std::vector<ProbeOutcome> run_probes(const std::vector<std::string>& paths, const std::function<void()>& prepared) {
    std::vector<ProbeOutcome> outcomes(paths.size());
    std::vector<std::optional<ffmpegUtils::ProbeRun>> runs(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        CoutCollector lines;
        try {
            runs[i] = ffmpegUtils::_prepare_probe(paths[i]);
        } catch (...) {
            outcomes[i].error = std::current_exception();
        }
        outcomes[i].lookup_lines = lines.text();
    }
    if (prepared) prepared();
    auto run_one = [&](std::size_t i) {
        if (!runs[i]) return;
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
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < paths.size(); i = next++) run_one(i);
        });
    }
    for (auto& t : threads) t.join();
    return outcomes;
}

double input_frame_rate(const json& stream) {
    std::string text = "0/0";
    auto it = stream.is_object() ? stream.find("avg_frame_rate") : stream.end();
    if (stream.is_object() && it != stream.end() && !it->is_null()) {
        if (!it->is_string()) text = pyformat::str(*it);
        else if (!it->get<std::string>().empty()) text = it->get<std::string>();
    }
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
            if (require_key(s, "codec_type") == "video") {
                video = &s;
                break;
            }
        }
    }
    if (!video || video->empty()) return std::nullopt;
    ProbedVideo v;
    v.stream = *video;
    v.width = ffmpegUtils::py_int(require_key(*video, "width"));
    v.height = ffmpegUtils::py_int(require_key(*video, "height"));
    v.input_fps = input_frame_rate(*video);
    v.duration_s = probe_duration(probe);
    return v;
}

ffmpegUtils::RotationDecision decide_rotation(const ProbedVideo& video, long long output_w, long long output_h,
                                              bool disable_rotation, bool flip_180) {
    // ffmpeg turns a stream with a quarter-turn tag upright before the filter graph: the
    // decision is about the picture as it arrives there.
    const bool swapped = ffmpegUtils::_rotation_swaps_sides(video.stream);
    const long long w = swapped ? video.height : video.width;
    const long long h = swapped ? video.width : video.height;
    return ffmpegUtils::_determine_rotation(static_cast<int>(w), static_cast<int>(h),
                                            static_cast<int>(output_w), static_cast<int>(output_h),
                                            disable_rotation, flip_180);
}

int frames_per_second_used(double input_fps, bool fps30) {
    if (fps30) return 30;
    if (input_fps > 0.0) return static_cast<int>(std::nearbyint(input_fps));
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
    return ffmpegUtils::_format_output_filename(ffmpegUtils::path_stem(ffmpegUtils::path_basename(input_path)), "",
                                                0, 0, "");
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
    t["expected_output"] = ffmpegUtils::path_join(p.output_folder, output_file_name(p.file_path));
    t["duration_s"] = p.duration_s;
    t["input_fps"] = p.input_fps;
    t["plan_frames"] = p.plan_frames;
    t["plan_fps_used"] = p.plan_fps_used;
    for (const auto& [task_key, settings_key] : batch_task::SETTINGS_KEYS) t[task_key] = setting(settings_key);
    t["filters"] = filters;
    return t;
}

}  // namespace qvr::planning
