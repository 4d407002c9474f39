// The file table: rows of a preview and of a batch, the row map with repeated and
// missing paths, status changes and the highlight of the active row.
#include "window/file_table.h"

#include <gtest/gtest.h>

#include <QTableWidget>

namespace {

using json = nlohmann::ordered_json;
using namespace qvr::file_table;

std::string cell(const QTableWidget& t, int row, int col) {
    auto* i = t.item(row, col);
    return i ? i->text().toStdString() : "<none>";
}

TEST(FileTable, RowsOfAPreviewAndOfABatch) {
    QTableWidget table(0, 5);
    RowLookup rows;
    const std::vector<qvr::BatchTask> tasks = {
        json{{"file_path", "/v/a.mp4"}, {"expected_output", "/o/a_QVR_encoded.mp4"}},
        json{{"file_path", "/v/b.mov"}, {"expected_output", "/o/b_QVR_encoded.mp4"}},
        json{{"expected_output", "/o/c_QVR_encoded.mp4"}}};
    // The third task has no file_path. It still gets a row, with an empty name, and is listed in
    // the map under the empty string.
    populate(&table, rows, tasks, true, [](const qvr::BatchTask& t) { return "plan of " + t.value("file_path", std::string("?")); });
    ASSERT_EQ(table.rowCount(), 3);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(cell(table, r, 0), std::to_string(r + 1));
        EXPECT_EQ(cell(table, r, 4), "Preview");
    }
    EXPECT_EQ(table.item(0, 0)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(cell(table, 1, 1), "b.mov");
    EXPECT_EQ(cell(table, 1, 2), "b_QVR_encoded.mp4");
    EXPECT_EQ(cell(table, 1, 3), "plan of /v/b.mov");
    EXPECT_EQ(cell(table, 2, 1), "");
    EXPECT_EQ(rows, (RowLookup{{"/v/a.mp4", 0}, {"/v/b.mov", 1}, {"", 2}}));

    // The same table and map are filled again, so rows and map entries of the earlier call must
    // not survive. The empty function shows that a plan callback is optional here.
    populate(&table, rows, {tasks[0]}, false, {});
    EXPECT_EQ(table.rowCount(), 1);
    EXPECT_EQ(cell(table, 0, 4), "Queued");
    populate(&table, rows, {}, false, {});
    EXPECT_EQ(table.rowCount(), 0);
    EXPECT_TRUE(rows.empty());
}

TEST(FileTable, StatusAndHighlightReachTheLaterOfTwoRowsWithOnePath) {
    QTableWidget table(0, 5);
    RowLookup rows;
    const json a = {{"file_path", "/v/a.mp4"}};
    const json b = {{"file_path", "/v/b.mp4"}};
    // Path a fills rows 0 and 2. The map holds one index per path and the later row wins, so a
    // maps to 2 and row 0 can no longer be reached through it.
    populate(&table, rows, {a, b, a}, false, {});
    EXPECT_TRUE(set_status(&table, rows, "/v/a.mp4", "Encoding..."));
    EXPECT_EQ(cell(table, 0, 4), "Queued");
    EXPECT_EQ(cell(table, 2, 4), "Encoding...");
    EXPECT_FALSE(set_status(&table, rows, "/v/zzz.mp4", "Done"));
    // takeItem hands ownership to the caller, hence the delete. The cell now has no item at all,
    // and set_status has to create one instead of changing a text.
    delete table.takeItem(1, 4);
    EXPECT_TRUE(set_status(&table, rows, "/v/b.mp4", "Done (2s)"));
    EXPECT_EQ(cell(table, 1, 4), "Done (2s)");

    const QBrush base = table.palette().brush(QPalette::Base);
    highlight(&table, rows, "/v/a.mp4");
    EXPECT_EQ(table.item(2, 1)->background().color(), QColor(150, 150, 150));
    EXPECT_EQ(table.item(1, 1)->background(), base);
    EXPECT_EQ(table.item(2, 1)->foreground(), table.palette().brush(QPalette::Text));
    // Row 0 is no longer listed (its path now maps to row 2) and keeps its own colours.
    EXPECT_EQ(table.item(0, 1)->background().style(), Qt::NoBrush);

    // With an unknown path no row is active, yet the listed rows are still repainted, which takes
    // the grey off row 2.
    highlight(&table, rows, "/v/unknown.mp4");
    EXPECT_EQ(table.item(2, 1)->background(), base);
    EXPECT_EQ(table.item(1, 3)->background(), base);
}

}  // namespace
