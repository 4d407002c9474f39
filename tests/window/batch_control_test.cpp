// Starting and closing batches from the window with a scripted ffmpeg: a folder with a
// file that cannot be read and one whose encode fails, a one-file batch that fails, the
// hardware-acceleration warning declined, no usable file at all, and a model whose
// tasks cannot be built after the controls were disabled.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "engine/batch_worker_thread.h"
#include "gui/options_panel.h"
#include "support/clips.h"
#include "support/task_limit.h"
#include "support/temp_dir.h"
#include "toolchain/ffmpeg_utils.h"
#include "window_test_support.h"

using namespace qvr::wintest;
using qvr::ProcessWindow;
using json = nlohmann::ordered_json;

namespace {

// The placeholder text the window shows in place of a speed that has not been measured yet.
const QString DASH = QString::fromUtf8("\u2014");

// An ffmpeg that reports a few frames and fails for inputs whose path holds "bad".
void scripted_ffmpeg(WindowEnv& env) {
    qvr::test::FakeTool ff;
    ff.encoders = gpl_listing();
    ff.hwaccels = qvr::test::hwaccels_listing({});
    ff.version = qvr::test::version_output("5.1-test", "--enable-gpl --enable-libx265");
    // Two progress blocks in ffmpeg's key=value form: the first ends with "continue" at frame 10,
    // the last with "end" at frame 30 and one second.
    ff.stdout_text = "frame=10\nout_time_ms=300000\nprogress=continue\nframe=30\nout_time_ms=1000000\nprogress=end\n";
    // "$*" joins the whole command line, so "bad" in an output path or a folder name fails the
    // encode just as it does in the input's file name. Test folders therefore have to keep the
    // word out of their names unless a failure is wanted.
    ff.extra_sh = "case \"$*\" in *bad*) exit 1;; esac";
    // What the real ffprobe reads as a video: a conversion holds a picture.
    ff.output_text = qvr::test::read_file(qvr::test::portrait_clip());
    env.ffmpeg().fake_ffmpeg(ff);
    // Answers remembered from an earlier tool must not stand in for those of the script just
    // installed.
    qvr::ffmpegUtils::clear_cmd_cache();
}

// Picks an input the way a user does: mode first, then the browse button. The path is handed to
// the answerer before the click, because the click opens a modal dialog and does not return until
// that is closed. ASSERT_EQ leaves just this helper, so a calling test still runs on after a
// failure here; the row count checked afterwards shows whether the choice arrived.
void choose(ProcessWindow& w, const QString& mode, const fs::path& path) {
    w.input_mode_combo->setCurrentText(mode);
    ModalAnswerer dialog;
    dialog.choose_path(QString::fromStdString(path.string()));
    QTest::mouseClick(w.input_browse_button, Qt::LeftButton);
    settle();
    ASSERT_EQ(dialog.unanswered(), 0u);
}

// Finds the row by the file name in column 1 and returns the status in column 4. A missing row
// gives a readable text, so a comparison fails with a message instead of following a null item.
std::string status(const ProcessWindow& w, const std::string& input_name) {
    for (int r = 0; r < w.file_table->rowCount(); ++r)
        if (w.file_table->item(r, 1)->text().toStdString() == input_name)
            return w.file_table->item(r, 4)->text().toStdString();
    return "<no row>";
}

// The state expected whenever no batch runs: Start and both input controls enabled, Cancel
// disabled. A batch that ends early has to restore the four together.
bool controls_idle(const ProcessWindow& w) {
    return w.start_button->isEnabled() && !w.cancel_button->isEnabled() && w.input_browse_button->isEnabled() &&
           w.input_mode_combo->isEnabled();
}

TEST(WindowBatchControl, AFileThatCannotBeReadAndAFailedEncode) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    scripted_ffmpeg(env);
    const fs::path folder = env.root() / "Mixed";
    fs::create_directories(folder);
    fs::copy_file(qvr::test::portrait_clip(), folder / "good.mp4");
    fs::copy_file(qvr::test::portrait_clip(), folder / "bad.mp4");
    qvr::test::write_file(folder / "broken.mp4", "not a video");
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    choose(*w, "Folder", folder);
    // broken.mp4 gets no row, because it cannot be read as a video, yet it still counts as an
    // input file further down.
    EXPECT_EQ(w->file_table->rowCount(), 2);

