// Texts of the batch view: durations, plan descriptions, row results, the current-file
// caption and the closing summaries.
#include "window/batch_view_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using json = nlohmann::ordered_json;
using namespace qvr::batch_view;

// Seconds are rounded to a whole number before they are split into units, so 59.5 becomes 60 and
// reads "1m 0s", not "60s". Hours are the largest unit: 90061 seconds is 25h 1m 1s, with no days.
TEST(BatchViewText, FormatDuration) {
    struct Case {
        std::optional<double> seconds;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Exact halves go to the even second: 2.5 gives 2 and 3.5 gives 4. Negative values, minus
    // infinity included, are held at "0s", while infinity, NaN and a missing value have no
    // duration to show and give "-".
    for (const auto& c : std::vector<Case>{{-5.0, "0s"},
                                           {0.0, "0s"},
                                           {2.5, "2s"},
                                           {3.5, "4s"},
                                           {59.4, "59s"},
                                           {59.5, "1m 0s"},
                                           {61.0, "1m 1s"},
                                           {125.0, "2m 5s"},
                                           {3600.0, "1h 0m 0s"},
                                           {3725.0, "1h 2m 5s"},
                                           {90061.0, "25h 1m 1s"},
                                           {-inf, "0s"},
                                           {inf, "-"},
                                           {std::nan(""), "-"},
                                           {std::nullopt, "-"}})
        EXPECT_EQ(format_duration(c.seconds), c.text) << (c.seconds ? std::to_string(*c.seconds) : "none");
}

TEST(BatchViewText, DescribePlan) {
    // The plan that each case below alters. Its null fps, false rotate180 and blank override add
    // no part to the text; the length is plan_frames / plan_fps_used, here 1950 / 30 = 65 seconds.
    const json full = {{"transpose", 2},          {"rotate180", false},     {"fps", nullptr},
                       {"output_x", 1440},        {"output_y", 2560},       {"video_codec", "libkvazaar"},
                       {"audio_samplerate", 48000}, {"adv_encoder_override", ""}, {"plan_frames", 1950},
                       {"plan_fps_used", 30}};
    EXPECT_EQ(describe_plan(full), "transpose=2, pad=1440x2560, codec=kvazaar, audio=48000Hz, ~1m 5s");
    struct Case {
        json changes;
        const char* text;
    };
    // A "lib" prefix is dropped from the codec but kept in the override, which is trimmed and left
    // out when blank. Zero or null audio rates and zero frames drop their parts. 75 and 105 frames
    // at 30 fps are 2.5 and 3.5 seconds, so they also meet the half-to-even rounding. An output_x
    // that is null or not a number empties the whole text.
    for (const auto& c : std::vector<Case>{
             {{{"transpose", nullptr}, {"rotate180", true}, {"fps", 30}, {"video_codec", "libx265"}},
              "rot=180, fps=30, pad=1440x2560, codec=x265, audio=48000Hz, ~1m 5s"},
             {{{"transpose", nullptr}, {"video_codec", ""}, {"audio_samplerate", 0}, {"plan_frames", 0}},
              "pad=1440x2560, codec=h264"},
             {{{"transpose", nullptr}, {"video_codec", "hevc_nvenc"}, {"adv_encoder_override", "  "},
               {"audio_samplerate", nullptr}, {"plan_frames", 75}},
              "pad=1440x2560, codec=hevc_nvenc, ~2s"},
             {{{"transpose", nullptr}, {"adv_encoder_override", " libx264 "}, {"plan_frames", 105}},
              "pad=1440x2560, codec=kvazaar, audio=48000Hz, enc=libx264, ~4s"},
             {{{"output_x", nullptr}}, ""},
             {{{"output_x", "wide"}}, ""},
         }) {
        // A fresh copy for each case, so that no change carries over into the next one.
        json t = full;
        for (auto it = c.changes.begin(); it != c.changes.end(); ++it) t[it.key()] = it.value();
        EXPECT_EQ(describe_plan(t), c.text) << c.changes.dump();
    }
    // Absent keys fall back to defaults, unlike the null output_x above, which gives an empty
    // text.
    EXPECT_EQ(describe_plan(json::object()), "pad=0x0, codec=h264");
}

// Code 0 is "Done" and -1 is "Error", with the brackets left out when the time is unknown. The
// caption takes a zero-based index and shows it from one, so index 2 of 3 reads (3/3); a single
// file gets no counter.
TEST(BatchViewText, RowResultsAndCaption) {
    EXPECT_EQ(result_status(0, 65.0), "Done (1m 5s)");
    EXPECT_EQ(result_status(0, std::nullopt), "Done");
    EXPECT_EQ(result_status(-1, 2.5), "Error (2s)");
    EXPECT_EQ(result_status(-1, std::nullopt), "Error");
    EXPECT_EQ(current_file_caption("/v/a.mp4", 0, 1), "a.mp4");
    EXPECT_EQ(current_file_caption("/v/a.mp4", 0, 3), "a.mp4 (1/3)");
    EXPECT_EQ(current_file_caption("/v/c.mp4", 2, 3), "c.mp4 (3/3)");
    EXPECT_EQ(current_file_caption("", 0, 1), "");
}

TEST(BatchViewText, Summaries) {
    // s, f and n are the succeeded, failed and total counts; s + f may be less than n.
    struct Case {
        bool cancelled;
        int s, f, n;
        std::optional<double> secs, fps;
        const char* title;
        const char* text;
    };
    // Cancellation is decided first and leaves out the throughput even when one is given. After
    // that, n picks the batch or the single-file wording, and a single file that neither succeeded
    // nor failed reads as cancelled. Throughput has one decimal: 29.97 becomes 30.0.
    for (const auto& c : std::vector<Case>{
             {true, 1, 1, 3, 65.0, 30.0, "Process Cancelled", "Operation cancelled. Completed 1/3 files.\nTotal time: 1m 5s"},
             {true, 0, 0, 3, std::nullopt, std::nullopt, "Process Cancelled", "Operation cancelled. Completed 0/3 files."},
             {false, 2, 0, 3, 4.0, 87.25, "Batch Complete",
              "Completed 2/3 files. 0 failed.\nTotal time: 4s\nAverage throughput: 87.2 fps"},
             {false, 2, 1, 3, 4.0, std::nullopt, "Batch Complete", "Completed 2/3 files. 1 failed.\nTotal time: 4s"},
             {false, 1, 0, 1, 3.0, 29.97, "Process Complete", "Operation finished successfully!\nTime: 3s\nThroughput: 30.0 fps"},
             {false, 0, 1, 1, 3.0, std::nullopt, "Process Error", "No video stream found or an error occurred!"},
             {false, 0, 0, 1, 3.0, std::nullopt, "Process Complete", "Operation cancelled!"},
         }) {
        const auto s = batch_summary(c.cancelled, c.s, c.f, c.n, c.secs, c.fps);
        EXPECT_EQ(s.title, c.title);
        EXPECT_EQ(s.text, c.text);
    }
}

}  // namespace
