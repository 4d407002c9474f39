// Closing the window: with no batch, during a batch answering No and Yes, and with a
// worker that does not stop in time (it outlives the window instead of being destroyed
// while it runs).
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include "engine/batch_worker_thread.h"
#include "engine/engine_fakes.h"
#include "toolchain/process.h"

#include <chrono>
#include <csignal>
#include "window_test_support.h"

using namespace qvr::wintest;
using qvr::BatchWorkerThread;
using json = nlohmann::ordered_json;

namespace {

// Builds one task for the worker's array. Each inner brace list whose elements are pairs starting
// with a string becomes a JSON object, so "filters" is an object with one key and not an array.
// The input path is just text here: the tests create no such file, and a fake ffprobe answers for
// it.
json task_for(const std::string& in, const std::string& out_folder) {
    return {{"file_path", in},          {"output_folder_path", out_folder},
            {"model", "QVR-Test"},      {"transpose", nullptr},
            {"rotate180", false},       {"fps", 30},
            {"output_x", 1080},         {"output_y", 1920},
            {"video_codec", "libx264"}, {"audio_samplerate", 48000},
            {"adv_hwaccel", false},     {"adv_preset", "ultrafast"},
            {"filters", {{"enabled", false}}}};
}

// Polls with QTest::qWait, which runs the event loop between checks, so queued signals and
// deferred deletions go on being handled. It gives up without a word once the waits add up to ms
// (5000 is 500 rounds of 10), so a caller has to check the condition again afterwards.
void wait_for(const std::function<bool()>& done, int ms = 20000) {
    for (int waited = 0; !done() && waited < ms; waited += 10) QTest::qWait(10);
}

class WindowClose : public ::testing::Test {
protected:
    WindowClose() : env(presets_json({model("QVR-27inch-Portrait")})) {}

    // An encode that runs until it is stopped: the fake ffmpeg reports progress and hangs.
    void start_hanging_encode(qvr::ProcessWindow& w) {
        qvr::test::FakeTool ff;
        ff.encoders = gpl_listing();
        ff.stdout_text = "frame=15\nout_time_ms=500000\nprogress=continue\n";
        ff.hang = true;
        env.ffmpeg().fake_ffmpeg(ff);
        env.ffmpeg().remove("ffprobe");
        qvr::test::write_fake_ffprobe(env.ffmpeg(), qvr::test::ProbeSpec{});
        start_worker(w);
        // The worker starts its process on its own thread some time after start(), so the process
        // is waited for before a test closes the window. An ASSERT that fails in this helper
        // leaves the helper, not the test that called it.
        wait_for([&] { return w.worker_thread && w.worker_thread->current_process() != nullptr; });
        ASSERT_NE(w.worker_thread->current_process(), nullptr);
    }
    void start_worker(qvr::ProcessWindow& w) {
        // The window becomes the thread's parent and would delete it along with its other
        // children. Destroying a QThread that still runs aborts the program, so a close has to end
        // the worker or take it away from the window first.
        auto* worker = new BatchWorkerThread(json::array({task_for("/in/a.mp4", out.str())}), &w);
        w.worker_thread = worker;
        worker->start();
        ASSERT_TRUE(worker->isRunning());
    }

    // Members go in reverse order, out before env. The window is a local of each test body, so it
    // is gone before either of them.
    WindowEnv env;
    qvr::test::TempDir out;
};

TEST_F(WindowClose, WithoutABatchItAsksNothingCleansUpAndCloses) {
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    ModalAnswerer answers;
    // The queued answer is a detector: a question would take it and bring unanswered() down from 1
    // to 0.
    answers.press("Yes");
    qvr::test::StdoutCapture capture;
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(answers.unanswered(), 1u) << "no question was asked";
    EXPECT_NE(capture.text().find("[cleanup] "), std::string::npos);
}

TEST_F(WindowClose, DuringABatchNoKeepsTheWindowAndTheBatch) {
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    start_hanging_encode(*w);
    ModalAnswerer answers;
    answers.press("No");
    qvr::test::StdoutCapture capture;
    // QWidget::close() returns false when the close event was ignored, which is what answering No
    // has to lead to.
    EXPECT_FALSE(w->close());
    ASSERT_EQ(answers.seen().size(), 1u);
    const BoxSeen& box = answers.seen()[0];
    EXPECT_EQ(box.title, "Encoding in Progress");
    EXPECT_EQ(box.text, "Encoding is currently in progress. Do you want to cancel and exit?");
    EXPECT_EQ(box.buttons, QStringList({"Yes", "No"}));
    EXPECT_EQ(box.default_button, "No");
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->cancelled);
    EXPECT_TRUE(w->worker_thread->isRunning());
    EXPECT_EQ(capture.text().find("[cleanup] "), std::string::npos) << "no clean-up ran";
    // The encode hangs until it is stopped, and the worker is still a child of the window, so it
    // must have ended before w goes out of scope.
    w->worker_thread->stop();
    ASSERT_TRUE(w->worker_thread->wait(10000));
}