    // The answer is queued before Start is clicked. The box opens later, from the event loop that
    // qWaitFor keeps turning, and would otherwise wait for a user.
    ModalAnswerer summary;
    summary.press("OK");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    // Set up and started: the bar counts the three input files, the rows are queued.
    EXPECT_EQ(w->total_files, 3);
    EXPECT_EQ(w->progress_bar->format(), "0/3 %p%");
    EXPECT_EQ(w->file_table->rowCount(), 2);
    // Read straight after the click, before the test waits on the event loop, so the rows still
    // show the state the start gave them.
    EXPECT_EQ(status(*w, "good.mp4"), "Queued");
    EXPECT_EQ(status(*w, "bad.mp4"), "Queued");
    EXPECT_EQ(w->fps_label->text(), DASH);
    EXPECT_FALSE(w->start_button->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 60000));
    settle();

    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].title, "Batch Complete");
    // good.mp4 is the one completed and bad.mp4 the one failed. broken.mp4 is in the total of 3
    // but in neither count, so the two numbers need not add up to the total.
    EXPECT_TRUE(summary.seen()[0].text.startsWith("Completed 1/3 files. 1 failed.\nTotal time: "))
        << summary.seen()[0].text.toStdString();
    // rfind with position 0 tests for a prefix. What follows the bracket differs from run to run
    // and is printed just on failure.
    EXPECT_EQ(status(*w, "good.mp4").rfind("Done (", 0), 0u) << status(*w, "good.mp4");
    EXPECT_EQ(status(*w, "bad.mp4").rfind("Error (", 0), 0u) << status(*w, "bad.mp4");
    EXPECT_EQ(w->_last_error_text, "Non-zero encode result for bad.mp4");
    // The "0/3" counter is gone again once the batch is closed.
    EXPECT_EQ(w->progress_bar->format(), "%p%");
    EXPECT_TRUE(controls_idle(*w));
    EXPECT_TRUE(w->open_output_button->isEnabled());
    // A folder batch names its report after the folder; a single file, as in the tests below,
    // names it after the file without its extension.
    EXPECT_TRUE(fs::exists(folder / "QVREncoder_Output" / "Mixed_LOG.txt"));
}

// The user cancels after the first of two files has finished and before the second
// starts: the batch ends cancelled and the bar keeps the value it had reached.
TEST(WindowBatchControl, ACancelBetweenFilesKeepsTheBarsValue) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    scripted_ffmpeg(env);
    const fs::path folder = env.root() / "Pair";
    fs::create_directories(folder);
    fs::copy_file(qvr::test::portrait_clip(), folder / "first.mp4");
    fs::copy_file(qvr::test::portrait_clip(), folder / "second.mp4");
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    choose(*w, "Folder", folder);
    ASSERT_EQ(w->file_table->rowCount(), 2);

    // Starts at -1, a value outside the bar's range, so the checks below fail if the box never
    // opened.
    int bar_at_summary = -1;
    ModalAnswerer summary;
    // The bar is read while the summary is open and compared again after it closes, which shows
    // that neither step moves it. This handler replaces the plain press, so it has to click OK
    // itself.
    summary.then([&](QWidget* box) {
        bar_at_summary = w->progress_bar->value();
        button_with_text(qobject_cast<QMessageBox*>(box), "OK")->click();
    });
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    ASSERT_TRUE(w->worker_thread);
    // The first result stops the worker on its own thread, before it takes the next
    // file; the window's Cancel follows on the main thread, as a click would.
    qvr::BatchWorkerThread* worker = w->worker_thread.data();
    ProcessWindow* window = w.get();
    // The direct connection runs the lambda in the thread that emits the result. A queued one
    // would deliver stop() through an event loop, by which time the second file could have
    // started.
    QObject::connect(
        worker, &qvr::BatchWorkerThread::file_result, worker,
        [worker, window](const QString&, int) {
            worker->stop();
            // cancel_process works on widgets, so it is queued to the window's thread rather than
            // called from the worker's.
            QMetaObject::invokeMethod(window, [window] { window->cancel_process(); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 60000));
    settle();

    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].title, "Process Cancelled");
    EXPECT_TRUE(summary.seen()[0].text.startsWith("Operation cancelled. Completed 1/2 files.")) << summary.seen()[0].text.toStdString();
    EXPECT_EQ(w->aggregate_fail, 0);
    // A multiset leaves open which of the two files is encoded first: one must be finished and the
    // other still queued, in either order.
    std::multiset<std::string> states;
    for (const char* name : {"first.mp4", "second.mp4"}) {
        const std::string st = status(*w, name);
        states.insert(st.rfind("Done (", 0) == 0 ? "Done" : st);
    }
    EXPECT_EQ(states, (std::multiset<std::string>{"Done", "Queued"}));
    // With one of two files finished the bar has to lie strictly between empty and its full value
    // of 10000. A reset to 0 or a jump to the end would both fail.
    EXPECT_GT(bar_at_summary, 0);
    EXPECT_LT(bar_at_summary, 10000);
    EXPECT_EQ(w->progress_bar->value(), bar_at_summary);
    EXPECT_EQ(w->progress_bar->format(), "%p%");
    EXPECT_TRUE(controls_idle(*w));
}

