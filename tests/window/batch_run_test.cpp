// Batches run from the window as a user runs them: a folder chosen in the input dialog,
// Start clicked or Esc pressed, the real batch worker with the system's ffmpeg, and the
// summary box answered. Afterwards the rows, the bar, the job report and the outputs
// are checked; a cancelled batch leaves no ffmpeg behind.
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <map>
#include <regex>
#include <unistd.h>

#include "gui/options_panel.h"
#include "support/clips.h"
#include "support/casefold_folder.h"
#include "support/exfat_image.h"
#include "support/small_disk.h"
#include "toolchain/ffmpeg_utils.h"
#include "window_test_support.h"

using namespace qvr::wintest;
using qvr::ProcessWindow;
using json = nlohmann::ordered_json;

namespace {

// A small portrait model, so that the real encodes stay quick.
std::string small_portrait_presets() {
    json m = model("QVR-27inch-Portrait", "libx265");
    m["video_resolution_x"] = 180;
    m["video_resolution_y"] = 320;
    return presets_json({m});
}

void use_real_ffmpeg(WindowEnv& env) {
    env.ffmpeg().remove("ffmpeg");
    env.ffmpeg().link_real_ffmpeg();
    qvr::ffmpegUtils::clear_cmd_cache();
}

void make_active(ProcessWindow& w) {
    w.show();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

// Chooses the folder as the user does: the mode box, then Browse and the dialog.
void choose_folder(ProcessWindow& w, const fs::path& folder) {
    w.input_mode_combo->setCurrentText("Folder");
    ModalAnswerer dialog;
    dialog.choose_path(QString::fromStdString(folder.string()));
    QTest::mouseClick(w.input_browse_button, Qt::LeftButton);
    settle();
    ASSERT_EQ(dialog.unanswered(), 0u);
}

// The input name and the output name that each row of the file table shows.
std::map<std::string, std::string> shown_names(const ProcessWindow& w) {
    std::map<std::string, std::string> shown;
    for (int r = 0; r < w.file_table->rowCount(); ++r)
        shown[w.file_table->item(r, 1)->text().toStdString()] = w.file_table->item(r, 2)->text().toStdString();
    return shown;
}

// Clicks Start, with `summary` to answer the box at the end with OK, and waits until it
// has.
void start_and_answer_summary(ProcessWindow& w, ModalAnswerer& summary) {
    summary.press("OK");
    QTest::mouseClick(w.start_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 180000));
    settle();
}

std::string status(const ProcessWindow& w, int row) { return w.file_table->item(row, 4)->text().toStdString(); }

// Children of this process whose program is `name`, still running.
std::vector<int> running_children(const std::string& name) {
    std::vector<int> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (comm == name && ppid == getpid() && state != "Z") pids.push_back(std::stoi(pid));
    }
    return pids;
}

