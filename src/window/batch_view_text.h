#pragma once
// Texts of the window's batch view: durations, the one-line plan of a task, the
// file-table states of a finished file, the current-file caption and the closing
// summary of a batch.

#include "engine/batch_task.h"

#include <optional>
#include <string>

namespace qvr::batch_view {

// Whole seconds as "1h 2m 5s", "2m 5s" or "5s" (negative counts as 0, halves go to the
// even second, hours are not capped); "-" for no value, NaN or positive infinity.
std::string format_duration(std::optional<double> seconds);

// Rounds half to even to a whole number.
long long round_half_even(double v);

// The plan of a task as the file table's "Plan" column shows it, for example
// "transpose=2, pad=1440x2560, codec=kvazaar, audio=48000Hz, ~1m 5s"; the empty text
// when the task cannot be described.
std::string describe_plan(const BatchTask& task);

// "Done (1m 5s)" / "Done" for code 0, "Error (…)" / "Error" for any other code.
std::string result_status(int code, std::optional<double> elapsed_s);

// The last path component; "name (2/3)" when the batch has more than one task.
std::string current_file_caption(const std::string& path, int index, int total);

// The closing message box of a batch.
struct Summary {
    std::string title;
    std::string text;
};
Summary batch_summary(bool cancelled, int succeeded, int failed, int total_files, std::optional<double> total_s,
                      std::optional<double> average_fps);

// A real number with one decimal ("30.0").
std::string one_decimal(double v);

}  // namespace qvr::batch_view
