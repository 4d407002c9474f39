// The mode-switch worker's signals and the mode-switch dialog's phases, driven as a user
// would: real clicks and key presses, real guided switches against temporary FFmpeg
// directories and the loopback HTTPS server.
#include "gui/mode_switch_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "dialog_test_support.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/mode_detect.h"

using namespace qvr;
using namespace qvr::dialogtest;
using namespace qvr::prov2test;
using qvr::test::TempDir;
using qvr::test::read_file;

namespace {

// A switch operation that reports, then waits until the test lets it finish.
class Gate {
public:
    // Opening is permanent: the flag is set under the mutex and never cleared, so an open() that
    // comes before wait() is not lost. A gate therefore serves a single handshake.
    void open() {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns at once when the gate is already open. The predicate also covers spurious wakeups.
    // There is no timeout, so a thread waiting on a gate that nobody opens stays blocked.
    void wait() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A dialog whose worker runs a given operation instead of the guided switch.
class ScriptedDialog : public FFmpegModeSwitchDialog {
public:
    // The operation may capture test locals by reference, as the gates are captured below. Those
    // locals must be declared before the dialog, so that they are destroyed after it.
    ScriptedDialog(FFmpegMode mode, ModeSwitchWorker::SwitchOperation op)
        : FFmpegModeSwitchDialog(nullptr, mode), op_(std::move(op)) {}
    // Read when the worker is made, so a test sets it after construction and before it clicks the
    // action button.
    bool fail_to_make = false;

protected:
    // Replaces the step that creates the worker, so the dialog's own handling of clicks, signals
    // and closing still runs. The operation is copied, not moved, which leaves op_ usable for a
    // further call.
    std::unique_ptr<ModeSwitchWorker> make_worker() override {
        if (fail_to_make) throw std::runtime_error("no thread available");
        return std::make_unique<ModeSwitchWorker>(target_mode, op_);
    }

private:
    ModeSwitchWorker::SwitchOperation op_;
};

// Runs a worker to its end and returns the signals received on the GUI thread.
std::vector<std::string> run_worker(ModeSwitchWorker& w, SignalLog& log) {
    // Context object living on the calling thread. Signals emitted from the worker thread are
    // queued to it, so the lambdas touch the log on the GUI thread; without a context object they
    // would run directly on the worker thread.
    QObject receiver;
    QObject::connect(&w, &ModeSwitchWorker::progress_signal, &receiver,
                     [&](int p, const QString& s) { log.add("progress " + std::to_string(p) + " " + s.toStdString()); });
    QObject::connect(&w, &ModeSwitchWorker::success_signal, &receiver,
                     [&](const QString& m) { log.add("success " + m.toStdString()); });
    QObject::connect(&w, &ModeSwitchWorker::error_signal, &receiver,
                     [&](const QString& m) { log.add("error " + m.toStdString()); });
    // Created before start(), as an end signalled before the spy existed would go uncounted and
    // the wait below would run into its timeout.
    QSignalSpy finished(&w, &QThread::finished);
    w.start();
    // The thread may end before the wait begins: the spy counts it then already.
    EXPECT_TRUE(!finished.isEmpty() || finished.wait(30000));
    // Queued deliveries still pending after the thread ended.
    QCoreApplication::processEvents();
    return log.entries();
}

// Demands the execute bit for owner, group and others together: 0755 & 0111 is 0111 and passes,
// 0744 gives 0100 and fails, 0644 gives 0. A missing file also yields false, and a link is judged
// by its target.
bool executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

}  // namespace

// --- worker ------------------------------------------------------------------------------

TEST(ModeSwitchWorker, ProgressThenOneSuccessAllOnTheGuiThread) {
    SignalLog log;
    // The status at 100 is still plain progress. Success comes from the returned result, which is
    // why the same text is expected twice, once under each signal.
    ModeSwitchWorker w(FFmpegMode::GPL, [](OperationObserver& cb) {
        cb.status(5, "Detecting current FFmpeg mode...");
        cb.status(10, "Detecting platform...");
        cb.status(100, "Successfully switched to GPL mode");
        return ffmpegdl::SwitchResult{true, "Successfully switched to GPL mode"};
    });
    EXPECT_EQ(run_worker(w, log), (std::vector<std::string>{"progress 5 Detecting current FFmpeg mode...",
                                                            "progress 10 Detecting platform...",
                                                            "progress 100 Successfully switched to GPL mode",
                                                            "success Successfully switched to GPL mode"}));
    EXPECT_TRUE(log.all_on_gui_thread());
}

TEST(ModeSwitchWorker, ReportedFailureIsOneErrorWithTheSwitchTextAndNoTrace) {
    CoutCapture cap;
    SignalLog log;
    // This operation sends no status, so the expected list holds the error alone, without any
    // progress entry before it.
    ModeSwitchWorker w(FFmpegMode::LGPL, [](OperationObserver&) {
        return ffmpegdl::SwitchResult{false, "No LGPL backup found. Cannot switch to LGPL mode."};
    });
    EXPECT_EQ(run_worker(w, log),
              (std::vector<std::string>{"error No LGPL backup found. Cannot switch to LGPL mode."}));
    // Separates a returned failure from a thrown one: the first is an expected outcome and leaves
    // the error stream empty, the second prints a traceback, as the next test shows.
    EXPECT_EQ(cap.err(), "");
}

TEST(ModeSwitchWorker, RaisedErrorGivesTracebackAndUnexpectedErrorOnly) {
    CoutCapture cap;
    SignalLog log;
    // The return type is spelled out because the body has no return statement; it would otherwise
    // be deduced as void and not fit the operation's signature.
    ModeSwitchWorker w(FFmpegMode::GPL, [](OperationObserver& cb) -> ffmpegdl::SwitchResult {
        cb.status(5, "Detecting current FFmpeg mode...");
        throw std::runtime_error("disk vanished");
    });
    // Comparing the whole list shows that progress sent before the throw is still delivered, and
    // that no success follows the error.
    EXPECT_EQ(run_worker(w, log), (std::vector<std::string>{"progress 5 Detecting current FFmpeg mode...",
                                                            "error Unexpected error during mode switch: disk vanished"}));
    EXPECT_NE(cap.err().find("Traceback (most recent call last):"), std::string::npos);
    EXPECT_NE(cap.err().find("disk vanished"), std::string::npos);
}

TEST(ModeSwitchWorker, TargetThatIsNeitherModeSwitchesNothing) {
    TempDir t;
    install_fake_build(t.path(), "libkvazaar");
    Environment env(dev_host(t.path()), std::make_shared<FakeHttpClient>());
    SignalLog log;
    // The value 7 matches neither mode. No operation is passed, so the worker's own choice by
    // target is exercised, and the number must come back in the message.
    ModeSwitchWorker w(static_cast<FFmpegMode>(7));
    EXPECT_EQ(run_worker(w, log), (std::vector<std::string>{"error Invalid target mode: 7"}));
    // The error text alone would not show that the files were left alone; the unchanged script
    // does.
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
}

// Without an operation the worker runs the guided switch of its target mode.
TEST(ModeSwitchWorker, RunsTheGuidedSwitchOfItsTargetMode) {
    TempDir t;
    // A build with libx265 counts as GPL. The first worker therefore finds its target already
    // reached and goes from 5 straight to 100, while the second has a real switch to attempt and
    // no backup to restore.
    install_fake_build(t.path(), "libx265");
    Environment env(dev_host(t.path()), std::make_shared<FakeHttpClient>());
    CoutCapture cap;
    {
        SignalLog log;
        ModeSwitchWorker w(FFmpegMode::GPL);
        EXPECT_EQ(run_worker(w, log), (std::vector<std::string>{"progress 5 Detecting current FFmpeg mode...",
                                                                "progress 100 Already in GPL mode",
                                                                "success Already in GPL mode"}));
    }
    {
        SignalLog log;
        ModeSwitchWorker w(FFmpegMode::LGPL);
        const auto got = run_worker(w, log);
        // Stops here on an empty log, since back() on an empty vector is undefined. Just the last
        // entry is compared, which leaves the steps before the error open.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "error No LGPL backup found. Cannot switch to LGPL mode.");
    }
}

// --- dialog: confirmation phase ------------------------------------------------------------

TEST(ModeSwitchDialog, ActionAndConfirmationFollowModePackagingAndBackup) {
    // One combination of constructor arguments and host, with the texts it must give. The backup
    // flag changes the wording just for LGPL off macOS, "Restore LGPL" against "Download LGPL";
    // the two GPL rows off macOS differ in the flag and expect equal texts.
    struct Row {
        FFmpegMode mode;
        bool mac;
        bool backup;
        const char* action;
        const char* first_line;
        const char* last_line;
    };
    const Row rows[] = {
        {FFmpegMode::GPL, true, true, "Switch to GPL", "Currently using: Bundled LGPL mode",
         "The bundled LGPL will remain available for switching back."},
        {FFmpegMode::GPL, false, true, "Switch to GPL", "Currently using: LGPL mode",
         "Your current LGPL installation will be backed up."},
        {FFmpegMode::GPL, false, false, "Switch to GPL", "Currently using: LGPL mode",
         "Your current LGPL installation will be backed up."},
        {FFmpegMode::LGPL, true, true, "Switch to Bundled LGPL", "Currently using: GPL mode",
         "GPL files will be removed."},
        {FFmpegMode::LGPL, false, true, "Restore LGPL", "Currently using: GPL mode",
         "Your LGPL backup will be restored."},
        {FFmpegMode::LGPL, false, false, "Download LGPL", "Currently using: GPL mode",
         "LGPL FFmpeg will be downloaded and installed."},
    };
    TempDir t;
    for (const Row& r : rows) {
        HostInfo h = dev_host(t.path());
        // The macOS rows set both the system name and the compiled marker; the other rows keep the
        // development host as it is.
        if (r.mac) {
            h.system = "Darwin";
            h.compiled_marker = true;
        }
        HostScope hs(h);
        // Nothing is installed in the temporary directory, so the rows with a backup get their
        // texts from the constructor argument and not from files found on disk.
        FFmpegModeSwitchDialog d(nullptr, r.mode, r.backup);
        SCOPED_TRACE(r.action);
        EXPECT_EQ(d.windowTitle(), "Switch FFmpeg Mode");
        EXPECT_EQ(d.minimumWidth(), 500);
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.is_macos_compiled, r.mac);
        EXPECT_EQ(d.action_button->text(), r.action);
        EXPECT_EQ(d.cancel_button->text(), "Cancel");
        // The first line names the mode in use, which is the opposite of the target, and the last
        // says what happens to the existing files. The text in between is compared in full once,
        // after the loop.
        const QStringList lines = d.info_label->text().split('\n');
        EXPECT_EQ(lines.first(), r.first_line);
        EXPECT_EQ(lines.last(), r.last_line);
        // The dialog is never shown here, so isVisible() would be false for any child.
        // isVisibleTo() asks whether the child would appear if the dialog were shown.
        EXPECT_FALSE(d.status_label->isVisibleTo(&d));
        EXPECT_FALSE(d.progress_bar->isVisibleTo(&d));
        EXPECT_TRUE(d.info_label->isVisibleTo(&d));
    }
    HostScope hs(dev_host(t.path()));
    FFmpegModeSwitchDialog d(nullptr, FFmpegMode::GPL);
    EXPECT_EQ(d.info_label->text().toStdString(),
              "Currently using: LGPL mode\n\nSwitch to GPL mode?\n\nGPL Mode:\n"
              "  \u2022 Enhanced HEVC encoding with x265 encoder\n  \u2022 Licensed under GPL v3.0\n"
              "  \u2022 Improved performance for HEVC content\n  \u2022 Subject to GPL license terms\n\n"
              "Your current LGPL installation will be backed up.");
}

TEST(ModeSwitchDialog, CancelBeforeTheStartRejects) {
    TempDir t;
    HostScope hs(dev_host(t.path()));
    FFmpegModeSwitchDialog d(nullptr, FFmpegMode::GPL);
    // Registered before run_modal(), because that call blocks until the dialog closes and the
    // click has to happen meanwhile.
    when_modal([](QWidget* w) {
        auto* dlg = qobject_cast<FFmpegModeSwitchDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        QTest::mouseClick(dlg->cancel_button, Qt::LeftButton);
    });
    EXPECT_EQ(run_modal(d), QDialog::Rejected);
    // Cancelling in the confirmation phase must not have created a worker at all.
    EXPECT_EQ(d.worker, nullptr);
}

// --- dialog: running, success and failure ----------------------------------------------------

// While the switch runs: only the bar, the status and a disabled Cancel; Esc and the
// close control do nothing; progress texts are shown, addresses hidden.
TEST(ModeSwitchDialog, RunningStateRefusesClosingUntilTheWorkerEnds) {
    TempDir t;
    install_fake_build(t.path(), "libx265", false, true);
    ::chmod((t / "ffprobe").c_str(), 0644);
    HostScope hs(dev_host(t.path()));
    // Two gates form the handshake: the worker opens "reported" once its first status is sent, and
    // the test opens "release" when its checks of the running state are done. Between the two the
    // worker cannot finish, so those checks do not race with the end.
    Gate reported, release;
    ScriptedDialog d(FFmpegMode::GPL, [&](OperationObserver& cb) {
        cb.status(37, "Fetching https://example.invalid/ffmpeg.tar.xz");
        reported.open();
        release.wait();
        cb.status(60, "http is not an address");
        return ffmpegdl::SwitchResult{true, "Successfully switched to GPL mode"};
    });
    // Shown without its own modal loop, so the test body keeps control and decides when events are
    // processed.
    d.show();
    QTest::mouseClick(d.action_button, Qt::LeftButton);
    // The click handler has run by now, but the worker's first progress is queued and waits for
    // the event loop. The starting text is therefore still there, however quick the worker was.
    EXPECT_EQ(d.status_label->text(), "Switching to GPL mode...");
    EXPECT_TRUE(d.switch_running());
    // Blocks the GUI thread until the status has been sent, not until it is displayed. The
    // qWaitFor() that follows runs the event loop and so delivers it.
    reported.wait();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.progress_bar->value() == 37; }, 10000));
    EXPECT_EQ(d.status_label->text(), "Downloading GPL FFmpeg...");
    EXPECT_FALSE(d.info_label->isVisible());
    EXPECT_FALSE(d.action_button->isVisible());
    EXPECT_TRUE(d.progress_bar->isVisible());
    EXPECT_TRUE(d.status_label->isVisible());
    EXPECT_FALSE(d.cancel_button->isEnabled());

    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
    // close() returns false when the dialog refuses the close event, so the return value and the
    // visibility are both checked.
    EXPECT_FALSE(d.close());
    EXPECT_TRUE(d.isVisible());
    QTest::mouseClick(d.cancel_button, Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());

    // No check for an earlier emission is needed, unlike with the thread's finished signal in
    // run_worker: acceptance happens on the GUI thread, which processes no events between the
    // release and the wait.
    QSignalSpy accepted(&d, &QDialog::accepted);
    release.open();
    ASSERT_TRUE(accepted.wait(10000));
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // Checked without waiting: the thread must already have ended when the dialog accepts.
    EXPECT_TRUE(d.worker->isFinished());
    EXPECT_FALSE(d.isVisible());
    // The status sent at 60 was handled before the acceptance. It contains "http" but no "://", so
    // it appears unmasked.
    EXPECT_EQ(d.status_label->text(), "http is not an address");
    // The executables of the strategy's directory were made runnable before it closed.
    EXPECT_TRUE(executable(t / "ffprobe"));
}

