// The preview refresh in the window: rows and plan map for a file set with a repeated
// file, the processing options reaching the plans, and an input that names no file.
#include <QCheckBox>
#include <QComboBox>
#include "gui/options_panel.h"
#include <QLabel>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "support/clips.h"
#include "window_test_support.h"

using namespace qvr::wintest;

namespace {

std::string cell(const qvr::ProcessWindow& w, int row, int col) { return w.file_table->item(row, col)->text().toStdString(); }

TEST(WindowPreview, FileSetWithARepeatedFileAndTheProcessingOptions) {
    nlohmann::ordered_json landscape = model("QVR-27inch-Landscape");
    landscape["orientation"] = "landscape";
    landscape["video_resolution_x"] = 1920;
    landscape["video_resolution_y"] = 1080;
    WindowEnv env(presets_json({model("QVR-16inch-Portrait"), landscape}));
    const fs::path dir = env.root() / "set";
    fs::create_directories(dir);
    fs::copy_file(qvr::test::portrait_clip(), dir / "tall.mp4");
    fs::copy_file(qvr::test::audio_only_clip(), dir / "sound.mp4");
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->size_dropdown->setCurrentText("QVR-27inch-Landscape");
    ASSERT_EQ(w->selected_model, "QVR-27inch-Landscape");

    w->input_mode_combo->setCurrentText("File Set");
    const std::string tall = (dir / "tall.mp4").string();
    w->_input_file_list = {tall, (dir / "sound.mp4").string(), tall, (dir / "missing.mp4").string()};
    w->_refresh_preview_tasks();
    ASSERT_EQ(w->file_table->rowCount(), 2);
    EXPECT_EQ(w->_plan_frames_by_path.size(), 1u);
    EXPECT_EQ(w->_plan_frames_by_path.at(tall), 30);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(cell(*w, r, 0), std::to_string(r + 1));
        EXPECT_EQ(cell(*w, r, 1), "tall.mp4");
        EXPECT_EQ(cell(*w, r, 2), "tall_QVR_encoded.mp4");
        EXPECT_EQ(cell(*w, r, 3), "transpose=2, pad=1920x1080, codec=x265, audio=48000Hz, ~1s");
        EXPECT_EQ(cell(*w, r, 4), "Preview");
    }
    EXPECT_EQ(w->_row_lookup.at(tall), 1);
    EXPECT_EQ(w->eta_total_label->text(), QString::fromUtf8("\u2014"));  // no speed measured yet

    // Each processing option re-plans the files at once.
    w->fps30_checkbox->setChecked(true);
    EXPECT_EQ(cell(*w, 0, 3), "transpose=2, fps=30, pad=1920x1080, codec=x265, audio=48000Hz, ~1s");
    w->flipped_checkbox->setChecked(true);
    EXPECT_EQ(cell(*w, 0, 3), "transpose=1, fps=30, pad=1920x1080, codec=x265, audio=48000Hz, ~1s");
    w->rotation_disable_checkbox->setChecked(true);
    EXPECT_EQ(cell(*w, 0, 3), "fps=30, pad=1920x1080, codec=x265, audio=48000Hz, ~1s");

    // An input that names no file empties the table and the map, and nothing else.
    w->eta_total_label->setText("3s");
    w->_input_file_list = {(dir / "missing.mp4").string()};
    w->_refresh_preview_tasks();
    EXPECT_EQ(w->file_table->rowCount(), 0);
    EXPECT_TRUE(w->_plan_frames_by_path.empty());
    EXPECT_EQ(w->eta_total_label->text(), "3s");
}

}  // namespace