TEST(WindowBatchRun, AFolderOfThreeClipsForAPortraitModel) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    const fs::path folder = env.root() / "My Clips";
    fs::create_directories(folder);
    fs::copy_file(qvr::test::portrait_clip(), folder / "portrait.mp4");
    fs::copy_file(qvr::test::landscape_clip(), folder / "landscape.mov");
    fs::copy_file(qvr::test::portrait_clip(false), folder / "silent.mkv");
    qvr::test::write_file(folder / "notes.txt", "not a video");

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    ASSERT_EQ(w->selected_model, "QVR-27inch-Portrait");
    choose_folder(*w, folder);
    ASSERT_EQ(w->file_table->rowCount(), 3);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(status(*w, r), "Preview");
    EXPECT_EQ(w->_plan_frames_by_path.size(), 3u);

    ModalAnswerer summary;
    summary.press("OK");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    EXPECT_FALSE(w->start_button->isEnabled());
    EXPECT_TRUE(w->cancel_button->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 180000));
    settle();

    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].title, "Batch Complete");
    EXPECT_TRUE(summary.seen()[0].text.startsWith("Completed 3/3 files. 0 failed.\nTotal time: "))
        << summary.seen()[0].text.toStdString();
    ASSERT_EQ(w->file_table->rowCount(), 3);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(status(*w, r).rfind("Done (", 0), 0u) << status(*w, r);
        EXPECT_EQ(status(*w, r).back(), ')');
    }
    EXPECT_EQ(w->progress_bar->value(), 10000);
    EXPECT_EQ(w->progress_bar->format(), "%p%");
    EXPECT_EQ(w->eta_total_label->text(), QString::fromUtf8("Total ETA: —"));
    EXPECT_EQ(w->encoder_label->text(), "libx265");
    EXPECT_EQ(w->current_file_label->text().endsWith("(3/3)"), true);
    EXPECT_TRUE(w->start_button->isEnabled());
    EXPECT_FALSE(w->cancel_button->isEnabled());
    EXPECT_TRUE(w->open_output_button->isEnabled());
    EXPECT_EQ(w->aggregate_success, 3);
    EXPECT_EQ(w->aggregate_fail, 0);

    const fs::path out = folder / "QVREncoder_Output";
    const std::string report = qvr::test::read_file(out / "My Clips_LOG.txt");
    EXPECT_NE(report.find("=== REPRODUCIBLE CLI COMMAND ===\nQVREncoder --input '" + folder.string() + "' --output '" +
                          out.string() + "' --model 'QVR-27inch-Portrait'\n"),
              std::string::npos)
        << report;
    for (const char* label : {"InputMode: Folder\n", "InputPath: ", "OutputFolder: ", "ModelName: QVR-27inch-Portrait\n",
                              "Orientation: portrait\n", "OutputResolution: 180x320\n", "VideoCodec: libx265\n",
                              "AudioSampleRate: 48000\n", "ForceFPS: native\n", "Flip180: False\n",
                              "DisableRotation: False\n", "TotalFiles: 3\n", "Advanced: {'UseCRF': True, 'CRF': 18.0, "})
        EXPECT_NE(report.find(label), std::string::npos) << label;
    EXPECT_NE(report.find("\nFiles:\n"), std::string::npos);

    struct Output {
        const char* name;
    };
    for (const auto& o : std::vector<Output>{{"portrait_QVR_encoded.mp4"},
                                             {"landscape_QVR_encoded.mp4"},
                                             {"silent_QVR_encoded.mp4"}}) {
        const json probe = qvr::ffmpegUtils::_patched_probe((out / o.name).string());
        const json* video = nullptr;
        const json* audio = nullptr;
        for (const auto& s : probe["streams"]) {
            if (s["codec_type"] == "video" && !video) video = &s;
            if (s["codec_type"] == "audio" && !audio) audio = &s;
        }
        ASSERT_NE(video, nullptr) << o.name;
        EXPECT_EQ((*video)["width"], 180) << o.name;
        EXPECT_EQ((*video)["height"], 320) << o.name;
        EXPECT_EQ((*video)["codec_name"], "hevc") << o.name;
        EXPECT_EQ((*video)["codec_tag_string"], "hvc1") << o.name;
        // The model's audio rate, a silent track for the clip without sound.
        ASSERT_NE(audio, nullptr) << o.name;
        EXPECT_EQ((*audio)["sample_rate"], "48000") << o.name;
    }
}

TEST(WindowBatchRun, EscCancelsARunningBatchAndLeavesNoFfmpegRunning) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    const fs::path folder = env.root() / "Long";
    qvr::test::ClipSpec spec;
    spec.seconds = 40.0;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
        fs::create_directories(folder);
        if (name[0] == 'a') qvr::test::make_clip(spec, folder / name);
        else fs::copy_file(folder / "a.mp4", folder / name);
    }

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    choose_folder(*w, folder);
    ASSERT_EQ(w->file_table->rowCount(), 3);

    make_active(*w);
    ModalAnswerer summary;
    summary.press("OK");
    QTest::keySequence(w.get(), QKeySequence("Ctrl+Return"));
    ASSERT_TRUE(w->worker_thread);
    // The first file is encoding once its ffmpeg reports frames.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_frame_last_time.has_value(); }, 60000));
    EXPECT_EQ(status(*w, 0), "Encoding...");
    EXPECT_FALSE(running_children("ffmpeg").empty());

    QTest::keySequence(w.get(), QKeySequence("Esc"));
    EXPECT_TRUE(w->cancelled);
    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 60000));
    settle();

    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].title, "Process Cancelled");
    EXPECT_TRUE(summary.seen()[0].text.startsWith("Operation cancelled. Completed 0/3 files.\nTotal time: "))
        << summary.seen()[0].text.toStdString();
    EXPECT_EQ(status(*w, 0).rfind("Error (", 0), 0u) << status(*w, 0);
    EXPECT_EQ(status(*w, 1), "Queued");
    EXPECT_EQ(status(*w, 2), "Queued");
    EXPECT_TRUE(running_children("ffmpeg").empty());
    EXPECT_FALSE(w->worker_thread->isRunning());
    EXPECT_LT(w->progress_bar->value(), 10000);
    EXPECT_FALSE(w->open_output_button->isEnabled());
    EXPECT_TRUE(w->start_button->isEnabled());
}

