// The window as it is built: layout, fields and texts, the default model, the
// presets load at start and its fatal error, and the missing-FFmpeg check.
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "gui/options_panel.h"
#include "platform/version.h"
#include "window_test_support.h"

using namespace qvr::wintest;
using qvr::ProcessWindow;
using json = nlohmann::ordered_json;

namespace {

// The default model stands last, at index 2, so selecting it moves the dropdown away from index 0
// and sets off the index change that the tests below rely on.
std::string two_models_with_default() {
    return presets_json({model("None", ""), model("QVR-16inch-Portrait"), model("QVR-27inch-Portrait")});
}

TEST(WindowConstruction, LayoutFieldsAndTextsOfAFreshWindow) {
    WindowEnv env(two_models_with_default());
    auto w = env.make_window();
    // A null window means that construction ended the program. ASSERT leaves the test here, before
    // the pointer is used.
    ASSERT_NE(w, nullptr);

    EXPECT_EQ(w->windowTitle(), "QVREncoder");
    EXPECT_EQ(w->geometry(), QRect(200, 200, 900, 900));
    EXPECT_EQ(w->minimumSize(), QSize(800, 500));
    EXPECT_TRUE(w->acceptDrops());

    // The texts are gathered into one list and compared as a whole, which pins their order too:
    // index 0, the one selected at start, is "Single File".
    QStringList modes;
    for (int i = 0; i < w->input_mode_combo->count(); ++i) modes << w->input_mode_combo->itemText(i);
    EXPECT_EQ(modes, QStringList({"Single File", "Folder", "File Set"}));
    EXPECT_EQ(w->input_mode_combo->currentIndex(), 0);
    EXPECT_TRUE(w->input_file_edit->isReadOnly());
    EXPECT_EQ(w->input_file_edit->placeholderText(), "Select an input file or folder...");
    EXPECT_TRUE(w->output_folder_edit->isReadOnly());
    EXPECT_EQ(w->output_folder_edit->placeholderText(), "(optional - auto-created)");
    EXPECT_EQ(w->input_browse_button->text(), QString::fromUtf8("📁 Browse"));
    EXPECT_EQ(w->output_browse_button->text(), QString::fromUtf8("📁 Browse"));
    EXPECT_EQ(w->start_button->text(), "Start Conversion");
    EXPECT_TRUE(w->start_button->isEnabled());
    EXPECT_EQ(w->start_button->minimumWidth(), 150);
    EXPECT_EQ(w->cancel_button->text(), "Cancel");
    EXPECT_FALSE(w->cancel_button->isEnabled());
    EXPECT_EQ(w->open_output_button->text(), QString::fromUtf8("📁 Open Output"));
    EXPECT_FALSE(w->open_output_button->isEnabled());

    EXPECT_EQ(w->file_table->rowCount(), 0);
    // The loop below asks for five header items, and horizontalHeaderItem() returns null for a
    // column that does not exist, so a wrong count has to stop the test first.
    ASSERT_EQ(w->file_table->columnCount(), 5);
    QStringList headers;
    for (int c = 0; c < 5; ++c) headers << w->file_table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, QStringList({"#", "Input", "Output", "Plan", "Status"}));
    EXPECT_FALSE(w->file_table->verticalHeader()->isVisible());
    // Columns 0 and 4 fit their contents, while column 2 stretches over the width that is left.
    EXPECT_EQ(w->file_table->horizontalHeader()->sectionResizeMode(0), QHeaderView::ResizeToContents);
    EXPECT_EQ(w->file_table->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
    EXPECT_EQ(w->file_table->horizontalHeader()->sectionResizeMode(4), QHeaderView::ResizeToContents);

    EXPECT_EQ(w->progress_bar->minimum(), 0);
    // A range of 0 to 10000 gives a hundred steps for each percent of the bar, so a value of 2550
    // stands at 25.5 percent.
    EXPECT_EQ(w->progress_bar->maximum(), 10000);
    EXPECT_EQ(w->progress_bar->value(), 0);

    EXPECT_EQ(w->adv_toggle_btn->text(), QString::fromUtf8("▸ Advanced Options"));
    EXPECT_TRUE(w->adv_toggle_btn->isCheckable());
    EXPECT_FALSE(w->adv_toggle_btn->isChecked());
    EXPECT_EQ(w->adv_toggle_btn->toolTip(), "Show/Hide advanced encoding options");
    ASSERT_NE(w->adv_panel, nullptr);
    // The window has not been shown, so isVisible() would be false for every child. isHidden()
    // tells whether the panel itself was hidden.
    EXPECT_TRUE(w->adv_panel->isHidden());
    // The window's pointers are second names for widgets of the panel. Comparing addresses proves
    // that both lead to the same object, so a change through one is seen through the other.
    EXPECT_EQ(w->size_dropdown, w->adv_panel->size_dropdown);
    EXPECT_EQ(w->current_file_label, w->adv_panel->current_file_label);

    EXPECT_EQ(w->version_label->text(), QString("Version: ") + qvr::_version::version);
    EXPECT_EQ(w->config_file_name, "config.json");
    EXPECT_EQ(w->current_index, -1);
    EXPECT_FALSE(w->cancelled);
    EXPECT_FALSE(w->_speed_fps.has_value());
    EXPECT_TRUE(w->worker_thread.isNull());
    EXPECT_EQ(w->current_progress, 0);
    EXPECT_EQ(w->_video_exts, (std::vector<std::string>{".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"}));
}

TEST(WindowConstruction, PresetsWithTheDefaultModelSelectIt) {
    WindowEnv env(two_models_with_default());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    // The dropdown's names keep the order of the presets file, "None" included.
    EXPECT_EQ(w->sizes_for_dropdown,
              (std::vector<std::string>{"None", "QVR-16inch-Portrait", "QVR-27inch-Portrait"}));
    EXPECT_EQ(w->selected_model, "QVR-27inch-Portrait");
    EXPECT_EQ(w->size_dropdown->currentText(), "QVR-27inch-Portrait");
    EXPECT_EQ(w->selected_model_data["name"], "QVR-27inch-Portrait");
    // The index changed, so the model was adopted and shown.
    EXPECT_EQ(w->model_name_label->text(), "QVR-27inch-Portrait");
    EXPECT_EQ(w->config_resolution_label->text(), QString::fromUtf8("1080×1920"));
    EXPECT_EQ(w->model_specs_label->text(),
              QString::fromUtf8("Resolution: 1080×1920\nOrientation: Portrait\nCodec: 265"));
}

// An empty combo box makes its first item current as soon as it is added. With the default model
// in first place the dropdown is already at index 0, so selecting it changes nothing and no index
// change is emitted.
TEST(WindowConstruction, DefaultModelFirstIsNotSelectedAgainButStillShown) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait"), model("QVR-16inch-Portrait")}));
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->selected_model, "QVR-27inch-Portrait");
    // on_model_selected did not run: the bottom name line keeps its dash.
    EXPECT_EQ(w->model_name_label->text(), QString::fromUtf8("—"));
    // The configuration labels are filled by a route that does not depend on the index change, so
    // they show the model although the name line above does not.
    EXPECT_EQ(w->config_model_label->text(), "QVR-27inch-Portrait");
    EXPECT_EQ(w->config_codec_label->text(), "265");
}