TEST_F(WindowClose, DuringABatchYesStopsTheWorkerCleansUpAndCloses) {
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    start_hanging_encode(*w);
    // The pid is read before the close, because the process object belongs to a worker that is
    // about to end.
    const int pid = w->worker_thread->current_process()->pid();
    ModalAnswerer answers;
    answers.press("Yes");
    qvr::test::StdoutCapture capture;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(w->close());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers.seen().size(), 1u);
    EXPECT_TRUE(w->cancelled);
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->worker_thread->isRunning());
    // Signal 0 delivers nothing and just tests whether the pid exists. A child that has ended but
    // was not reaped still counts as existing, so this asks for both.
    EXPECT_NE(::kill(pid, 0), 0) << "the encode is gone";
    EXPECT_EQ(err.find("[closeEvent] Worker thread did not stop gracefully"), std::string::npos);
    EXPECT_NE(capture.text().find("[cleanup] "), std::string::npos);
}

TEST_F(WindowClose, AWorkerThatDoesNotStopInTimeOutlivesTheWindow) {
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    // The worker is busy in a probe that stopping cannot cut short.
    env.ffmpeg().remove("ffprobe");
    // Five seconds outlast the close's wait, while the one-second probe of the next test fits into
    // it. The two scripts thus bracket that wait from both sides.
    env.ffmpeg().write_script("ffprobe", "sleep 5\nexit 1\n");
    start_worker(*w);
    // QPointer turns null by itself when the thread object is deleted, so the checks after the
    // window has gone do not read freed memory.
    QPointer<BatchWorkerThread> worker = w->worker_thread;
    ModalAnswerer answers;
    answers.press("Yes");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(w->close());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[closeEvent] Worker thread did not stop gracefully\n"), std::string::npos) << err;
    EXPECT_FALSE(w->isVisible());
    ASSERT_TRUE(worker->isRunning());
    w.reset();  // the window goes; the running worker must not be destroyed with it
    ASSERT_FALSE(worker.isNull());
    // Without a parent the worker is passed over when the window deletes its children.
    EXPECT_EQ(worker->parent(), nullptr);
    ASSERT_TRUE(worker->wait(15000));
    // QThread::wait() blocks without handling events, so the worker's deferred deletion needs this
    // further turn of the event loop.
    wait_for([&] { return worker.isNull(); }, 5000);
    EXPECT_TRUE(worker.isNull()) << "the finished worker deletes itself";
}

// A worker busy in a probe that ends after about a second is within the close's wait:
// the close waits for it, and it has ended when the window goes.
TEST_F(WindowClose, AWorkerThatStopsAfterASecondIsWaitedFor) {
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    w->show();
    env.ffmpeg().remove("ffprobe");
    env.ffmpeg().write_script("ffprobe", "sleep 1\nexit 1\n");
    start_worker(*w);
    QPointer<BatchWorkerThread> worker = w->worker_thread;
    ModalAnswerer answers;
    answers.press("Yes");
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(w->close());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[closeEvent] Worker thread did not stop gracefully"), std::string::npos) << err;
    ASSERT_FALSE(worker.isNull());
    EXPECT_FALSE(worker->isRunning()) << "the close waited " << took << " s";
    // The probe sleeps for one second and began just before the clock was read. A close that
    // really waits takes nearly that long, and 0.5 leaves room for the time already spent by then.
    EXPECT_GE(took, 0.5);
}

}  // namespace
