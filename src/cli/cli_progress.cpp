/*
 * Prints the progress of a batch and counts its results. The constructor maps each path to its
 * planned frames; on_file_started looks the file up there, on_frame_plan can replace the figure,
 * and on_frame_tick prints it beside the frames done. on_file_result keeps the two counts that
 * finish() reports.
 */
#include "cli/cli_progress.h"

#include <chrono>
#include <cstdio>

#include "platform/console.h"
#include "platform/paths.h"

namespace qvr {

double CLIProgress::wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

CLIProgress::CLIProgress(const nlohmann::ordered_json& task_list, bool show, std::ostream& out, Clock clock)
    : out_(out), clock_(std::move(clock)) {
    current_file = "";
    // A task list that is not an array counts as empty, and the loop below is skipped.
    total_files = task_list.is_array() ? static_cast<int>(task_list.size()) : 0;
    completed = 0;
    failed = 0;
    start_time = clock_();
    current_file_index = 0;
    expected_frames = 0;
    show_progress = show;
    if (task_list.is_array()) {
        for (const auto& task : task_list) {
            const std::string path = task.value("file_path", std::string());
            long long frames = 0;
            auto it = task.find("plan_frames");
            if (it != task.end() && it->is_number()) frames = it->get<long long>();
            // Tasks with the same path share one entry, and the last one's frames stay.
            frame_map[path] = frames;
        }
    }
}

void CLIProgress::on_file_started(const std::string& path, int index, int total) {
    current_file = paths::path_basename(path);
    // index counts from 0, the output from 1: index 0 of 3 prints [1/3].
    current_file_index = index + 1;
    auto it = frame_map.find(path);
    // 0 stands for an unknown frame count.
    expected_frames = it == frame_map.end() ? 0 : it->second;
    console::LineWriter(out_) << "[" << (index + 1) << "/" << total << "] Processing: " << current_file << "\n";
}

void CLIProgress::on_file_result(const std::string& path, int code) {
    const std::string name = paths::path_basename(path);
    if (code == 0) {
        ++completed;
        console::LineWriter(out_) << "  [OK] Success: " << name << "\n";
    } else {
        ++failed;
        console::LineWriter(out_) << "  [X] Failed: " << name << "\n";
    }
}

void CLIProgress::on_frame_plan(long long frames) { expected_frames = frames; }

void CLIProgress::on_frame_tick(long long frames) {
    if (!show_progress) return;
    // The second of five files at frame 120 of 300 gives "## PROGRESS ##,2,5,120,300".
    console::LineWriter(out_) << "## PROGRESS ##," << current_file_index << "," << total_files << "," << frames << ","
         << expected_frames << std::endl;
}

void CLIProgress::finish() {
    const double elapsed = clock_() - start_time;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", elapsed);
    const std::string bar(60, '=');
    // The line about files left out appears only when there are some; otherwise an empty string
    // takes its place and no blank line results.
    console::LineWriter(out_) << "\n"
         << bar << "\n"
         << "Batch Complete!\n"
         << "Completed: " << completed << "/" << total_files << "\n"
         << "Failed: " << failed << "\n"
         << (left_out.total() > 0 ? left_out.summary() + "\n" : std::string())
         << "Total time: " << buf << "s\n"
         << bar << "\n";
    out_.flush();
}

}  // namespace qvr
