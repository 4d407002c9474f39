#pragma once
// The window's task builder: probes input files and turns each into a BatchTask from
// the chosen model, the window's processing options and the current settings, through
// the shared planning rules. Probe failures are reported on the given stream with the
// "[probe][<name>] ..." lines; a file that cannot be planned gives the empty record.

#include "engine/batch_task.h"
#include "engine/task_planning.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace qvr::window_tasks {

// What the window's state contributes to a task.
struct TaskInputs {
    nlohmann::ordered_json preset = nlohmann::ordered_json::object();  // the selected model's preset
    std::string output_folder_path;  // empty: the input's own folder
    bool disable_rotation = false;
    bool flip_180 = false;
    bool fps30 = false;
    // The current EncodingSettings record; called once per task.
    std::function<nlohmann::ordered_json()> settings;
};

using planning::ProbeOutcome;
using planning::run_probes;

// Runs the toolchain's probe on one file, catching whatever it raises.
ProbeOutcome run_probe(const std::string& path);

// Builds one task from a probe outcome: the probing stage (reading the outcome) reports
// its failures on `out` and gives the empty record; failures after it (a preset without
// a size, settings without a key) reach the caller.
BatchTask build_task_from_probe(const std::string& input_path, const ProbeOutcome& probe, const TaskInputs& inputs,
                                std::ostream& out);

// run_probe + build_task_from_probe.
BatchTask build_task_for_file(const std::string& input_path, const TaskInputs& inputs, std::ostream& out);

// One task per path, in order (empty records included); the probes run concurrently.
std::vector<BatchTask> build_tasks(const std::vector<std::string>& paths, const TaskInputs& inputs, std::ostream& out);

// The planned files of one refresh or start: the tasks of the files that could be
// planned, in order, and each planned path's frame count.
struct Plan {
    std::vector<BatchTask> tasks;
    std::map<std::string, long long> frames_by_path;
    // The files that got no task, by reason.
    planning::LeftOut left_out;
};
// build_tasks without the empty records, filling `plan` file by file; a failure after
// a probing stage (see build_task_from_probe) reaches the caller with `plan` holding
// the files before it. Once every file is planned, two tasks that would write one
// output get distinct ones, and no output lands on one of `paths`
// (planning::make_outputs_distinct).
void plan_files(const std::vector<std::string>& paths, const TaskInputs& inputs, std::ostream& out, Plan& plan);

}  // namespace qvr::window_tasks