TEST(ModeSwitchDialog, WorkerErrorShowsTheMessageAndStaysOpenUntilCancel) {
    TempDir t;
    HostScope hs(dev_host(t.path()));
    ScriptedDialog d(FFmpegMode::LGPL, [](OperationObserver& cb) {
        cb.status(40, "Switching to LGPL mode...");
        return ffmpegdl::SwitchResult{false, "Failed to switch to LGPL mode"};
    });
    when_modal([&](QWidget* w) {
        ASSERT_EQ(w, &d);
        QTest::mouseClick(d.action_button, Qt::LeftButton);
        // Cancel is disabled while the switch runs, so its becoming enabled marks the moment the
        // failure has been handled.
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.cancel_button->isEnabled(); }, 10000));
        EXPECT_EQ(d.status_label->text(), "Error: Failed to switch to LGPL mode");
        // The bar goes back from the 40 reported before the failure to 0, yet stays visible beside
        // the error text.
        EXPECT_EQ(d.progress_bar->value(), 0);
        EXPECT_TRUE(d.progress_bar->isVisible());
        EXPECT_FALSE(d.action_button->isVisible());
        EXPECT_TRUE(d.worker->isFinished());
        EXPECT_TRUE(d.isVisible());
        QTest::mouseClick(d.cancel_button, Qt::LeftButton);
    });
    EXPECT_EQ(run_modal(d), QDialog::Rejected);
}

