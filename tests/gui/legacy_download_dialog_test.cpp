// The legacy download dialog and the stand-alone window that opens it, driven through
// their buttons against the loopback HTTPS server.
#include "gui/legacy_download_dialog.h"

#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

#include "dialog_test_support.h"

using namespace qvr;
using namespace qvr::dialogtest;
using namespace qvr::prov2test;
using qvr::test::HttpRoute;
using qvr::test::TempDir;
using qvr::test::read_file;

namespace {

// A development installation in a temporary folder with the loopback server in force.
struct DialogSetup {
    // Members go away in reverse order, so the environment with its client ends before the server
    // it points at, and the folder is removed last of all.
    TempDir t;
    fs::path dir = t / "install";
    Loopback lb;
    std::unique_ptr<Environment> env;
    std::unique_ptr<TmpDirEnvScope> tmp;
    explicit DialogSetup(const std::string& system = "Linux") {
        fs::create_directories(dir);
        fs::create_directories(t / "tmp");
        // The folder above is made first, so the path handed to this scope already exists.
        tmp = std::make_unique<TmpDirEnvScope>((t / "tmp").string());
        HostInfo h = dev_host(dir);
        // dev_host() always answers "Linux"; overriding it here lets a test pick another row of
        // the build catalogue, as the Darwin test does.
        h.system = system;
        // The client looks at the loopback's table at each request, so a test may call lb.serve()
        // after this setup is complete.
        env = std::make_unique<Environment>(h, lb.client());
    }
};

}  // namespace

// The dialogs are neither shown nor given an event loop here, so every text and button state
// checked comes from the constructor alone.
TEST(DownloaderDialog, ConstructionShowsTheLicenseSummaryAndReadyButtons) {
    DialogSetup s;
    DownloaderDialog gpl(nullptr, FFmpegMode::GPL);
    EXPECT_EQ(gpl.windowTitle(), "Download FFmpeg - GPL Build");
    EXPECT_EQ(gpl.minimumWidth(), 500);
    // Fatal on purpose, since the next line dereferences the label; an auto-started dialog has
    // none.
    ASSERT_NE(gpl.info_label, nullptr);
    EXPECT_TRUE(gpl.info_label->text().startsWith("GPL Build (Optional)\n\nThis is an optional download"));
    EXPECT_EQ(gpl.status_label->text(), "Ready to download GPL FFmpeg");
    EXPECT_TRUE(gpl.start_button->isEnabled());
    EXPECT_FALSE(gpl.cancel_button->isEnabled());
    EXPECT_TRUE(gpl.close_button->isEnabled());

    // Without arguments the dialog has no parent, takes the LGPL mode and does not start by
    // itself.
    DownloaderDialog lgpl;
    EXPECT_EQ(lgpl.windowTitle(), "Download FFmpeg - LGPL Build");
    EXPECT_EQ(lgpl.info_label->text().toStdString(),
              "LGPL Build (Default)\n\nThis is the default FFmpeg build included with QVREncoder. It includes standard "
              "codecs for all supported formats.\n\nLicense: GNU Lesser General Public License v2.1 (LGPL)\n\nSource "
              "code and build information will be saved to the ThirdParty folder.");
}

// On a Linux host the LGPL row has no archive to fetch, so Start answers with instructions inside
// the click itself; nothing here waits for an event. The null thread and worker show that the
// refusal comes before either is created, and the buttons stay as they were for another try.
TEST(DownloaderDialog, LocalBuildIsRefusedWithTheBuildScriptAndNoThread) {
    DialogSetup s;
    CoutCapture cap;
    DownloaderDialog d;
    d.show();
    QTest::mouseClick(d.start_button, Qt::LeftButton);
    EXPECT_EQ(d.status_label->text().toStdString(),
              "LGPL FFmpeg for Linux requires building from source.\n\nThis build includes libkvazaar HEVC encoder for "
              "LGPL compliance.\n\nBuild script: tests/build-lgpl-ffmpeg-linux.sh\n\nPlease run the build script from "
              "the tests/ directory, or use GPL mode for pre-built binaries.");
    EXPECT_EQ(d.thread, nullptr);
    EXPECT_EQ(d.worker, nullptr);
    EXPECT_TRUE(d.start_button->isEnabled());
    EXPECT_FALSE(d.cancel_button->isEnabled());
    EXPECT_TRUE(d.close_button->isEnabled());
}

