// Progress, speed and estimates of the batch view on real widgets, with the monotonic
// clock replaced by a hand-moved one: the cases of the speed smoothing, intervals that
// do not count, the frame-based bar and its text, and the batch estimate.
#include "window/batch_progress.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QTableWidget>

#include "window/batch_view_text.h"
#include "window/file_table.h"

namespace {

using json = nlohmann::ordered_json;

// A batch view without the window: real widgets attached to a BatchProgress whose clock is a plain
// number. The progress object holds pointers to the members and its clock captures this, so a View
// has to stay where it was built. The widgets and the clock are declared before it, so they exist
// before it and outlive it.
struct View {
    double clock = 100.0;
    QProgressBar bar;
    QLabel encoder, fps, eta;
    QTableWidget table{0, 5};
    qvr::file_table::RowLookup rows;
    qvr::BatchProgress p{[this] { return clock; }};

    explicit View(int files = 1) {
        // The bar counts hundredths of a percent: 2500 is 25% and 10000 is full.
        bar.setRange(0, 10000);
        fps.setText("\u2014");
        eta.setText("\u2014");
        p.attach({&bar, &encoder, &fps, &eta, &table, &rows});
        std::vector<qvr::BatchTask> tasks;
        for (int i = 0; i < files; ++i) tasks.push_back(json{{"file_path", path(i)}, {"expected_output", "o"}});
        qvr::file_table::populate(&table, rows, tasks, false, {});
        p.reset_for_batch(files);
        // Set by hand because no worker runs here; with it false the estimate would count finished
        // files too.
        p.batch_running = true;
    }
    static std::string path(int i) { return "/v/f" + std::to_string(i) + ".mp4"; }
    // The worker's file start as the batch control handles it.
    void start_file(int index, long long planned = 0) {
        p.current_input_path = path(index);
        p.current_index = index;
        p.reset_for_file();
        // A planned count of 0 still makes an entry for the file.
        p._plan_frames_by_path[path(index)] = planned;
    }
    void tick(double at, long long frames) {
        // The clock moves first, because the tick reads it to measure the interval.
        clock = at;
        p._on_frame_tick(frames);
    }
    std::string fps_text() const { return fps.text().toStdString(); }
    std::string eta_text() const { return eta.text().toStdString(); }
    std::string format() const { return bar.format().toStdString(); }
    std::string status(int row) const { return table.item(row, 4)->text().toStdString(); }
};

TEST(BatchProgress, FirstTickOnlyStartsTheIntervalThenSpeedIsMeasured) {
    View v;
    v.start_file(0, 300);
    v.tick(100.0, 10);
    EXPECT_FALSE(v.p._speed_fps.has_value());
    EXPECT_EQ(v.fps_text(), "\u2014");
    EXPECT_EQ(v.status(0), "Queued");
    // 15 new frames in half a second are 30 fps. The 275 frames left of 300 then need 9.17 s,
    // shown as 9s. This second tick is also the one that turns the row to "Encoding...".
    v.tick(100.5, 25);
    ASSERT_TRUE(v.p._speed_fps.has_value());
    EXPECT_DOUBLE_EQ(*v.p._speed_fps, 30.0);
    // No frame plan from the worker: the planned count gives the file estimate.
    EXPECT_EQ(v.fps_text(), "30.0 fps (File ETA: 9s)");
    EXPECT_EQ(v.eta_text(), "9s");
    EXPECT_EQ(v.status(0), "Encoding...");
    EXPECT_EQ(v.p._current_frames_done, 25);
}

TEST(BatchProgress, SmoothingIgnoredIntervalsAndZeroSpeed) {
    // One tick and what must hold after it; an empty speed means none has been measured yet.
    struct Step {
        double at;
        long long frames;
        std::optional<double> speed;  // expected after the tick
        long long bar;                // expected bar value
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    // A new reading enters with a weight of 0.2: after 30 fps, 40 fps gives 0.8 * 30 + 0.2 * 40 =
    // 32. When the count falls from 60 to 30 the speed stays at 60, and the next interval starts
    // from 30, so 30 more frames in one second give 0.8 * 60 + 0.2 * 30 = 54. The bar follows the
    // count itself, as in 70 of 300 for 2333.
    for (const auto& c : std::vector<Case>{
             {"30 then 40 fps", {{10.0, 0, std::nullopt, 0}, {11.0, 30, 30.0, 1000}, {12.0, 70, 32.0, 2333}}},
             {"fewer frames: no speed change, new interval start, bar from the lower count",
              {{10.0, 0, std::nullopt, 0}, {11.0, 60, 60.0, 2000}, {12.0, 30, 60.0, 1000}, {13.0, 60, 54.0, 2000}}},
             {"same clock reading", {{10.0, 0, std::nullopt, 0}, {11.0, 30, 30.0, 1000}, {11.0, 45, 30.0, 1500}}},
             {"frames beyond the estimate clamp", {{10.0, 0, std::nullopt, 0}, {11.0, 400, 400.0, 10000}}},
         }) {
        View v;
        v.start_file(0);
        // The clock is set before the plan arrives, because the plan opens the first interval at
        // the current reading with a count of 0. The first step, at the same reading, therefore
        // measures nothing.
        v.clock = 10.0;
        v.p._on_frame_plan(300);
        for (const auto& s : c.steps) {
            v.tick(s.at, s.frames);
            EXPECT_EQ(v.p._speed_fps.has_value(), s.speed.has_value()) << c.label << " @" << s.at;
            // The -1.0 stands for "no speed" on both sides, so two empty values compare as equal.
            EXPECT_NEAR(v.p._speed_fps.value_or(-1.0), s.speed.value_or(-1.0), 1e-9) << c.label << " @" << s.at;
            EXPECT_EQ(v.bar.value(), s.bar) << c.label << " @" << s.at;
        }
    }
    View over;
    over.start_file(0);
    over.clock = 10.0;
    over.p._on_frame_plan(300);
    // No tick at 10.0 is needed, as the plan has opened the interval: 400 frames in one second.
    // The frames left are held at 0 when the count passes the 300 planned, so neither estimate
    // goes negative.
    over.tick(11.0, 400);
    EXPECT_EQ(over.fps_text(), "400.0 fps (File ETA: 0s)");
    EXPECT_EQ(over.eta_text(), "0s");
}

TEST(BatchProgress, AFirstIntervalWithoutNewFramesGivesZeroSpeed) {
    View v;
    v.eta.setText("\u2014");
    // A marker text: if the label were rewritten at zero speed, it would be lost.
    v.fps.setText("earlier");
    v.start_file(0);
    v.clock = 5.0;
    v.p._on_frame_plan(100);
    v.tick(6.0, 0);
    // Zero is a measured speed and differs from none. It appears in the bar's text, but no time
    // can be derived from it, so both labels keep what they had.
    ASSERT_TRUE(v.p._speed_fps.has_value());
    EXPECT_EQ(*v.p._speed_fps, 0.0);
    EXPECT_EQ(v.fps_text(), "earlier");
    EXPECT_EQ(v.eta_text(), "\u2014");
    EXPECT_EQ(v.format(), "%p%  (0.0 fps)");
}

TEST(BatchProgress, BarValueAndTextForOneAndSeveralFiles) {
    View one;
    one.start_file(0);
    one.clock = 1.0;
    one.p._on_frame_plan(200);
    EXPECT_EQ(one.bar.value(), 0);
    one.tick(1.0, 0);
    one.tick(2.0, 50);
    EXPECT_EQ(one.bar.value(), 2500);
    EXPECT_EQ(one.format(), "%p%  (50.0 fps)");

    View four(4);
    // A leftover value, so that the check after the plan proves the bar was really moved.
    four.bar.setValue(1234);
    four.start_file(1);
    four.clock = 1.0;
    four.p._on_frame_plan(200);
    EXPECT_EQ(four.bar.value(), 2500);  // the plan moves the bar to index / total at once
    EXPECT_EQ(four.format(), "2/4 %p%");
    four.tick(1.0, 0);
    four.tick(3.0, 100);
    // One file done plus half of the second, out of four: (1 + 100 / 200) / 4 = 0.375, or 3750.
    // The speed is 100 frames over 2 seconds.
    EXPECT_EQ(four.bar.value(), 3750);
    EXPECT_EQ(four.format(), "2/4 %p%  (50.0 fps)");

    // The whole-batch percentage wins whatever the frame-based value was.
    four.p.update_progress_bar(37);
    // The percentage is scaled by 100 to the bar's range, and it may move the bar back, here from
    // 3750.
    EXPECT_EQ(four.bar.value(), 3700);
    EXPECT_EQ(four.p.current_progress, 37);

    // More input files than tasks: the frame-based value counts against the input files.
    View five(5);
    five.p.total_files = 5;
    five.start_file(0);
    five.clock = 1.0;
    five.p._on_frame_plan(100);
    five.tick(1.0, 0);
    five.tick(2.0, 50);
    // Half of the first file out of five: 0.5 / 5 = 0.1, or 1000.
    EXPECT_EQ(five.bar.value(), 1000);
    EXPECT_EQ(five.format(), "1/5 %p%  (50.0 fps)");
}

TEST(BatchProgress, BatchEstimateCountsWhatIsLeft) {
    View v(3);
    v.p._plan_frames_by_path = {{View::path(0), 300}, {View::path(1), 600}, {View::path(2), 900}};
    v.p._completed_paths.insert(View::path(0));
    v.p.current_input_path = View::path(1);
    v.p.current_index = 1;
    v.p.reset_for_file();
    v.clock = 0.0;
    v.p._on_frame_plan(600);
    v.tick(0.0, 0);
    // 300 frames left of this file take 10s at 30 fps; with the next file's 900 it is 1200 frames
    // and 40s. The finished file's 300 add nothing.
    v.tick(10.0, 300);  // 30 fps; 300 left of this file and 900 of the next
    EXPECT_EQ(v.fps_text(), "30.0 fps (File ETA: 10s)");
    EXPECT_EQ(v.eta_text(), "40s");

    // The current file is now in the finished set as well, so its remaining frames no longer count
    // although it is still the current one.
    v.p._completed_paths.insert(View::path(1));
    v.p._completed_paths.insert(View::path(2));
    v.p._update_total_eta();
    EXPECT_EQ(v.eta_text(), "0s");

    // Without a speed the label returns to the dash, even though no frames are left.
    v.p._speed_fps.reset();
    v.p._update_total_eta();
    EXPECT_EQ(v.eta_text(), "\u2014");
}

TEST(BatchProgress, EncoderLabelAndFramePlanEntry) {
    View v;
    v.start_file(0, 10);
    v.p._on_encoder_selected("libx265");
    EXPECT_EQ(v.encoder.text(), "libx265");
    EXPECT_EQ(v.p._current_encoder, "libx265");
    v.p._on_target_fps_selected(29.97);
    // A negative count is stored as 0, both as the file's total and in the plan, where it replaces
    // the 10 given at the start.
    v.p._on_frame_plan(-5);
    EXPECT_EQ(v.p._frame_total_est, 0);
    EXPECT_EQ(v.p._plan_frames_by_path[View::path(0)], 0);
    v.p._on_frame_plan(75);
    EXPECT_EQ(v.p._plan_frames_by_path[View::path(0)], 75);
    // Each plan also restarts the interval at the current clock with no frames counted.
    EXPECT_EQ(v.p._frame_last_count, 0);
    EXPECT_EQ(v.p._frame_last_time, v.clock);
}

TEST(BatchProgress, AfterTheBatchThePreviewEstimateCountsEveryPlannedFile) {
    View v(2);
    v.start_file(1);
    v.clock = 0.0;
    v.p._on_frame_plan(100);
    v.tick(0.0, 0);
    v.tick(1.0, 50);
    v.p._completed_paths = {View::path(0), View::path(1)};
    v.p.batch_running = false;
    // At 50 fps the 200 planned frames give 4s. With batch_running false neither the finished set
    // nor the 50 frames already encoded is subtracted; during a batch, both files being finished
    // would give 0s.
    v.p._plan_frames_by_path = {{View::path(0), 100}, {View::path(1), 100}};
    v.p._update_total_eta();
    EXPECT_EQ(v.eta_text(), "4s");
}

}  // namespace