TEST(ModeSwitchDialog, WorkerThatCannotBeMadeShowsTheErrorAndEnablesCancel) {
    TempDir t;
    HostScope hs(dev_host(t.path()));
    // The null operation is never called, since make_worker() throws before it would build a
    // worker from it.
    ScriptedDialog d(FFmpegMode::GPL, nullptr);
    d.fail_to_make = true;
    d.show();
    QTest::mouseClick(d.action_button, Qt::LeftButton);
    // No waiting is needed: the exception is raised and handled inside the click, on the GUI
    // thread.
    EXPECT_EQ(d.status_label->text(), "Error: no thread available");
    EXPECT_TRUE(d.cancel_button->isEnabled());
    EXPECT_TRUE(d.progress_bar->isVisible());
    EXPECT_FALSE(d.action_button->isVisible());
    // With no worker running, Esc is accepted again and rejects the dialog.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

// The real GPL switch from the dialog: the LGPL build is backed up, the GPL archive comes
// from the loopback server, and the dialog accepts.
TEST(ModeSwitchDialog, GplSwitchInstallsTheBuildAndAccepts) {
    TempDir t;
    install_fake_build(t.path(), "libkvazaar");
    Loopback lb;
    lb.serve(gpl_url(), "/gpl.tar.xz", test::HttpRoute::ok(gpl_build_archive()));
    Environment env(dev_host(t.path()), lb.client());
    CoutCapture cap;
    FFmpegModeSwitchDialog d(nullptr, FFmpegMode::GPL);
    std::vector<int> seen;
    when_modal([&](QWidget* w) {
        ASSERT_EQ(w, &d);
        // Connected before the click so that the first step is caught. valueChanged fires on a
        // change only, so a repeated percentage adds no second entry.
        QObject::connect(d.progress_bar, &QProgressBar::valueChanged, [&](int v) { seen.push_back(v); });
        QTest::mouseClick(d.action_button, Qt::LeftButton);
        // Pressed right after the start, when the switch is running, so it must be ignored. The
        // lambda then returns without closing anything and the dialog has to accept by itself.
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_TRUE(d.isVisible());
    });
    ASSERT_EQ(run_modal(d), QDialog::Accepted) << cap.text() << cap.err() << d.status_label->text().toStdString();
    // The steps, with the download's own advance between 30 and 90.
    ASSERT_GE(seen.size(), 8u);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 4), (std::vector<int>{5, 10, 20, 30}));
    EXPECT_EQ(std::vector<int>(seen.end() - 3, seen.end()), (std::vector<int>{90, 95, 100}));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The required minimum of eight is four opening steps, one download value and three closing
    // steps. At exactly eight, index 4 and size - 4 name the same element, which must lie strictly
    // between 30 and 90.
    EXPECT_GT(seen[4], 30);
    EXPECT_LT(seen[seen.size() - 4], 90);
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libx265"));
    EXPECT_TRUE(executable(t / "ffmpeg"));
    EXPECT_TRUE(executable(t / "ffprobe"));
    // The old build's script is now in the backup folder while the new one stands in its place, so
    // the backup was taken before the file was replaced.
    EXPECT_EQ(read_file(t / "ThirdParty" / "lgpl-build" / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    EXPECT_EQ(read_file(t / "ThirdParty" / "LICENSE.txt"), "GPL LICENSE (test copy)\n");
    EXPECT_EQ(lb.hits("/gpl.tar.xz"), 1);
    EXPECT_EQ(ffmpegdl::get_current_mode(), FFmpegMode::GPL);
}

TEST(ModeSwitchDialog, FailedDownloadShowsTheErrorAndTheDialogStaysOpen) {
    TempDir t;
    install_fake_build(t.path(), "libkvazaar");
    Loopback lb;
    lb.serve(gpl_url(), "/gpl.tar.xz", test::HttpRoute::error(404));
    Environment env(dev_host(t.path()), lb.client());
    CoutCapture cap;
    FFmpegModeSwitchDialog d(nullptr, FFmpegMode::GPL);
    when_modal([&](QWidget*) {
        QTest::mouseClick(d.action_button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.cancel_button->isEnabled(); }, 30000));
        EXPECT_EQ(d.status_label->text(), "Error: Failed to switch to GPL mode");
        EXPECT_EQ(d.progress_bar->value(), 0);
        EXPECT_TRUE(d.isVisible());
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    EXPECT_EQ(run_modal(d), QDialog::Rejected);
    // One request shows that the download was really tried and that the 404 was not followed by a
    // second attempt.
    EXPECT_EQ(lb.hits("/gpl.tar.xz"), 1);
    // The LGPL build is still in place.
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
}

// --- hardening -----------------------------------------------------------------------------

// Anything the operation throws, also what is no std::exception, ends in the error signal.
TEST(ModeSwitchWorker, AThrownValueThatIsNoExceptionIsAnUnexpectedError) {
    CoutCapture cap;
    SignalLog log;
    ModeSwitchWorker w(FFmpegMode::GPL, [](OperationObserver& cb) -> ffmpegdl::SwitchResult {
        cb.status(5, "Detecting current FFmpeg mode...");
        // An int carries no message to report, hence the fixed "unknown error" in the expected
        // text.
        throw 42;
    });
    EXPECT_EQ(run_worker(w, log), (std::vector<std::string>{"progress 5 Detecting current FFmpeg mode...",
                                                            "error Unexpected error during mode switch: unknown error"}));
}

// A progress text naming an address, secure or plain, shows the download line instead.
TEST(ModeSwitchDialog, ProgressTextsWithAnAddressAreMasked) {
    struct Row {
        FFmpegMode mode;
        const char* text;
        const char* shown;
    };
    // The last row is the counterexample: the word "http" without "://" must pass through
    // unchanged. The LGPL row shows that the replacement text follows the target mode.
    const Row rows[] = {
        {FFmpegMode::GPL, "Fetching https://example.invalid/ffmpeg.tar.xz", "Downloading GPL FFmpeg..."},
        {FFmpegMode::GPL, "Fetching http://example.invalid/ffmpeg.tar.xz", "Downloading GPL FFmpeg..."},
        {FFmpegMode::LGPL, "Fetching http://example.invalid/lgpl.zip", "Downloading LGPL FFmpeg..."},
        {FFmpegMode::GPL, "http is not an address", "http is not an address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // New gates for each row, because a gate once opened cannot be closed again.
        Gate reported, release;
        const std::string text = row.text;
        ScriptedDialog d(row.mode, [&reported, &release, text](OperationObserver& cb) {
            cb.status(44, text);
            reported.open();
            // Holds the worker so that its error text cannot replace the status before the masked
            // text has been compared.
            release.wait();
            return ffmpegdl::SwitchResult{false, "stopped here"};
        });
        d.show();
        QTest::mouseClick(d.action_button, Qt::LeftButton);
        reported.wait();
        // An EXPECT lets the test go on after a failure, so release.open() is still reached and
        // the worker is not left blocked in its wait.
        EXPECT_TRUE(QTest::qWaitFor([&] { return d.progress_bar->value() == 44; }, 10000));
        EXPECT_EQ(d.status_label->text(), QString::fromUtf8(row.shown));
        release.open();
        // Waits until the failure has been handled, so the row's dialog and gates are not
        // destroyed while the operation is still using them.
        EXPECT_TRUE(QTest::qWaitFor([&] { return d.status_label->text().contains("stopped here"); }, 10000));
    }
}

namespace {

// The installed LGPL build's ffprobe is a link that leads out of its folder: the backup
// is refused at its second file. Neither a half backup (which would count as one from
// then on) nor a changed earlier backup is left, nothing is downloaded, and the dialog
// names the cause.
TEST(ModeSwitchDialog, RefusedBackupLeavesNoHalfBackupAndTheMessageNamesTheCause) {
    for (const bool earlier_backup : {false, true}) {
        SCOPED_TRACE(earlier_backup ? "over an earlier backup" : "no earlier backup");
        TempDir t;
        TempDir elsewhere;
        install_fake_build(t.path(), "libkvazaar");
        // The regular file has to go first, as create_symlink() fails when the path already
        // exists.
        fs::remove(t / "ffprobe");
        // The link gets an existing target, so the refusal comes from where it leads and not from
        // a missing file.
        qvr::test::write_file(elsewhere / "ffprobe", "#!/bin/sh\nexit 0\n");
        fs::create_symlink(elsewhere / "ffprobe", t / "ffprobe");
        const fs::path backup = t / "ThirdParty" / "lgpl-build";
        if (earlier_backup) {
            // Contents that the fake build does not produce, so even a partial overwrite of the
            // earlier backup would show in the comparisons below.
            qvr::test::write_file(backup / "ffmpeg", "earlier ffmpeg");
            qvr::test::write_file(backup / "ffprobe", "earlier ffprobe");
        }
        Loopback lb;
        // The route exists so that a download attempted despite the refusal would be counted; zero
        // hits are expected.
        lb.serve(gpl_url(), "/gpl.tar.xz", test::HttpRoute::error(404));
        Environment env(dev_host(t.path()), lb.client());
        CoutCapture cap;
        FFmpegModeSwitchDialog d(nullptr, FFmpegMode::GPL);
        // The message names the link inside the installation, not its target. The same text is
        // expected in the dialog and in the printed line.
        const std::string cause = "'" + (t / "ffprobe").string() + "' is reached through a link that leads out of its folder";
        when_modal([&](QWidget*) {
            QTest::mouseClick(d.action_button, Qt::LeftButton);
            ASSERT_TRUE(QTest::qWaitFor([&] { return d.cancel_button->isEnabled(); }, 30000));
            EXPECT_EQ(d.status_label->text().toStdString(),
                      "Error: Failed to switch to GPL mode: the LGPL build could not be backed up: " + cause);
            QTest::keyClick(&d, Qt::Key_Escape);
        });
        EXPECT_EQ(run_modal(d), QDialog::Rejected);
        EXPECT_TRUE(qvr::test::contains_line(cap.lines(), "Error backing up LGPL build: " + cause)) << cap.text();
        EXPECT_EQ(lb.hits("/gpl.tar.xz"), 0);
        EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
        if (earlier_backup) {
            // The exact set of names also catches a temporary or renamed folder left beside the
            // backup, which checking the two files alone would miss.
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(t / "ThirdParty")) names.insert(e.path().filename().string());
            EXPECT_EQ(names, std::set<std::string>{"lgpl-build"});
            names.clear();
            for (const auto& e : fs::directory_iterator(backup)) names.insert(e.path().filename().string());
            EXPECT_EQ(names, (std::set<std::string>{"ffmpeg", "ffprobe"}));
            EXPECT_EQ(read_file(backup / "ffmpeg"), "earlier ffmpeg");
            EXPECT_EQ(read_file(backup / "ffprobe"), "earlier ffprobe");
        } else {
            // Checked both through the program's own backup test and on disk: even the ThirdParty
            // folder, absent before the attempt, must be gone again.
            EXPECT_FALSE(ffmpegdl::check_lgpl_backup_exists(t.str()));
            EXPECT_FALSE(fs::exists(t / "ThirdParty")) << "the backup left its folders behind";
        }
    }
}

}  // namespace
