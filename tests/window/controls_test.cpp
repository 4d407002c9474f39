// The window's controls: the shortcut table with Start and Cancel enabled and disabled,
// enabling the controls around a batch, the advanced-panel toggle, and "Open Output".
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/options_panel.h"
#include "window_test_support.h"

using namespace qvr::wintest;
using qvr::ProcessWindow;

namespace {

// Presets without the default model, so that a start stops at "Missing Selection".
std::string presets() { return presets_json({model("QVR-16inch-Portrait"), model("QVR-27inch-Landscape")}); }

// Qt hands shortcuts to the active window, so the window must be shown and active before keys are
// sent. A failed ASSERT leaves this helper but not the test that called it.
void make_active(ProcessWindow& w) {
    w.show();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

// One case of the shortcut table: the button states set before the press, then what the press must
// lead to. The name becomes part of the test's name, so it has to be unique and free of spaces.
struct ShortcutRow {
    const char* name;
    QKeySequence keys;
    bool start_enabled;
    bool cancel_enabled;
    bool expect_start;   // the start checks ran ("Missing Selection" shown)
    bool expect_cancel;  // the batch was marked cancelled
};

class Shortcuts : public ::testing::TestWithParam<ShortcutRow> {};

TEST_P(Shortcuts, FollowTheButtonsStateAtThePress) {
    const ShortcutRow& row = GetParam();
    WindowEnv env(presets());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    // The two buttons are set one by one and no batch is started, so the press meets exactly the
    // states of the row.
    w->start_button->setEnabled(row.start_enabled);
    w->cancel_button->setEnabled(row.cancel_enabled);

    ModalAnswerer answers;
    // The answer is queued before the keys are sent, since a modal box can block until someone
    // answers it. In a row without a start it must still be there at the end.
    answers.press("OK");
    QTest::keySequence(w.get(), row.keys);
    settle();
    if (row.expect_start) {
        ASSERT_EQ(answers.seen().size(), 1u);
        EXPECT_EQ(answers.seen()[0].title, "Missing Selection");
        EXPECT_EQ(answers.seen()[0].text, "Please select a size from the dropdown list.");
    } else {
        EXPECT_EQ(answers.unanswered(), 1u) << "no box expected";
    }
    // No worker exists in this test, so the flag shows that the press reached the cancel action
    // without an encode to stop.
    EXPECT_EQ(w->cancelled, row.expect_cancel);
}

// Each row enables one of the two buttons and disables the other. Ctrl+Return with Start enabled
// shows "Missing Selection"; with Start disabled the same keys leave the answer untouched. Esc
// follows Cancel in the same way.
INSTANTIATE_TEST_SUITE_P(
    Window, Shortcuts,
    ::testing::Values(ShortcutRow{"StartEnabled", QKeySequence("Ctrl+Return"), true, false, true, false},
                      ShortcutRow{"StartDisabled", QKeySequence("Ctrl+Return"), false, true, false, false},
                      ShortcutRow{"CancelEnabled", QKeySequence("Esc"), false, true, false, true},
                      ShortcutRow{"CancelDisabled", QKeySequence("Esc"), true, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowControls, AdvancedShortcutTogglesThePanelUnlessTheToggleIsDisabled) {
    WindowEnv env(presets());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    QTest::keySequence(w.get(), QKeySequence("Ctrl+,"));
    EXPECT_TRUE(w->adv_toggle_btn->isChecked());
    EXPECT_TRUE(w->adv_panel->isVisible());
    EXPECT_EQ(w->adv_toggle_btn->text(), QString::fromUtf8("▾ Advanced Options"));
    QTest::keySequence(w.get(), QKeySequence("Ctrl+,"));
    EXPECT_FALSE(w->adv_panel->isVisible());
    EXPECT_EQ(w->adv_toggle_btn->text(), QString::fromUtf8("▸ Advanced Options"));

    // The toggle is unchecked and the panel hidden at this point, so a press that got through
    // would check the one and show the other.
    w->enable_ui_elements(false);
    QTest::keySequence(w.get(), QKeySequence("Ctrl+,"));
    EXPECT_FALSE(w->adv_toggle_btn->isChecked());
    EXPECT_FALSE(w->adv_panel->isVisible());
}

TEST(WindowControls, OpenKeyOpensTheInputDialogEvenWhileBrowseIsDisabled) {
    WindowEnv env(presets());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    // The Browse button is disabled together with the rest, yet the Open key still reaches the
    // dialog. The shortcut does not depend on that button's state.
    w->enable_ui_elements(false);
    ModalAnswerer answers;
    answers.cancel_dialog();
    QTest::keySequence(w.get(), QKeySequence(QKeySequence::Open));
    ASSERT_EQ(answers.dialog_titles().size(), 1u);
    EXPECT_EQ(answers.dialog_titles()[0], "Select Input File");
    // A dismissed dialog must leave the input path as it was, which is empty in a fresh window.
    EXPECT_TRUE(w->input_file_path.empty());
}

TEST(WindowControls, EnablingSwitchesTheGroupAndCancelOpposite) {
    WindowEnv env(presets());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    // The list holds adv_panel as well as size_dropdown, a widget inside it. A child counts as
    // disabled while its parent is, so both have to be enabled again for the second loop to pass.
    const std::vector<QWidget*> group{w->size_dropdown,       w->input_file_edit,  w->output_folder_edit,
                                      w->rotation_disable_checkbox, w->config_browse_button, w->flipped_checkbox,
                                      w->fps30_checkbox,      w->input_mode_combo, w->adv_toggle_btn,
                                      w->adv_panel,           w->input_browse_button, w->output_browse_button,
                                      w->start_button};
    w->enable_ui_elements(false);
    for (QWidget* g : group) EXPECT_FALSE(g->isEnabled()) << g->metaObject()->className();
    EXPECT_TRUE(w->cancel_button->isEnabled());
    // This button is not in the group: it is disabled from the start and stays so here, and its
    // state after enabling is not checked.
    EXPECT_FALSE(w->open_output_button->isEnabled());
    w->enable_ui_elements(true);
    for (QWidget* g : group) EXPECT_TRUE(g->isEnabled()) << g->metaObject()->className();
    EXPECT_FALSE(w->cancel_button->isEnabled());
}

// PATH for the scope (the output folder opener is looked up there).
class PathScope {
public:
    // The old value is copied into a string before PATH is changed, because the pointer from
    // getenv() may not outlive the setenv() call.
    explicit PathScope(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", path.c_str(), 1);
    }
    ~PathScope() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(WindowControls, OpenOutputChecksTheFolderThenStartsTheOpener) {
    WindowEnv env(presets());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    ModalAnswerer answers;
    // Three answers for the three boxes to come: no folder set, folder not found, and no opener.
    // The successful start between them must take none, which the count of 2 after it confirms.
    answers.press("OK").press("OK").press("OK");

    w->open_output_folder();
    // The folder "gone" is not created, so the path is set but leads nowhere, which is a different
    // case from the empty path of the first call.
    w->output_folder_path = (env.root() / "gone").string();
    w->open_output_folder();
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_EQ(answers.seen()[0].title, "No Output Folder");
    EXPECT_EQ(answers.seen()[0].text, "No output folder has been set.");
    EXPECT_EQ(answers.seen()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answers.seen()[1].title, "Folder Not Found");
    EXPECT_EQ(answers.seen()[1].text, QString::fromStdString("Output folder does not exist:\n" + w->output_folder_path));

    // An opener on PATH gets the folder as its only argument.
    const auto tools = env.root() / "tools";
    const auto out = env.root() / "out";
    std::filesystem::create_directories(out);
    const auto log = env.root() / "opened.txt";
    // The script prints each argument followed by a bar, so one argument gives "folder|" and two
    // would give "a|b|". It works with nothing else on PATH because the shell is named by its full
    // path and printf is built into it.
    qvr::test::write_file(tools / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log.string() + "'\n");
    std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
    w->output_folder_path = out.string();
    {
        PathScope path(tools.string());
        w->open_output_folder();
    }
    // The opener is a process of its own and may write after the call has returned, so the log is
    // polled for up to 200 rounds of 10 ms, about two seconds.
    for (int i = 0; i < 200 && qvr::test::read_file(log).empty(); ++i) QTest::qWait(10);
    EXPECT_EQ(qvr::test::read_file(log), out.string() + "|");
    EXPECT_EQ(answers.seen().size(), 2u);

    // Without one the error box carries the system's text.
    {
        // The directory "empty" is not created either, so the lookup finds no opener and the
        // system reports "No such file or directory", the text that the box must carry.
        PathScope path((env.root() / "empty").string());
        w->open_output_folder();
    }
    ASSERT_EQ(answers.seen().size(), 3u);
    EXPECT_EQ(answers.seen()[2].title, "Error");
    EXPECT_TRUE(answers.seen()[2].text.startsWith("Failed to open output folder:\n")) << answers.seen()[2].text.toStdString();
    EXPECT_TRUE(answers.seen()[2].text.contains("No such file or directory")) << answers.seen()[2].text.toStdString();
}

}  // namespace