// The worker's signals for a finished first file and a started second one, as the
// window receives them: the finished file no longer counts in the batch estimate.
TEST(WindowBatchControl, AFinishedFileNoLongerCountsInTheBatchEstimate) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    const std::string a = "/clips/a.mp4", b = "/clips/b.mp4";
    w->progress.reset_for_batch(2);
    // The flag matters to the estimate: finished files are left out while a batch runs, but
    // counted again when none does.
    w->progress.batch_running = true;
    w->_plan_frames_by_path = {{a, 300}, {b, 600}};
    w->_on_file_started(QString::fromStdString(a), 0, 2);
    w->_on_file_result(QString::fromStdString(a), 0);
    EXPECT_EQ(w->_completed_paths, (std::set<std::string>{a}));
    w->_on_file_started(QString::fromStdString(b), 1, 2);
    // The speed is set by hand, since no frames arrive here. 600 frames at 30 fps give 20s; with
    // the 300 frames of the finished file it would be 30s.
    w->_speed_fps = 30.0;
    w->_update_total_eta();
    EXPECT_EQ(w->eta_total_label->text(), "20s") << "600 frames of b at 30 fps, nothing of a";
    // No worker exists behind the flag, so it is taken back before the window is destroyed.
    w->progress.batch_running = false;
}

TEST(WindowBatchControl, AOneFileBatchThatFailsShowsTheNoticeAndTheSummary) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    scripted_ffmpeg(env);
    const fs::path file = env.root() / "in" / "bad.mp4";
    fs::create_directories(file.parent_path());
    fs::copy_file(qvr::test::portrait_clip(), file);
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    choose(*w, "Single File", file);
    ASSERT_EQ(w->file_table->rowCount(), 1);

    ModalAnswerer boxes;
    // Two answers, one for the notice about the file and one for the summary of the batch.
    boxes.press("OK").press("OK");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.unanswered() == 0; }, 60000));
    settle();
    // The summary may open on top of the notice; both are shown once.
    std::set<std::pair<QString, QString>> seen;
    // The order is not fixed, so the boxes are compared as a set. Both carry the same title, which
    // is why the text is part of the key. As a set drops duplicates, two entries from two answered
    // boxes mean that each was shown once.
    for (const auto& b : boxes.seen()) seen.insert({b.title, b.text});
    EXPECT_EQ(seen, (std::set<std::pair<QString, QString>>{
                        {"Process Error", "bad.mp4\n\nNon-zero encode result for bad.mp4"},
                        {"Process Error", "No video stream found or an error occurred!"}}));
    EXPECT_EQ(status(*w, "bad.mp4").rfind("Error (", 0), 0u);
    EXPECT_EQ(w->current_file_label->text(), "bad.mp4");
    EXPECT_TRUE(w->open_output_button->isEnabled());
    EXPECT_TRUE(fs::exists(file.parent_path() / "QVREncoder_Output" / "bad_LOG.txt"));
}

