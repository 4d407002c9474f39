// The options panel's "Switch FFmpeg Mode" button opens the program's own mode-switch
// dialog; an accepted switch reloads the presets and refreshes the FFmpeg information.
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/dialog_test_support.h"
#include "gui/mode_switch_dialog.h"
#include "gui/options_panel.h"
#include "window_test_support.h"

using namespace qvr;
using namespace qvr::wintest;
using qvr::test::HttpRoute;

namespace {

// Opens the advanced panel and its "FFmpeg Info" page, and presses the button there.
void press_switch_button(ProcessWindow& w) {
    if (!w.adv_toggle_btn->isChecked()) QTest::mouseClick(w.adv_toggle_btn, Qt::LeftButton);
    QPushButton* button = w.adv_panel->ffmpeg_download_button;
    for (QWidget* p = button->parentWidget(); p; p = p->parentWidget()) {
        if (auto* tabs = qobject_cast<QTabWidget*>(p)) {
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->widget(i)->isAncestorOf(button)) tabs->setCurrentIndex(i);
        }
    }
    ASSERT_TRUE(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
}

}  // namespace

TEST(ModeSwitchWiring, PanelButtonRunsTheGplSwitchAndReloadsThePresets) {
    WindowEnv env(presets_json({model("None", ""), model("QVR-27inch-Portrait", "libkvazaar")}),
                  WindowEnv::Ffmpeg::Lgpl);
    // The backup copies real files only (a link out of the folder is refused).
    env.ffmpeg().remove("ffprobe");
    env.ffmpeg().fake_ffprobe(qvr::test::FakeTool{});
    dialogtest::Loopback lb;
    lb.serve(dialogtest::gpl_url(), "/gpl.tar.xz", HttpRoute::ok(dialogtest::gpl_build_archive()));
    prov2test::HttpClientScope client(lb.client());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    settle();
    ASSERT_EQ(w->selected_model_data["video_codec"], "libkvazaar");

    QString action;
    bool accepted = false;
    ModalAnswerer answers;
    answers.then([&](QWidget* m) {
        auto* d = qobject_cast<FFmpegModeSwitchDialog*>(m);
        ASSERT_NE(d, nullptr);
        action = d->action_button->text();
        QObject::connect(d, &QDialog::accepted, [&] { accepted = true; });
        QTest::mouseClick(d->action_button, Qt::LeftButton);
        // A failed switch leaves the dialog open: report it and close it.
        QPointer<FFmpegModeSwitchDialog> guard(d);
        QTest::qWaitFor([&] { return !guard || !guard->switch_running(); }, 30000);
        if (guard && guard->isVisible()) {
            ADD_FAILURE() << guard->status_label->text().toStdString();
            QTest::mouseClick(guard->cancel_button, Qt::LeftButton);
        }
    });
    press_switch_button(*w);
    EXPECT_EQ(answers.unanswered(), 0u);
    EXPECT_EQ(action, "Switch to GPL");
    EXPECT_TRUE(accepted);
    EXPECT_EQ(lb.hits("/gpl.tar.xz"), 1);
    EXPECT_EQ(qvr::test::read_file(env.ffmpeg() / "ffmpeg"), prov2test::fake_ffmpeg_script("libx265"));
    // The reloaded record carries the codec of the new mode; the panel shows the new mode.
    EXPECT_EQ(w->selected_model_data["video_codec"], "libx265");
    EXPECT_TRUE(w->adv_panel->ffmpeg_mode_label->text().startsWith("GPL"))
        << w->adv_panel->ffmpeg_mode_label->text().toStdString();
}

TEST(ModeSwitchWiring, CancelledDialogChangesNothing) {
    WindowEnv env(presets_json({model("None", ""), model("QVR-27inch-Portrait")}), WindowEnv::Ffmpeg::Gpl);
    prov2test::HttpClientScope client(std::make_shared<prov2test::FakeHttpClient>());
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    settle();
    const std::string before = qvr::test::read_file(env.ffmpeg() / "ffmpeg");
    QString action;
    ModalAnswerer answers;
    answers.then([&](QWidget* m) {
        auto* d = qobject_cast<FFmpegModeSwitchDialog*>(m);
        ASSERT_NE(d, nullptr);
        action = d->action_button->text();
        QTest::mouseClick(d->cancel_button, Qt::LeftButton);
    });
    press_switch_button(*w);
    EXPECT_EQ(answers.unanswered(), 0u);
    // GPL installed and no backup: the LGPL build would have to be downloaded.
    EXPECT_EQ(action, "Download LGPL");
    EXPECT_EQ(qvr::test::read_file(env.ffmpeg() / "ffmpeg"), before);
}