// Sends a drag over the window and its drop, as the platform does; true when the drop
// was taken.
bool drag_and_drop(ProcessWindow& w, const fs::path& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path.string()))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    return drop.isAccepted();
}

std::vector<std::string> visible_top_levels() {
    std::vector<std::string> out;
    for (QWidget* tl : QApplication::topLevelWidgets())
        if (tl->isVisible()) out.push_back(tl->metaObject()->className() + std::string(" '") + tl->windowTitle().toStdString() + "'");
    return out;
}

// The user opens a long clip with the Open key, starts with Ctrl+Return, closes the
// window while it encodes and answers Yes: the worker is stopped and waited for, no
// notice or summary of the batch opens afterwards, and nothing is left shown or running.
TEST(WindowBatchRun, CloseWithYesDuringABatchEndsItWithoutItsNoticesOrBoxes) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    qvr::test::ClipSpec spec;
    spec.seconds = 40.0;
    const fs::path clip = env.root() / "long.mp4";
    qvr::test::make_clip(spec, clip);

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    {
        ModalAnswerer dialog;
        dialog.choose_path(QString::fromStdString(clip.string()));
        QTest::keySequence(w.get(), QKeySequence::Open);
        settle();
        ASSERT_EQ(dialog.unanswered(), 0u);
    }
    ASSERT_EQ(w->file_table->rowCount(), 1);
    make_active(*w);
    QTest::keySequence(w.get(), QKeySequence("Ctrl+Return"));
    ASSERT_TRUE(w->worker_thread);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_frame_last_time.has_value(); }, 60000));
    ASSERT_FALSE(running_children("ffmpeg").empty());
    QPointer<qvr::BatchWorkerThread> worker = w->worker_thread;

    // Only the question may open; the later handlers catch any box that should not.
    ModalAnswerer answers;
    answers.press("Yes").press("OK").press("OK");
    qvr::test::StdoutCapture capture;
    EXPECT_TRUE(w->close());
    // Whatever the worker had queued arrives now.
    QTest::qWait(1500);
    settle();
    ASSERT_GE(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, "Encoding in Progress");
    std::vector<std::string> titles;
    for (const auto& b : answers.seen()) titles.push_back(b.title.toStdString());
    EXPECT_EQ(answers.seen().size(), 1u) << "boxes after the close: " << ::testing::PrintToString(titles);
    EXPECT_TRUE(w->cancelled);
    ASSERT_FALSE(worker.isNull());
    EXPECT_FALSE(worker->isRunning());
    EXPECT_TRUE(running_children("ffmpeg").empty());
    EXPECT_TRUE(running_children("ffprobe").empty());
    EXPECT_TRUE(visible_top_levels().empty()) << ::testing::PrintToString(visible_top_levels());
    EXPECT_NE(capture.text().find("[cleanup] "), std::string::npos);
}