TEST(WindowBatchControl, DecliningTheHardwareAccelerationWarningChangesNothing) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    scripted_ffmpeg(env);
    const fs::path file = env.root() / "in" / "good.mp4";
    fs::create_directories(file.parent_path());
    fs::copy_file(qvr::test::portrait_clip(), file);
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    choose(*w, "Single File", file);
    // The option is ticked after the file is chosen, so the row already has its preview state when
    // Start raises the warning.
    w->adv_panel->adv_hwaccel->setChecked(true);

    ModalAnswerer warning;
    warning.press("Cancel");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    settle();
    ASSERT_EQ(warning.seen().size(), 1u);
    EXPECT_EQ(warning.seen()[0].title, "Hardware Acceleration Warning");
    EXPECT_EQ(warning.seen()[0].text,
              QString::fromUtf8("Use the same encoding mode for every file in a playlist. NVENC and libkvazaar content "
                                "cannot be mixed — doing so causes playback lag on the Orvid Player."));
    // OK is the default button, although this test presses Cancel.
    EXPECT_EQ(warning.seen()[0].default_button, "OK");
    EXPECT_TRUE(w->worker_thread.isNull());
    EXPECT_TRUE(controls_idle(*w));
    // Still "Preview" and not "Queued", and no report below: declining stops the start before it
    // touches the table or writes a log.
    EXPECT_EQ(w->file_table->item(0, 4)->text(), "Preview");
    EXPECT_FALSE(fs::exists(file.parent_path() / "QVREncoder_Output" / "good_LOG.txt"));
}

TEST(WindowBatchControl, NoUsableFileGivesNoValidVideosWithTheReportWritten) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    scripted_ffmpeg(env);
    const fs::path folder = env.root() / "Broken";
    fs::create_directories(folder);
    qvr::test::write_file(folder / "broken.mp4", "not a video");
    // A video extension on a file without a video stream: the name alone does not make it usable.
    fs::copy_file(qvr::test::audio_only_clip(), folder / "sound.m4v");
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    choose(*w, "Folder", folder);
    EXPECT_EQ(w->file_table->rowCount(), 0);

    ModalAnswerer box;
    box.press("OK");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    // No worker is started on this path, so settling is enough and no long wait is needed.
    settle();
    ASSERT_EQ(box.seen().size(), 1u);
    EXPECT_EQ(box.seen()[0].title, "No Valid Videos");
    EXPECT_EQ(box.seen()[0].text, "No valid input video files were found to process.");
    EXPECT_TRUE(w->worker_thread.isNull());
    EXPECT_TRUE(controls_idle(*w));
    // The report is written even though nothing could be encoded.
    EXPECT_TRUE(fs::exists(folder / "QVREncoder_Output" / "Broken_LOG.txt"));
}

TEST(WindowBatchControl, TasksThatCannotBeBuiltGiveTheControlsBackWithAnErrorBox) {
    json m = model("QVR-27inch-Portrait");
    // The model stays in the presets and can be selected, but lacks a value that building its
    // tasks needs.
    m.erase("video_resolution_x");
    WindowEnv env(presets_json({m}));
    scripted_ffmpeg(env);
    const fs::path file = env.root() / "in" / "good.mp4";
    fs::create_directories(file.parent_path());
    fs::copy_file(qvr::test::portrait_clip(), file);
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    choose(*w, "Single File", file);
    EXPECT_EQ(w->file_table->rowCount(), 0);  // the preview swallows the failure

    ModalAnswerer box;
    box.press("OK");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    settle();
    ASSERT_EQ(box.seen().size(), 1u);
    EXPECT_EQ(box.seen()[0].title, "Batch Error");
    EXPECT_TRUE(box.seen()[0].text.startsWith("The batch could not be planned:")) << box.seen()[0].text.toStdString();
    EXPECT_TRUE(w->worker_thread.isNull());
    // The failure comes after the controls were disabled, so the error path has to enable them
    // again itself.
    EXPECT_TRUE(controls_idle(*w));
    // The report was written before the tasks were built.
    EXPECT_NE(qvr::test::read_file(file.parent_path() / "QVREncoder_Output" / "good_LOG.txt")
                  .find("OutputResolution: unknown\n"),
              std::string::npos);
}

