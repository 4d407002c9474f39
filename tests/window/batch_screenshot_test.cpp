// Renders the main window in the middle of a batch (a folder planned, its first file
// encoding) to window-mid-batch.png in the folder that QVR_SCREENSHOT_DIR names
// (scripts/screenshots.sh sets it); skipped otherwise.
#include <QComboBox>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/clips.h"
#include "toolchain/ffmpeg_utils.h"
#include "window_test_support.h"

using namespace qvr::wintest;

namespace {

TEST(BatchScreenshots, MidBatch) {
    const char* dir = std::getenv("QVR_SCREENSHOT_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "set QVR_SCREENSHOT_DIR to a folder to write the screenshots";
    fs::create_directories(dir);

    WindowEnv env(presets_json({model("QVR-27inch-Portrait"), model("QVR-27inch-Landscape")}));
    // An encoder that reports its first frames and then keeps running until stopped.
    qvr::test::FakeTool ff;
    ff.encoders = gpl_listing();
    ff.hwaccels = qvr::test::hwaccels_listing({});
    ff.version = qvr::test::version_output("5.1-test", "--enable-gpl --enable-libx265");
    ff.stdout_text = "frame=12\nout_time_ms=400000\nprogress=continue\nframe=27\nout_time_ms=900000\nprogress=continue\n";
    ff.hang = true;
    env.ffmpeg().fake_ffmpeg(ff);
    qvr::ffmpegUtils::clear_cmd_cache();

    const fs::path folder = env.root() / "Holiday";
    fs::create_directories(folder);
    fs::copy_file(qvr::test::portrait_clip(), folder / "beach.mp4");
    fs::copy_file(qvr::test::landscape_clip(), folder / "harbour.mov");
    fs::copy_file(qvr::test::portrait_clip(false), folder / "sunset.mkv");

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    // Each reading of the clock is half a second after the one before.
    double now = 1000.0;
    w->progress.set_clock([&now] { return now += 0.5; });
    w->resize(900, 1000);
    w->show();
    w->input_mode_combo->setCurrentText("Folder");
    {
        ModalAnswerer dialog;
        dialog.choose_path(QString::fromStdString(folder.string()));
        QTest::mouseClick(w->input_browse_button, Qt::LeftButton);
        settle();
    }
    ASSERT_EQ(w->file_table->rowCount(), 3);
    // The options panel open, so that its processing status shows the speed and estimates.
    QTest::mouseClick(w->adv_toggle_btn, Qt::LeftButton);

    QTest::mouseClick(w->start_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_speed_fps.has_value(); }, 30000));
    settle();
    const QString path = QString::fromStdString(dir) + "/window-mid-batch.png";
    EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
    EXPECT_GT(fs::file_size(path.toStdString()), 0u);

    ModalAnswerer summary;
    summary.press("OK");
    w->cancel_process();
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 30000));
}

}  // namespace