// A folder dropped while a batch runs is ignored: the batch keeps its inputs, rows, plan
// map and final row states. Once it has ended, a drop works as before.
TEST(WindowBatchRun, ADropDuringABatchLeavesItsRowsAndTheirFinalStates) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    const fs::path a = env.root() / "A";
    const fs::path b = env.root() / "B";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::copy_file(qvr::test::portrait_clip(), a / "one.mp4");
    fs::copy_file(qvr::test::portrait_clip(), a / "two.mp4");
    fs::copy_file(qvr::test::portrait_clip(), b / "other.mp4");

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    choose_folder(*w, a);
    ASSERT_EQ(w->file_table->rowCount(), 2);
    const auto plans = w->_plan_frames_by_path;

    ModalAnswerer summary;
    summary.press("OK");
    QTest::mouseClick(w->start_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->current_index >= 0; }, 60000));
    ASSERT_TRUE(w->progress.batch_running);
    EXPECT_FALSE(drag_and_drop(*w, b));
    EXPECT_EQ(w->input_folder_path, a.string());
    EXPECT_EQ(w->input_file_edit->text(), "A");
    EXPECT_EQ(w->_plan_frames_by_path, plans);
    ASSERT_EQ(w->file_table->rowCount(), 2);
    EXPECT_EQ(w->file_table->item(0, 1)->text().toStdString() + " " + w->file_table->item(1, 1)->text().toStdString(),
              "one.mp4 two.mp4");

    ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 180000));
    settle();
    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_TRUE(summary.seen()[0].text.startsWith("Completed 2/2 files. 0 failed.")) << summary.seen()[0].text.toStdString();
    ASSERT_EQ(w->file_table->rowCount(), 2);
    for (int r = 0; r < 2; ++r) EXPECT_EQ(status(*w, r).rfind("Done (", 0), 0u) << status(*w, r);
    EXPECT_EQ(w->input_folder_path, a.string());

    // After the batch the drop is taken again.
    EXPECT_TRUE(drag_and_drop(*w, b));
    EXPECT_EQ(w->input_folder_path, b.string());
    ASSERT_EQ(w->file_table->rowCount(), 1);
    EXPECT_EQ(status(*w, 0), "Preview");
}

// A forced frame rate gives every file a frame plan; the summary of the batch then
// tells the average throughput.
TEST(WindowBatchRun, AFramePlanGivesTheSummaryItsAverageThroughput) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    const fs::path folder = env.root() / "Two";
    fs::create_directories(folder);
    fs::copy_file(qvr::test::portrait_clip(), folder / "one.mp4");
    fs::copy_file(qvr::test::portrait_clip(), folder / "two.mp4");

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    w->fps30_checkbox->setChecked(true);
    choose_folder(*w, folder);
    ASSERT_EQ(w->file_table->rowCount(), 2);

    ModalAnswerer summary;
    ASSERT_NO_FATAL_FAILURE(start_and_answer_summary(*w, summary));
    ASSERT_EQ(summary.seen().size(), 1u);
    const std::string text = summary.seen()[0].text.toStdString();
    EXPECT_EQ(summary.seen()[0].title, "Batch Complete");
    EXPECT_TRUE(std::regex_match(text, std::regex("Completed 2/2 files\\. 0 failed\\.\nTotal time: [^\n]+\n"
                                                  "Average throughput: [0-9]+\\.[0-9] fps")))
        << text;
    EXPECT_GT(w->_accumulated_frames, 0);
}

}  // namespace

// Two inputs of one name get outputs of their own, shown in their rows; the files the
// plan leaves out (two unreadable, one without video) are counted in the summary, each
// under its own reason.
TEST(WindowBatchRun, OneNameTwiceAndLeftOutFilesAreToldInTheSummary) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    const fs::path folder = env.root() / "Mixed";
    fs::create_directories(folder);
    fs::copy_file(qvr::test::portrait_clip(), folder / "clip.mp4");
    fs::copy_file(qvr::test::landscape_clip(), folder / "clip.MOV");
    qvr::test::write_file(folder / "zero.mp4", "");
    qvr::test::write_file(folder / "junk.mp4", std::string(4096, 'Z'));
    fs::copy_file(qvr::test::audio_only_clip(), folder / "sound.mp4");

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    choose_folder(*w, folder);
    ASSERT_EQ(w->file_table->rowCount(), 2);
    EXPECT_EQ(shown_names(*w), (std::map<std::string, std::string>{{"clip.MOV", "clip_MOV_QVR_encoded.mp4"},
                                                                  {"clip.mp4", "clip_mp4_QVR_encoded.mp4"}}));

    ModalAnswerer summary;
    ASSERT_NO_FATAL_FAILURE(start_and_answer_summary(*w, summary));
    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].title, "Batch Complete");
    const std::string text = summary.seen()[0].text.toStdString();
    EXPECT_EQ(text.rfind("Completed 2/5 files. 0 failed.\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nLeft out: 3 (could not be read: 2, no video stream: 1)"), std::string::npos) << text;
    EXPECT_EQ(w->aggregate_success, 2);
    const fs::path out = folder / "QVREncoder_Output";
    for (const char* name : {"clip_MOV_QVR_encoded.mp4", "clip_mp4_QVR_encoded.mp4"})
        EXPECT_TRUE(fs::exists(out / name)) << name;
}