TEST(WindowConstruction, PresetsWithoutTheDefaultModelKeepTheirNoneEntryOrThePlaceholder) {
    {
        // Each block has an environment and a window of its own, both destroyed at its closing
        // brace, so the second case starts from nothing. Here "None" is second in the file, yet
        // the dropdown stands at index 0 while selected_model is "None".
        WindowEnv env(presets_json({model("QVR-16inch-Portrait"), model("None", "")}));
        auto w = env.make_window();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->size_dropdown->currentIndex(), 0);
        EXPECT_EQ(w->selected_model, "None");
        EXPECT_EQ(w->selected_model_data["color"], "black");  // the file's own "None" record
        EXPECT_EQ(w->model_name_label->text(), QString::fromUtf8("—"));
    }
    {
        WindowEnv env(presets_json({model("QVR-16inch-Portrait")}));
        auto w = env.make_window();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->selected_model, "None");
        // The placeholder differs from a "None" record of the file in its values: its color is
        // empty, where the record in the block above has "black".
        EXPECT_EQ(w->selected_model_data,
                  json::parse(R"({"name":"None","color":"","orientation":"","image_path":""})"));
        EXPECT_EQ(w->config_model_label->text(), "None");
        EXPECT_EQ(w->config_resolution_label->text(), QString::fromUtf8("—"));
        // An empty orientation is shown as it is, whereas the resolution and the codec are
        // replaced by a dash when there is nothing to show.
        EXPECT_EQ(w->config_orientation_label->text(), "");
        EXPECT_EQ(w->config_codec_label->text(), QString::fromUtf8("—"));
        EXPECT_EQ(w->image_label->text(), "No Image");
    }
}

