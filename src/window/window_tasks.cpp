/*
 * Turns input paths into batch task records. Each file is probed first, and a probe failure is
 * stored in its outcome instead of being thrown, so that it can be reported later on the caller's
 * stream, file by file. The outcome is then read for the video's facts, which are combined with
 * the preset, the window's options and the settings into a TaskPlan that planning::build_task
 * converts. A file without usable facts yields an empty object, which build_tasks keeps in place
 * and plan_files counts and drops.
 */
#include "window/window_tasks.h"

#include "engine/ffmpeg_engine.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "presets/advanced_settings.h"
#include "presets/config_manager.h"
#include "toolchain/ffmpeg_builder.h"
#include "toolchain/ffmpeg_utils.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

namespace qvr::window_tasks {

using json = nlohmann::ordered_json;

ProbeOutcome run_probe(const std::string& path) {
    ProbeOutcome o;
    try {
        o.document = ffmpegUtils::_patched_probe(path);
    } catch (...) {
        // Keeps the exception with its concrete type, so probing_stage can rethrow it and choose
        // the report by type.
        o.error = std::current_exception();
    }
    return o;
}

namespace {

std::string type_name_of(const std::exception& e) {
    if (dynamic_cast<const FfmpegRunError*>(&e)) return "FfmpegRunError";
    if (dynamic_cast<const FileNotFoundError*>(&e)) return "FileNotFoundError";
    return "Exception";
}

// Prints the captured stderr if there is any. Only when it is empty do the exception's message and
// type follow, as there is then nothing more specific to show.
void report_run_failure(const std::string& tag, const FfmpegRunError& e, std::ostream& out) {
    out << tag << "ffprobe error (see stderr output for detail)\n";
    try {
        if (!e.stderr_bytes.empty()) {
            out << tag << "stderr:\n" << pyformat::decode_utf8(e.stderr_bytes, true) << "\n";
        }
        if (!e.stdout_bytes.empty()) {
            // The inner handler drops a failure to decode stdout, so the rest of the report is
            // still written.
            try {
                const std::string text = pyformat::decode_utf8(e.stdout_bytes, true);
                if (!pyformat::strip(text).empty()) out << tag << "stdout:\n" << text << "\n";
            } catch (...) {
            }
        }
        if (e.stderr_bytes.empty()) {
            out << tag << "Error details: " << e.what() << "\n";
            out << tag << "Error type: " << type_name_of(e) << "\n";
            out << tag << "Error attributes: stdout, stderr\n";
        }
    } catch (const std::exception& inner) {
        out << tag << "Critical error while printing error details: " << inner.what() << "\n";
        out << tag << "Original exception: " << type_name_of(e) << ": " << e.what() << "\n";
    }
}

// The probing stage: the video stream's facts, or nullopt after reporting why not.
std::optional<planning::ProbedVideo> probing_stage(const std::string& input_path, const ProbeOutcome& probe,
                                                   bool& no_video, std::ostream& out) {
    const std::string tag = "[probe][" + paths::path_basename(input_path) + "] ";
    // Becomes true only when the probe was read successfully but held no video, a case that
    // returns without printing anything.
    no_video = false;
    try {
        // Rethrowing a stored failure puts it through the same clauses as an error raised by
        // read_probe. The specific types must come before std::exception, which would otherwise
        // take them.
        if (probe.error) std::rethrow_exception(probe.error);
        auto video = planning::read_probe(probe.document);
        if (!video) no_video = true;
        return video;
    } catch (const FfmpegRunError& e) {
        report_run_failure(tag, e, out);
    } catch (const FileNotFoundError&) {
        out << "Error: " << input_path << " not found. Please ensure the file exists.\n";
    } catch (const std::exception& e) {
        out << tag << "unexpected error: " << e.what() << "\n";
    }
    out.flush();
    return std::nullopt;
}

}  // namespace

BatchTask build_task_from_probe(const std::string& input_path, const ProbeOutcome& probe, const TaskInputs& inputs,
                                std::ostream& out) {
    // These lines go to std::cout, not to `out`, and are flushed before the file's own report
    // begins.
    if (!probe.lookup_lines.empty()) {
        std::cout << probe.lookup_lines;
        std::cout.flush();
    }
    bool no_video = false;
    const auto video = probing_stage(input_path, probe, no_video, out);
    if (!video) return json::object();

    const json& preset = inputs.preset;
    planning::TaskPlan plan;
    plan.file_path = input_path;
    plan.output_folder =
        inputs.output_folder_path.empty() ? paths::path_dirname(input_path) : inputs.output_folder_path;
    // A preset without a name gives a null model here, and output_size below receives an empty
    // string for it.
    plan.model = preset.contains("name") ? preset["name"] : json();
    // A model without a usable output size is refused here, before anything is encoded.
    const auto size = ConfigManager::output_size(
        preset.contains("name") && preset["name"].is_string() ? preset["name"].get<std::string>() : std::string(),
        preset);
    plan.output_x = size.first;
    plan.output_y = size.second;
    {
        auto c = preset.find("video_codec");
        plan.video_codec = c == preset.end() ? "libkvazaar" : pyformat::str(*c);
    }
    {
        // A missing rate and one that counts as false, such as 0, both take the default from
        // AdvancedSettings.
        auto a = preset.find("audio_samplerate");
        plan.audio_samplerate = (a != preset.end() && pyformat::truthy(*a))
                                    ? pyformat::py_int(*a)
                                    : pyformat::py_int(AdvancedSettings::DEFAULTS().at("audio_samplerate"));
    }
    // Needs the output size set above, because the rotation is decided from the video and the
    // target dimensions together.
    const auto rotation =
        planning::decide_rotation(*video, plan.output_x, plan.output_y, inputs.disable_rotation, inputs.flip_180);
    plan.transpose = rotation.first;
    plan.rotate180 = rotation.second;
    plan.fps30 = inputs.fps30;
    // Asked anew for each task that gets this far. Without a settings function, the stored
    // defaults apply.
    const json settings = inputs.settings ? inputs.settings() : AdvancedSettings::get_defaults();
    plan.duration_s = video->duration_s;
    plan.input_fps = video->input_fps;
    // The frame count below is computed from this rate rather than from input_fps, so the fps30
    // option is taken into account in it.
    plan.plan_fps_used = planning::frames_per_second_used(video->input_fps, inputs.fps30);
    plan.plan_frames = planning::planned_frames(video->duration_s, plan.plan_fps_used);
    return planning::build_task(plan, settings);
}

BatchTask build_task_for_file(const std::string& input_path, const TaskInputs& inputs, std::ostream& out) {
    return build_task_from_probe(input_path, run_probe(input_path), inputs, out);
}

std::vector<BatchTask> build_tasks(const std::vector<std::string>& paths, const TaskInputs& inputs, std::ostream& out) {
    // outcomes[i] must belong to paths[i], since the loop pairs the two by index.
    const auto outcomes = run_probes(paths);
    std::vector<BatchTask> tasks;
    tasks.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) tasks.push_back(build_task_from_probe(paths[i], outcomes[i], inputs, out));
    return tasks;
}

