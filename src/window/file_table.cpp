/*
 * Fills the task table, keeps the map from input path to row, and uses that map to find rows
 * again. populate builds both together, and set_status and highlight then work only through the
 * map, so the caller must pass the same pair and fill it again when the tasks change. Exceptions
 * are swallowed here, so a failure can leave the table partly updated.
 */
#include "window/file_table.h"

#include "platform/paths.h"
#include "platform/pyformat.h"

#include <QBrush>
#include <QColor>
#include <QPalette>
#include <QTableWidget>
#include <QTableWidgetItem>

namespace qvr::file_table {

namespace {

// A task that is no object, or lacks the key, gives "", so its row is still made with an empty
// cell.
std::string text_of(const BatchTask& t, const char* key) {
    if (!t.is_object() || !t.contains(key)) return "";
    return pyformat::str(t[key]);
}

QTableWidgetItem* item(const std::string& text) { return new QTableWidgetItem(QString::fromStdString(text)); }

}  // namespace

void populate(QTableWidget* table, RowLookup& lookup, const std::vector<BatchTask>& tasks, bool preview,
              const std::function<std::string(const BatchTask&)>& describe) {
    try {
        table->setRowCount(0);
        lookup = RowLookup();
        // The map entry is written last, so a row whose `describe` call throws stays in the table
        // without one. Of two tasks with the same path, the later row is the one found.
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            const BatchTask& t = tasks[i];
            const int row = table->rowCount();
            table->insertRow(row);
            auto* number = item(std::to_string(i + 1));
            number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            const std::string path = text_of(t, "file_path");
            table->setItem(row, 0, number);
            table->setItem(row, 1, item(paths::path_basename(path)));
            table->setItem(row, 2, item(paths::path_basename(text_of(t, "expected_output"))));
            table->setItem(row, 3, item(describe ? describe(t) : std::string()));
            table->setItem(row, STATUS_COLUMN, item(preview ? "Preview" : "Queued"));
            lookup[path] = row;
        }
        table->scrollToTop();
    } catch (...) {
    }
}

bool set_status(QTableWidget* table, const RowLookup& lookup, const std::string& path, const std::string& text,
                bool scroll) {
    try {
        auto it = lookup.find(path);
        if (it == lookup.end()) return false;
        QTableWidgetItem* cell = table->item(it->second, STATUS_COLUMN);
        if (!cell) {
            cell = item(text);
            // setItem hands the new cell to the table, which then owns and deletes it.
            table->setItem(it->second, STATUS_COLUMN, cell);
        } else {
            cell->setText(QString::fromStdString(text));
        }
        if (scroll) table->scrollToItem(cell);
        return true;
    } catch (...) {
        return false;
    }
}

void highlight(QTableWidget* table, const RowLookup& lookup, const std::string& path) {
    try {
        const QBrush base = table->palette().brush(QPalette::Base);
        const QBrush text = table->palette().brush(QPalette::Text);
        const QBrush grey(QColor(150, 150, 150));
        auto active = lookup.find(path);
        // Row -1 matches no row, so an unknown path clears the highlight everywhere.
        const int active_row = active == lookup.end() ? -1 : active->second;
        // Rows in row order.
        std::vector<int> rows;
        for (const auto& [p, row] : lookup) rows.push_back(row);
        std::sort(rows.begin(), rows.end());
        for (int row : rows) {
            for (int col = 0; col < table->columnCount(); ++col) {
                QTableWidgetItem* cell = table->item(row, col);
                if (!cell) continue;
                cell->setBackground(row == active_row ? grey : base);
                cell->setForeground(text);
            }
        }
    } catch (...) {
    }
}

}  // namespace qvr::file_table
