// Renders the mode-switch dialog before and in the middle of a GPL switch to
// mode-switch-confirm.png and mode-switch-mid-switch.png in the folder that
// QVR_SCREENSHOT_DIR names (scripts/screenshots.sh sets it); skipped otherwise.
#include "gui/mode_switch_dialog.h"

#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "dialog_test_support.h"

using namespace qvr;
namespace fs = std::filesystem;

namespace {

// A dialog whose worker reports the download step and then waits for the test.
class HeldSwitchDialog : public FFmpegModeSwitchDialog {
public:
    // The base dialog gets no parent and GPL as the mode to switch to.
    HeldSwitchDialog() : FFmpegModeSwitchDialog(nullptr, FFmpegMode::GPL) {}
    // The flag changes under the mutex, so a worker that is just about to wait cannot miss it.
    void release() {
        std::lock_guard<std::mutex> lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

protected:
    // The task uses this dialog's mutex and flag, so the dialog has to outlive it. It reports 5,
    // 20 and 30 and then blocks, which holds the bar at 30 for the second picture.
    std::unique_ptr<ModeSwitchWorker> make_worker() override {
        return std::make_unique<ModeSwitchWorker>(target_mode, [this](OperationObserver& cb) {
            cb.status(5, "Detecting current FFmpeg mode...");
            cb.status(20, "Backing up LGPL FFmpeg...");
            cb.status(30, "Downloading GPL FFmpeg...");
            std::unique_lock<std::mutex> lk(mu_);
            // The predicate covers a release() that came first and wakeups that came without one.
            cv_.wait(lk, [this] { return released_; });
            return ffmpegdl::SwitchResult{true, "Successfully switched to GPL mode"};
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST(ModeSwitchScreenshots, ConfirmAndMidSwitch) {
    const char* dir = std::getenv("QVR_SCREENSHOT_DIR");
    // An unset and an empty variable both skip, so a plain test run writes no pictures.
    if (!dir || !*dir) GTEST_SKIP() << "set QVR_SCREENSHOT_DIR to a folder to write the screenshots";
    fs::create_directories(dir);
    qvr::test::TempDir t;
    prov2test::HostScope hs(dialogtest::dev_host(t.path()));

    HeldSwitchDialog d;
    d.show();
    const QString confirm = QString::fromStdString(dir) + "/mode-switch-confirm.png";
    EXPECT_TRUE(d.grab().save(confirm));

    QTest::mouseClick(d.action_button, Qt::LeftButton);
    // Waiting for 30 makes sure the worker's last status has reached the bar before the grab.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.progress_bar->value() == 30; }, 10000));
    const QString mid = QString::fromStdString(dir) + "/mode-switch-mid-switch.png";
    EXPECT_TRUE(d.grab().save(mid));
    EXPECT_GT(fs::file_size(mid.toStdString()), 0u);

    // The spy has to exist before release(), because it records only signals sent after its
    // creation.
    QSignalSpy accepted(&d, &QDialog::accepted);
    d.release();
    EXPECT_TRUE(accepted.wait(10000));
}

}  // namespace