// Names that meet on a card's case-blind file system, also beyond ASCII letters ("É" /
// "é", "straße" / "STRASSE"), get outputs of their own, shown in their rows.
TEST(WindowBatchRun, NamesThatMeetWithoutLetterCaseGetOutputsOfTheirOwn) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    int row = 0;
    for (const auto& [a, b, output_a, output_b] : qvr::test::meeting_names()) {
        SCOPED_TRACE(a + " / " + b);
        const fs::path folder = env.root() / ("Meeting" + std::to_string(++row));
        fs::create_directories(folder);
        fs::copy_file(qvr::test::portrait_clip(), folder / a);
        fs::copy_file(qvr::test::landscape_clip(), folder / b);
        choose_folder(*w, folder);
        ASSERT_EQ(w->file_table->rowCount(), 2);
        EXPECT_EQ(shown_names(*w), (std::map<std::string, std::string>{{a, output_a}, {b, output_b}}));
    }
}

// Converted into their own folder on a case-blind card (a FUSE folder that looks names
// up without regard to letter case): the output name of "Clip.mp4" meets the other
// input "clip_qvr_encoded.mp4" there. That input stays byte for byte, and "Clip.mp4"
// gets a name of its own, shown in its row.
TEST(WindowBatchRun, AnOutputNameThatMeetsAnotherInputOnACardGetsANameOfItsOwn) {
    const qvr::test::CaseFoldFolder card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    const fs::path folder = card / "clips";
    qvr::test::make_clip({96, 64, false, 0.3, "10"}, folder / "Clip.mp4");
    qvr::test::make_clip({96, 64, false, 0.7, "10"}, folder / "clip_qvr_encoded.mp4");
    const std::string kept = qvr::test::read_file(folder / "clip_qvr_encoded.mp4");

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    choose_folder(*w, folder);
    {
        ModalAnswerer dialog;
        dialog.choose_path(QString::fromStdString(folder.string()));
        QTest::mouseClick(w->output_browse_button, Qt::LeftButton);
        settle();
        ASSERT_EQ(dialog.unanswered(), 0u);
    }
    ASSERT_EQ(w->output_folder_path, folder.string());
    ASSERT_EQ(w->file_table->rowCount(), 2);
    EXPECT_EQ(shown_names(*w),
              (std::map<std::string, std::string>{{"Clip.mp4", "Clip_mp4_QVR_encoded.mp4"},
                                                  {"clip_qvr_encoded.mp4", "clip_qvr_encoded_QVR_encoded.mp4"}}));

    ModalAnswerer summary;
    ASSERT_NO_FATAL_FAILURE(start_and_answer_summary(*w, summary));
    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].text.toStdString().rfind("Completed 2/2 files. 0 failed.\n", 0), 0u)
        << summary.seen()[0].text.toStdString();
    EXPECT_TRUE(qvr::test::read_file(folder / "clip_qvr_encoded.mp4") == kept) << "the input was replaced";
    std::set<std::string> videos;
    for (const std::string& name : qvr::test::names_in(card.backing() / "clips"))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".mp4") videos.insert(name);
    EXPECT_EQ(videos, (std::set<std::string>{"Clip.mp4", "clip_qvr_encoded.mp4", "Clip_mp4_QVR_encoded.mp4",
                                             "clip_qvr_encoded_QVR_encoded.mp4"}));
    EXPECT_EQ(qvr::test::video_frame_count(folder / "Clip_mp4_QVR_encoded.mp4"), 3);
    EXPECT_EQ(qvr::test::video_frame_count(folder / "clip_qvr_encoded_QVR_encoded.mp4"), 7);
}