// Success: Start, Esc refused while running, Accepted once the thread has ended.
TEST(DownloaderDialog, SuccessfulRunAcceptsAfterTheThreadEnds) {
    DialogSetup s;
    s.lb.serve(gpl_url(), "/gpl.tar.xz", HttpRoute::ok(gpl_build_archive()));
    CoutCapture cap;
    DownloaderDialog d(nullptr, FFmpegMode::GPL);
    bool checked = false;
    // The step is queued before the modal run begins and fires from that run's own event loop. Its
    // references to local variables hold because run_modal() does not return until the dialog is
    // done.
    when_modal([&](QWidget* w) {
        ASSERT_EQ(w, &d);
        QTest::mouseClick(d.start_button, Qt::LeftButton);
        EXPECT_FALSE(d.start_button->isEnabled());
        EXPECT_TRUE(d.cancel_button->isEnabled());
        EXPECT_FALSE(d.close_button->isEnabled());
        EXPECT_TRUE(d.download_running());
        // While download_running() holds, both ways out are refused: Esc leaves the dialog
        // visible, and close() returns false because the close event was not accepted.
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_TRUE(d.isVisible());
        EXPECT_FALSE(d.close());
        // A failing ASSERT in the lambda leaves just the lambda. This flag tells the test body
        // that the step ran down to its end.
        checked = true;
    });
    // A run that hangs comes back as 99 from run_modal(), which differs from Accepted and so fails
    // here with the captured output.
    ASSERT_EQ(run_modal(d), QDialog::Accepted) << cap.text() << d.status_label->text().toStdString();
    EXPECT_TRUE(checked);
    EXPECT_TRUE(d._was_successful);
    EXPECT_TRUE(has_line(cap.lines(), "Successful"));
    EXPECT_EQ(d.status_label->text(), "Process finished.");
    EXPECT_EQ(d.progress_bar->value(), 0);  // the extraction's 0 comes after the download's 100
    EXPECT_EQ(read_file(s.dir / "ffmpeg"), fake_ffmpeg_script("libx265"));
    // The worker and its thread have deleted themselves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.thread.isNull() && d.worker.isNull(); }, 5000));
}

// Failure: the last error stays visible, Ready again; a second start is a fresh run.
TEST(DownloaderDialog, FailedRunKeepsTheErrorAndCanStartAgain) {
    DialogSetup s;
    s.lb.serve(gpl_url(), "/gpl.tar.xz", HttpRoute::error(500));
    CoutCapture cap;
    DownloaderDialog d(nullptr, FFmpegMode::GPL);
    d.show();
    QTest::mouseClick(d.start_button, Qt::LeftButton);
    // The dialog is shown without exec(), so this wait is what runs the event loop and lets the
    // worker's signals reach the dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.download_running(); }, 30000));
    EXPECT_TRUE(d.status_label->text().startsWith("Error: Download failed: 500 Server Error"))
        << d.status_label->text().toStdString();
    EXPECT_TRUE(has_line(cap.lines(), "Not Successful"));
    EXPECT_TRUE(d.start_button->isEnabled());
    EXPECT_FALSE(d.cancel_button->isEnabled());
    EXPECT_TRUE(d.close_button->isEnabled());
    EXPECT_TRUE(d.isVisible());
    // One request means that a failed download is not repeated without a new click.
    EXPECT_EQ(s.lb.hits("/gpl.tar.xz"), 1);

    // Only the server's answer changes. The address table still points at the same path, so
    // serve() is not needed again.
    s.lb.server->set_route("/gpl.tar.xz", HttpRoute::ok(gpl_build_archive()));
    // The spy exists before the click, so an early acceptance cannot be missed.
    QSignalSpy accepted(&d, &QDialog::accepted);
    QTest::mouseClick(d.start_button, Qt::LeftButton);
    // Read before the wait below hands control to the event loop, so these values are the ones a
    // new run begins with.
    EXPECT_EQ(d.progress_bar->value(), 0);
    EXPECT_FALSE(d._was_successful);
    ASSERT_TRUE(accepted.wait(30000));
    EXPECT_EQ(s.lb.hits("/gpl.tar.xz"), 2);
}

// Cancel while the download waits for data: the run ends cancelled, Ready again.
TEST(DownloaderDialog, CancelStopsTheRunningDownload) {
    DialogSetup s;
    HttpRoute slow = HttpRoute::ok("late");
    // Longer than every wait in this test: if the run ends within 20 seconds, the cancel ended it
    // and not the late answer.
    slow.delay_s = 60;
    s.lb.serve(gpl_url(), "/gpl.tar.xz", slow);
    CoutCapture cap;
    DownloaderDialog d(nullptr, FFmpegMode::GPL);
    d.show();
    QTest::mouseClick(d.start_button, Qt::LeftButton);
    // Waiting for the hit places the cancel in the middle of a request that the server already
    // has, rather than before the worker got going.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.lb.hits("/gpl.tar.xz") == 1; }, 20000));
    QTest::mouseClick(d.cancel_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.download_running(); }, 20000));
    EXPECT_EQ(d.status_label->text(), "Process cancelled.");
    EXPECT_TRUE(has_line(cap.lines(), "Not Successful"));
    EXPECT_TRUE(d.start_button->isEnabled());
    EXPECT_FALSE(d.cancel_button->isEnabled());
    // Cancel after the worker has gone reaches nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.worker.isNull(); }, 5000));
    // The button is disabled by now and a disabled button ignores clicks, so it is enabled by
    // force to reach the handler with a null worker.
    d.cancel_button->setEnabled(true);
    QTest::mouseClick(d.cancel_button, Qt::LeftButton);
    // Esc is refused during a run but works again afterwards, and closes the dialog as Rejected.
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
}