void plan_files(const std::vector<std::string>& paths, const TaskInputs& inputs, std::ostream& out, Plan& plan) {
    const auto outcomes = run_probes(paths);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        BatchTask t = build_task_from_probe(paths[i], outcomes[i], inputs, out);
        // An empty record does not say why planning failed, so the reason is worked out again from
        // the outcome. A stored error counts as unreadable, and so does a document that read_probe
        // rejects by throwing. An audio-only file whose document reads without error counts as
        // no_video.
        if (batch_task::is_unplannable(t)) {
            // Without a failure of its probe or of its reading, the file has no video.
            bool unreadable = static_cast<bool>(outcomes[i].error);
            try {
                // The result is ignored, because only whether the reading throws matters here.
                if (!unreadable) planning::read_probe(outcomes[i].document);
            } catch (const std::exception&) {
                unreadable = true;
            }
            ++(unreadable ? plan.left_out.unreadable : plan.left_out.no_video);
            continue;
        }
        // The path and the frame count have to be taken before the task is moved into the plan.
        const std::string path = t.value("file_path", std::string());
        const json& frames = t.contains("plan_frames") ? t["plan_frames"] : json();
        // A missing or zero frame count is recorded as 0, so each planned path has an entry. A
        // path given twice yields two tasks but shares one entry.
        plan.frames_by_path[path] = pyformat::truthy(frames) ? pyformat::py_int(frames) : 0;
        plan.tasks.push_back(std::move(t));
    }
    // No output lands on a collected file, also one that is left out.
    planning::make_outputs_distinct(plan.tasks, paths);
}

}  // namespace qvr::window_tasks