// The batch in a process that may start no more threads once the files are planned: the
// planning's ffprobe sets the limit on the window's process as it ends (prlimit), so the
// worker's thread is refused. The controls come back and an error box says so. The exit
// status is the number of failed checks, each told on standard error.
int start_with_the_worker_thread_refused() {
    int failed = 0;
    // Notes a failure and carries on, so that one run reports each broken expectation. The count
    // becomes the exit status of the child process.
    auto check = [&failed](bool ok, const std::string& what) {
        if (ok) return;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failed;
    };
    // Linux counts the process limit per user and does not enforce it for root, so the identity is
    // settled first, before the environment creates its files.
    qvr::test::become_own_user();
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    scripted_ffmpeg(env);
    // The wrapper script below lowers the limit only once this file exists, so the probing done
    // for the preview still runs freely.
    const fs::path flag = env.root() / "limit-after-probe";
    const fs::path probe = env.ffmpeg().path() / "ffprobe";
    fs::remove(probe);
    // Runs the real ffprobe with the same arguments and keeps its status. With the flag present it
    // then sets the soft and hard limits of its parent, the process that started it, to 0. If
    // prlimit fails the script exits with 99, so the probe fails instead of the test going on
    // without a limit.
    qvr::test::write_file(probe, "#!/bin/sh\n/usr/bin/ffprobe \"$@\"\nrc=$?\n"
                                 "if [ -e '" + flag.string() + "' ]; then /usr/bin/prlimit --pid \"$PPID\" --nproc=0:0 || exit 99; fi\n"
                                 "exit $rc\n");
    fs::permissions(probe, fs::perms::owner_all);
    // The probe has been replaced since the last clearing, so remembered results are dropped once
    // more.
    qvr::ffmpegUtils::clear_cmd_cache();
    const fs::path file = env.root() / "in" / "good.mp4";
    qvr::test::ClipSpec spec;
    spec.width = 64;
    spec.height = 96;
    spec.seconds = 0.3;
    fs::create_directories(file.parent_path());
    qvr::test::make_clip(spec, file);
    auto w = env.make_window();
    // ASSERT macros need a function returning void, so this one tests the pointer by hand and
    // returns a failure count of 1.
    if (!w) {
        std::fprintf(stderr, "FAILED: no window\n");
        return 1;
    }
    w->show();
    choose(*w, "Single File", file);
    check(w->file_table->rowCount() == 1, "the file is planned before the limit");
    // From here on the next probe, made when Start plans the batch, lowers the limit just before
    // the worker's thread is created.
    qvr::test::write_file(flag, "");

    ModalAnswerer box;
    box.press("OK");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    settle();
    check(box.seen().size() == 1, "one box, not " + std::to_string(box.seen().size()));
    if (!box.seen().empty()) {
        check(box.seen()[0].title == "Batch Error", "the box: " + box.seen()[0].title.toStdString());
        check(box.seen()[0].text.contains("cannot start a thread"), "its text: " + box.seen()[0].text.toStdString());
    }
    check(controls_idle(*w), "the controls are given back");
    check(!w->progress.batch_running, "no batch counts as running");
    // Either outcome is accepted: no worker object at all, or one that is not running.
    check(w->worker_thread.isNull() || !w->worker_thread->isRunning(), "no worker runs");
    return failed;
}

TEST(WindowBatchControl, AWorkerThreadThatCannotStartGivesTheControlsBackWithAnErrorBox) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    // The threadsafe style starts the test binary afresh for the child instead of only forking,
    // which matters in a process where Qt may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lowered limit and the changed user cannot be undone, so they are confined to a child
    // process. _Exit ends it without running static destructors or exit handlers, and status 0
    // means that no check failed.
    EXPECT_EXIT(std::_Exit(start_with_the_worker_thread_refused()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