// A name of 125 emoji on a real exFAT card (an image on a loop device, mounted with
// exfat-fuse), converted into the output folder that the window makes beside it: its
// row shows the name cut to what the card takes (255 UTF-16 units) already before the
// folder exists, and the file is converted under that name.
TEST(WindowBatchRun, ANameTooLongForTheCardIsCutToFitAndConverted) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    std::string emoji_125, emoji_119;
    for (int i = 0; i < 125; ++i) (i < 119 ? emoji_119 : emoji_125) += "\xF0\x9F\x98\x80";
    emoji_125 = emoji_119 + emoji_125;
    const std::string input = emoji_125 + ".mp4", output = emoji_119 + "_QVR_encoded.mp4";
    const fs::path folder = card / "clips";
    qvr::test::make_clip({96, 64, false, 0.5, "10"}, folder / input);

    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    make_active(*w);
    choose_folder(*w, folder);
    ASSERT_FALSE(fs::exists(folder / "QVREncoder_Output"));
    ASSERT_EQ(shown_names(*w), (std::map<std::string, std::string>{{input, output}}));

    ModalAnswerer summary;
    ASSERT_NO_FATAL_FAILURE(start_and_answer_summary(*w, summary));
    ASSERT_EQ(summary.seen().size(), 1u);
    EXPECT_EQ(summary.seen()[0].text.toStdString().rfind("Operation finished successfully!", 0), 0u)
        << summary.seen()[0].text.toStdString();
    EXPECT_EQ(w->aggregate_success, 1);
    // The batch's log beside it: clips_LOG.txt.
    EXPECT_EQ(qvr::test::names_in(folder / "QVREncoder_Output"), (std::set<std::string>{output, "clips_LOG.txt"}));
    EXPECT_EQ(qvr::test::video_frame_count(folder / "QVREncoder_Output" / output), 5);
}

// A batch whose output folder fills up: ffmpeg 5.1 exits 0 after it fails to write the
// index at the end. The file is an error, the summary counts it failed, the earlier
// output stays byte for byte and no hidden file is left.
TEST(WindowBatchRun, AFullDiskIsAFailureAndKeepsTheEarlierOutput) {
    WindowEnv env(small_portrait_presets());
    use_real_ffmpeg(env);
    // The earlier good output, from a run of the same clip to an ordinary folder.
    const fs::path plain = env.root() / "Plain";
    fs::create_directories(plain);
    fs::copy_file(qvr::test::portrait_clip(), plain / "A.mp4");
    std::string earlier;
    {
        auto w = env.make_window();
        ASSERT_NE(w, nullptr);
        make_active(*w);
        choose_folder(*w, plain);
        ModalAnswerer summary;
        ASSERT_NO_FATAL_FAILURE(start_and_answer_summary(*w, summary));
        ASSERT_EQ(w->aggregate_success, 1);
        earlier = qvr::test::read_file(plain / "QVREncoder_Output" / "A_QVR_encoded.mp4");
        ASSERT_FALSE(earlier.empty());
    }
    // libx265's output varies a little in size from run to run: the points stay well
    // below one output.
    for (const double share : {0.6, 0.7}) {
        SCOPED_TRACE("free space " + std::to_string(share) + " of one output");
        qvr::test::SmallDisk disk(earlier.size() * 2 + 4 * 1024 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
        const fs::path folder = disk / "Clips";
        const fs::path out = folder / "QVREncoder_Output";
        fs::create_directories(out);
        fs::copy_file(plain / "A.mp4", folder / "A.mp4");
        qvr::test::write_file(out / "A_QVR_encoded.mp4", earlier);

        auto w = env.make_window();
        ASSERT_NE(w, nullptr);
        make_active(*w);
        choose_folder(*w, folder);
        ASSERT_EQ(w->file_table->rowCount(), 1);
        disk.leave_free(static_cast<std::uint64_t>(share * static_cast<double>(earlier.size())));
        // The file's error and the summary.
        ModalAnswerer summary;
        summary.press("OK").press("OK");
        QTest::mouseClick(w->start_button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return summary.unanswered() == 0; }, 180000));
        settle();

        ASSERT_EQ(summary.seen().size(), 2u);
        std::set<std::string> boxes;
        for (const auto& box : summary.seen()) boxes.insert((box.title + ": " + box.text).toStdString());
        EXPECT_EQ(boxes, (std::set<std::string>{"Process Error: A.mp4\n\nNon-zero encode result for A.mp4",
                                                "Process Error: No video stream found or an error occurred!"}));
        EXPECT_EQ(status(*w, 0).rfind("Error (", 0), 0u) << status(*w, 0);
        EXPECT_EQ(w->aggregate_success, 0);
        EXPECT_EQ(w->aggregate_fail, 1);
        EXPECT_TRUE(qvr::test::read_file(out / "A_QVR_encoded.mp4") == earlier) << "the earlier output changed";
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_EQ(e.path().filename().string().find(".partial-"), std::string::npos) << e.path();
    }
}