TEST(WindowConstruction, FatalPresetsErrorShowsTheConfigurationErrorAndEndsWithStatusZero) {
    WindowEnv env("{ this is not json");
    // The answer has to be queued before the window is made: the box is modal and opens during
    // construction, so make_window() does not return until it is answered.
    ModalAnswerer answers;
    answers.press("OK");
    testing::internal::CaptureStderr();
    auto w = env.make_window();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w, nullptr);
    // exit_status is an optional, and an empty one does not equal 0. The check therefore proves
    // both that an exit was asked for and that its status was zero.
    ASSERT_EQ(env.exit_status, 0);
    ASSERT_EQ(answers.seen().size(), 1u);
    const BoxSeen& box = answers.seen()[0];
    EXPECT_EQ(box.title, "Configuration Error");
    // Just the fixed opening and closing of the text are compared. The part between them carries
    // the error's own words, which the test leaves open.
    EXPECT_TRUE(box.text.startsWith("A critical error occurred while loading configuration:\n\n")) << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith("\n\nThe application will now exit."));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList({"OK"}));
    EXPECT_NE(err.find("CRITICAL ERROR: Configuration Error - "), std::string::npos) << err;
    EXPECT_NE(err.find("Traceback"), std::string::npos);
}

// An installed ffmpeg that cannot be run is no fatal presets error: the window is built,
// with its presets and the tool that mends the install, and its FFmpeg information names
// the cause.
TEST(WindowConstruction, AnFfmpegThatCannotBeRunOpensTheWindowWhoseFfmpegInformationNamesTheCause) {
    WindowEnv env(two_models_with_default());
    const fs::path exe = env.ffmpeg().write_script("ffmpeg", "echo libx265\n");
    // The new permissions replace the old ones and leave no execute bit for anyone, so starting
    // the script fails with "Permission denied" before its echo can run.
    fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
    ModalAnswerer answers;
    answers.press("OK");  // taken only by a box that should not open
    auto w = env.make_window();
    ASSERT_NE(w, nullptr) << "the window's construction ended the program";
    EXPECT_FALSE(env.exit_status.has_value());
    // The text after << is built when the check fails and not otherwise. By then a box has taken
    // the answer, so there is an entry for at(0) to read.
    EXPECT_EQ(answers.unanswered(), 1u) << "a box opened: " << answers.seen().at(0).title.toStdString();
    EXPECT_EQ(w->sizes_for_dropdown, (std::vector<std::string>{"None", "QVR-16inch-Portrait", "QVR-27inch-Portrait"}));
    EXPECT_EQ(w->selected_model, "QVR-27inch-Portrait");
    // The label carries both the full path of the tool and the system's reason, so the cause can
    // be read in the panel without a look at the log.
    EXPECT_EQ(w->adv_panel->ffmpeg_encoders_label->text().toStdString(),
              "None detected (could not list the encoders of " + exe.string() + ": Permission denied)");
    EXPECT_TRUE(w->adv_panel->ffmpeg_download_button->isEnabled());
}

TEST(WindowConstruction, MissingPresetsFileIsFatalToo) {
    WindowEnv env(two_models_with_default());
    // The environment has written its presets by now, and the window has not read them yet.
    // Removing the file between the two steps is what makes it missing.
    std::filesystem::remove(env.bin() / "config" / "config.json");
    ModalAnswerer answers;
    // This box is left through escape() and not by its OK button, and the program's end is the
    // same: no window and status 0.
    answers.escape();
    auto w = env.make_window();
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(env.exit_status, 0);
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, "Configuration Error");
}

}  // namespace

namespace {

TEST(WindowConstruction, OnMacOSAnInstalledFfmpegIsMadeRunnableAndAMissingOneIsAnnouncedQuietly) {
    {
        WindowEnv env(two_models_with_default(), WindowEnv::Ffmpeg::Gpl, "Darwin");
        const auto probe = env.ffmpeg() / "ffprobe";
        // The old entry is removed before writing, so the script is a new plain file of this test
        // and nothing the old name may have led to is changed.
        std::filesystem::remove(probe);
        qvr::test::write_file(probe, "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(probe, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        ModalAnswerer answers;
        answers.press("Exit");
        auto w = env.make_window();
        ASSERT_NE(w, nullptr);
        // The FFmpeg check runs from the event loop after construction, so events have to be
        // handled before the unused answer proves that no box came.
        settle();
        EXPECT_EQ(answers.unanswered(), 1u) << "nothing is shown";
        const auto perms = std::filesystem::status(probe).permissions();
        // The file started with read and write for its owner alone, so an execute bit found here
        // was added by the window. Owner and others are checked separately because each has a bit
        // of its own.
        EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
        EXPECT_NE(perms & std::filesystem::perms::others_exec, std::filesystem::perms::none);
    }
    {
        WindowEnv env(two_models_with_default(), WindowEnv::Ffmpeg::None, "Darwin");
        testing::internal::CaptureStderr();
        auto w = env.make_window();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(err.find("CRITICAL ERROR"), std::string::npos);
        // The answerer may come after make_window() here because the notice waits for the event
        // loop. A box opened during construction would have blocked with nobody to answer it.
        ModalAnswerer answers;
        answers.press("Open Advanced Settings");
        settle();
        ASSERT_EQ(answers.seen().size(), 1u);
        EXPECT_EQ(answers.seen()[0].title, "FFmpeg Not Found");
    }
}

}  // namespace
