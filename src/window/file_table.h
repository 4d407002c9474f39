#pragma once
// The window's file table: one row per task with its number, input and output names,
// plan and status, the map from a task's input path to its row, status changes and the
// highlight of the file being encoded.

#include "engine/batch_task.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class QTableWidget;

namespace qvr::file_table {

// Input path (as the task holds it) to row number.
using RowLookup = std::map<std::string, int>;

// The status column.
inline constexpr int STATUS_COLUMN = 4;

// Replaces the rows by one row per task: "#", input name, output name, plan text from
// `describe`, and "Preview" or "Queued". `lookup` is replaced by the new rows' map.
void populate(QTableWidget* table, RowLookup& lookup, const std::vector<BatchTask>& tasks, bool preview,
              const std::function<std::string(const BatchTask&)>& describe);

// Sets the status cell of a path's row (creating the cell when missing) and scrolls to
// it; a path without a row changes nothing. Returns whether a row was found.
bool set_status(QTableWidget* table, const RowLookup& lookup, const std::string& path, const std::string& text,
                bool scroll = true);

// Marks the path's row with a mid-grey background; every other listed row gets the
// plain background. All listed cells get the normal text colour.
void highlight(QTableWidget* table, const RowLookup& lookup, const std::string& path);

}  // namespace qvr::file_table