// A dialog that goes away while its run waits for data stops the run and waits for it.
TEST(DownloaderDialog, DestroyedDuringARunStopsAndWaitsForTheWorker) {
    DialogSetup s;
    HttpRoute slow = HttpRoute::ok("late");
    slow.delay_s = 60;
    s.lb.serve(gpl_url(), "/gpl.tar.xz", slow);
    CoutCapture cap;
    auto d = std::make_unique<DownloaderDialog>(nullptr, FFmpegMode::GPL);
    d->show();
    QTest::mouseClick(d->start_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.lb.hits("/gpl.tar.xz") == 1; }, 20000));
    // Copied out because d->thread disappears with the dialog. The guarded pointer turns null by
    // itself when the thread object is deleted.
    QPointer<QThread> thread = d->thread;
    const auto start = std::chrono::steady_clock::now();
    d.reset();
    // Ten seconds against the server's sixty: the destructor interrupts the request instead of
    // sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(thread.isNull());
    // No event loop has run since the reset, so the thread object must still exist, already
    // finished, with its deletion pending.
    EXPECT_TRUE(thread->isFinished());
    // The thread object deletes itself once the event loop runs again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 5000));
}

// LGPL on Linux ends in the build-script refusal, which makes the automatic start visible in the
// status text without any route on the server.
TEST(DownloaderDialog, AutoStartHasNoSummaryNoStartButtonAndStartsByItself) {
    DialogSetup s;
    CoutCapture cap;
    DownloaderDialog d(nullptr, FFmpegMode::LGPL, true);
    EXPECT_EQ(d.info_label, nullptr);
    d.show();
    EXPECT_FALSE(d.start_button->isVisible());
    // Not shown, but owned by the dialog like every other widget of it.
    EXPECT_EQ(d.start_button->parent(), &d);
    EXPECT_EQ(d.layout()->count(), 4);  // status, bar, cancel, close
    // The start comes from the event loop after construction, hence a wait and not a direct check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.status_label->text().contains("requires building from source"); },
                                5000));
}

// The macOS row lists several addresses under "download_urls" where the Linux row has a single
// "download_url". All three answer 404, so one hit on each also shows that a failed address does
// not keep the next from being tried.
TEST(DownloaderDialog, MacGplGetsTheRowsThreeArchives) {
    DialogSetup s("Darwin");
    const auto& urls = ffmpegdl::FFMPEG_BUILDS.at("Darwin").at(FFmpegMode::GPL)["download_urls"];
    ASSERT_EQ(urls.size(), 3u);
    for (size_t i = 0; i < urls.size(); ++i) {
        s.lb.serve(urls[i].get<std::string>(), "/mac" + std::to_string(i) + ".zip", HttpRoute::error(404));
    }
    CoutCapture cap;
    DownloaderDialog d(nullptr, FFmpegMode::GPL);
    d.show();
    QTest::mouseClick(d.start_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d.download_running(); }, 30000));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.lb.hits("/mac" + std::to_string(i) + ".zip"), 1) << i;
}

TEST(LegacyDownloaderWindow, OpensTheLgplDialogAndReportsItsOutcome) {
    DialogSetup s;
    CoutCapture cap;
    MainWindow w;
    EXPECT_EQ(w.windowTitle(), "Main Application");
    EXPECT_EQ(w.geometry().size(), QSize(300, 100));
    EXPECT_EQ(w.download_button->text(), "Download FFmpeg");
    w.show();
    // The second press shows that closing the first dialog leaves the window ready to open
    // another.
    for (int press = 0; press < 2; ++press) {
        QString title;
        QString status;
        when_modal([&](QWidget* m) {
            // The title and status are copied here, while the dialog exists; the click on Close
            // then ends its modal run.
            auto* d = qobject_cast<DownloaderDialog*>(m);
            ASSERT_NE(d, nullptr);
            title = d->windowTitle();
            status = d->status_label->text();
            QTest::mouseClick(d->close_button, Qt::LeftButton);
        });
        // This click returns after the dialog has closed, because the window opens it modally, so
        // title and status are filled when they are compared.
        QTest::mouseClick(w.download_button, Qt::LeftButton);
        EXPECT_EQ(title, "Download FFmpeg - LGPL Build");
        EXPECT_EQ(status, "Ready to download LGPL FFmpeg");
    }
    const auto lines = cap.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloader was closed, cancelled, or failed."), 2);
}
