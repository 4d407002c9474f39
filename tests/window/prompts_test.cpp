// The FFmpeg prompts: the codec-mismatch box at start with its button set by the mode
// needed and the LGPL backup, its fix through the mode switch, the "FFmpeg Not Found"
// prompt, and the panel's "Switch FFmpeg Mode" button.
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include "gui/options_panel.h"
#include "platform/host.h"
#include "window/mode_switch_hook.h"
#include "window/program_exit.h"
#include "window_test_support.h"

using namespace qvr::wintest;
using qvr::FFmpegMode;

namespace {

// Drives the window through its FFmpeg prompts with the outside effects replaced: SwitchRecorder
// takes over the mode switch and logs each request as a SwitchCall, and ModalAnswerer presses the
// queued buttons and keeps what each box showed. A test pairs a preset codec with an FFmpeg build
// that suits it or clashes with it, and queues its answers before the step that opens a box,
// because a modal box waits for input. A clash shows up inside make_window, which returns null
// when the program ends; the other prompts are reached through the window's own methods or the
// event loop.
struct SwitchCall {
    FFmpegMode mode;
    bool has_backup;
    bool operator==(const SwitchCall&) const = default;
};

// Records the mode-switch requests and answers them.
struct SwitchRecorder {
    // The runner keeps a pointer to this recorder, so the recorder must stay alive and in place
    // for as long as a switch can be requested.
    explicit SwitchRecorder(bool accept, std::function<void()> on_accept = {}) {
        qvr::mode_switch_hook::set_runner([this, accept, on_accept](QWidget* parent, FFmpegMode m, bool b) {
            // Holds at start too, when make_window has not yet handed out a window.
            EXPECT_NE(parent, nullptr);
            calls.push_back({m, b});
            // Runs before the result is returned, so the files it installs are in place when the
            // window acts on the acceptance. An empty function is skipped because calling one
            // throws.
            if (accept && on_accept) on_accept();
            return accept;
        });
    }
    // In the order of the requests, refused ones included, so an empty list proves that no switch
    // was asked for.
    std::vector<SwitchCall> calls;
};

// The file holds plain text, not a program: these tests need the backup to be found, and it is
// never run.
void write_backup(WindowEnv& env) {
    qvr::test::write_file(env.ffmpeg() / "ThirdParty" / "lgpl-build" / "ffmpeg", "saved");
}

// A GPL build without libx265: a libkvazaar model needs the LGPL build.
void make_gpl_without_x265(WindowEnv& env) {
    qvr::test::FakeTool t;
    // libx265 has to be absent: with it, a libkvazaar model is loaded as libx265, as the last test
    // here shows, and there would be no mismatch to report.
    t.encoders = qvr::test::encoders_listing({"libx264", "mpeg4"}, {"aac"});
    env.ffmpeg().fake_ffmpeg(t);
}

struct MismatchRow {
    // Becomes the suffix of the test's name, so it must be unique among the rows and hold no
    // spaces or dashes.
    const char* name;
    // Picks both sides of the clash: true sets a libkvazaar model against a GPL build, false a
    // libx265 model against an LGPL build.
    bool lgpl_needed;
    bool backup;
    QString action;
    QString informative;
};

class MismatchPrompt : public ::testing::TestWithParam<MismatchRow> {};

// Cancel has to end the program with status 0, with no window built and no switch requested.
TEST_P(MismatchPrompt, OffersTheActionForTheModeNeededAndCancelEndsTheProgram) {
    const MismatchRow& row = GetParam();
    WindowEnv env(presets_json({model("QVR-27inch-Portrait", row.lgpl_needed ? "libkvazaar" : "libx265")}),
                  row.lgpl_needed ? WindowEnv::Ffmpeg::Gpl : WindowEnv::Ffmpeg::Lgpl);
    // Replaces the build's ffmpeg before make_window, since the mismatch is detected in there.
    if (row.lgpl_needed) make_gpl_without_x265(env);
    if (row.backup) write_backup(env);
    // Would refuse a switch, but the list checked at the end shows that it is not even asked.
    SwitchRecorder switches(false);
    ModalAnswerer answers;
    answers.press("Cancel");
    auto w = env.make_window();
    EXPECT_EQ(w, nullptr);
    // An unset optional never equals 0, so this also proves that the exit was requested.
    EXPECT_EQ(env.exit_status, 0);
    // Stops the test here on a wrong count, because the next line indexes the list.
    ASSERT_EQ(answers.seen().size(), 1u);
    const BoxSeen& box = answers.seen()[0];
    EXPECT_EQ(box.title, "FFmpeg Mode Mismatch");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    // The loader's own message, naming the codec.
    EXPECT_TRUE(box.text.contains(row.lgpl_needed ? "libkvazaar" : "libx265")) << box.text.toStdString();
    EXPECT_EQ(box.informative, row.informative);
    // List equality checks the order as well: the action comes first, then Cancel.
    EXPECT_EQ(box.buttons, QStringList({row.action, "Cancel"}));
    EXPECT_TRUE(switches.calls.empty());
}

// The backup matters in one direction only. Both GPL rows expect the same button and text, while
// for LGPL it turns "Download" into "Restore".
INSTANTIATE_TEST_SUITE_P(
    Window, MismatchPrompt,
    ::testing::Values(
        MismatchRow{"GplNeeded", false, false, "Download GPL", "GPL FFmpeg will be downloaded and installed."},
        MismatchRow{"GplNeededWithBackup", false, true, "Download GPL", "GPL FFmpeg will be downloaded and installed."},
        MismatchRow{"LgplNeeded", true, false, "Download LGPL", "LGPL FFmpeg will be downloaded and installed."},
        MismatchRow{"LgplNeededWithBackup", true, true, "Restore LGPL", "LGPL backup is available and will be restored."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MismatchFix, EscEndsTheProgramAsCancelDoes) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait", "libx265")}), WindowEnv::Ffmpeg::Lgpl);
    ModalAnswerer answers;
    answers.escape();
    EXPECT_EQ(env.make_window(), nullptr);
    EXPECT_EQ(env.exit_status, 0);
    // A single box shows that Esc did not go on to a switch, whose failure would have opened a
    // second one.
    EXPECT_EQ(answers.seen().size(), 1u);
}

// A refusal ends the start before the presets are loaded again, hence this message and not the one
// about loading after the fix.
TEST(MismatchFix, ARejectedSwitchEndsWithTheFailedFixBox) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait", "libkvazaar")}));
    make_gpl_without_x265(env);
    write_backup(env);
    SwitchRecorder switches(false);
    ModalAnswerer answers;
    // Answers are used in order: the first requests the switch, the second closes the error box
    // that follows.
    answers.press("Restore LGPL").press("OK");
    EXPECT_EQ(env.make_window(), nullptr);
    EXPECT_EQ(env.exit_status, 0);
    EXPECT_EQ(switches.calls, (std::vector<SwitchCall>{{FFmpegMode::LGPL, true}}));
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_EQ(answers.seen()[1].title, "Error");
    EXPECT_EQ(answers.seen()[1].text, "Failed to fix FFmpeg mode.\n\nThe application will now exit.");
    EXPECT_EQ(answers.seen()[1].icon, QMessageBox::Critical);
}

TEST(MismatchFix, AnAcceptedSwitchLoadsThePresetsAgainAndTheWindowIsBuilt) {
    WindowEnv env(presets_json({model("QVR-16inch-Portrait", "libx265"), model("QVR-27inch-Portrait", "libx265")}),
                  WindowEnv::Ffmpeg::Lgpl);
    // The switch installs the GPL build.
    SwitchRecorder switches(true, [&] {
        // Overwrites the LGPL ffmpeg while make_window is still running, so the second load of the
        // presets finds libx265 and the mismatch is gone.
        qvr::test::FakeTool t;
        t.encoders = gpl_listing();
        env.ffmpeg().fake_ffmpeg(t);
    });
    ModalAnswerer answers;
    answers.press("Download GPL");
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(env.exit_status.has_value());
    // No backup was written, so the flag is false.
    EXPECT_EQ(switches.calls, (std::vector<SwitchCall>{{FFmpegMode::GPL, false}}));
    EXPECT_EQ(w->selected_model, "QVR-27inch-Portrait");
    EXPECT_EQ(w->sizes_for_dropdown.size(), 2u);
}

// The switch leaves its executables without execute bits: the fix makes them runnable
// before the presets are loaded again, so the window is built.
TEST(MismatchFix, TheFixMakesTheInstalledExecutablesRunnable) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait", "libx265")}), WindowEnv::Ffmpeg::Lgpl);
    // The permissions are cut after fake_ffmpeg has written the file; they replace the old ones,
    // which leaves the owner read and write only.
    SwitchRecorder switches(true, [&] {
        qvr::test::FakeTool t;
        t.encoders = gpl_listing();
        env.ffmpeg().fake_ffmpeg(t);
        // (ffprobe is a link to the system's; only the build's own ffmpeg is changed)
        fs::permissions(env.ffmpeg() / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    });
    ModalAnswerer answers;
    // OK is a spare answer. If the start failed, it would close the error box and let the test
    // report that box's text; the count below shows it was not needed.
    answers.press("Download GPL").press("OK");
    auto w = env.make_window();
    ASSERT_NE(w, nullptr) << (answers.seen().size() > 1 ? answers.seen()[1].text.toStdString() : "");
    EXPECT_EQ(answers.seen().size(), 1u);
    const fs::perms p = fs::status(env.ffmpeg() / "ffmpeg").permissions();
    EXPECT_NE(p & fs::perms::owner_exec, fs::perms::none);
}

TEST(MismatchFix, AFixThatLeavesAMismatchEndsWithTheLoadFailure) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait", "libx265")}), WindowEnv::Ffmpeg::Lgpl);
    // Accepts without installing anything, so the LGPL build is still there and the second load
    // meets the same mismatch. That ends the program instead of opening the mismatch box again.
    SwitchRecorder switches(true);
    ModalAnswerer answers;
    answers.press("Download GPL").press("OK");
    EXPECT_EQ(env.make_window(), nullptr);
    EXPECT_EQ(env.exit_status, 0);
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_EQ(answers.seen()[1].title, "Error");
    // Only the two ends of the text are compared, as the loader's message lies between them.
    EXPECT_TRUE(answers.seen()[1].text.startsWith("Failed to load configuration after fix:\n\nYour configuration"));
    EXPECT_TRUE(answers.seen()[1].text.endsWith("\n\nThe application will now exit."));
}

TEST(FfmpegNotFound, ThePromptOpensOnceTheEventLoopRunsAndOpensTheAdvancedSettings) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}), WindowEnv::Ffmpeg::None);
    // The critical line is written while the window is built, well before the box opens.
    testing::internal::CaptureStderr();
    auto w = env.make_window();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(w, nullptr);
    EXPECT_NE(err.find("CRITICAL ERROR: FFmpeg not found on Linux\n"), std::string::npos) << err;
    // Created only after make_window has returned, so a box opened during construction would have
    // had no answer queued.
    ModalAnswerer answers;
    answers.press("Open Advanced Settings");
    w->show();
    // Lets the event loop run; the prompt opens from there and not from the constructor.
    settle();
    ASSERT_EQ(answers.seen().size(), 1u);
    const BoxSeen& box = answers.seen()[0];
    EXPECT_EQ(box.title, "FFmpeg Not Found");
    EXPECT_EQ(box.text, "FFmpeg is required but not installed");
    EXPECT_TRUE(box.informative.startsWith("FFmpeg is required to process videos.\n\nTo download and install FFmpeg:\n"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList({"Open Advanced Settings", "Exit"}));
    EXPECT_EQ(box.default_button, "Open Advanced Settings");
    EXPECT_FALSE(env.exit_status.has_value());
    EXPECT_TRUE(w->adv_toggle_btn->isChecked());
    EXPECT_TRUE(w->adv_panel->isVisible());
    EXPECT_EQ(w->adv_toggle_btn->text(), QString::fromUtf8("▾ Advanced Options"));
}

TEST(FfmpegNotFound, ExitOrEscEndsTheProgram) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    ModalAnswerer answers;
    answers.press("Exit").escape();
    // The exit arrives as an exception, so the code after the prompt does not go on and the test
    // process survives to check the status.
    EXPECT_THROW(w->show_ffmpeg_missing_error(), qvr::program_exit::ProgramEnded);
    EXPECT_EQ(env.exit_status, 0);
    // Cleared so that the second check cannot pass on the status left by the first.
    env.exit_status.reset();
    EXPECT_THROW(w->show_ffmpeg_missing_error(), qvr::program_exit::ProgramEnded);
    EXPECT_EQ(env.exit_status, 0);
    EXPECT_FALSE(w->adv_panel->isVisible());
}

TEST(FfmpegButton, AnInstalledBuildSwitchesToTheOtherModeWithoutAPrompt) {
    for (auto [ffmpeg, target] : {std::pair{WindowEnv::Ffmpeg::Lgpl, FFmpegMode::GPL},
                                  std::pair{WindowEnv::Ffmpeg::Gpl, FFmpegMode::LGPL}}) {
        // The codec suits the installed build, so the window opens without a mismatch box and the
        // button is the only source of a switch.
        WindowEnv env(presets_json({model("QVR-27inch-Portrait", ffmpeg == WindowEnv::Ffmpeg::Lgpl ? "libkvazaar"
                                                                                                   : "libx265")}),
                      ffmpeg);
        write_backup(env);
        auto w = env.make_window();
        ASSERT_NE(w, nullptr);
        SwitchRecorder switches(false);
        ModalAnswerer answers;
        // Has to stay unused: one answer left over afterwards proves that no box opened.
        answers.press("Cancel");
        w->show_ffmpeg_download_dialog();
        EXPECT_EQ(answers.unanswered(), 1u) << "no prompt";
        // The flag is true for either target, GPL included, since it reports that the backup
        // exists.
        EXPECT_EQ(switches.calls, (std::vector<SwitchCall>{{target, true}}));
    }
}

TEST(FfmpegButton, WithoutFfmpegBothBuildsAreOfferedWithoutTheBackupFlag) {
    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    // Removed after the window is built, so the button has to look for FFmpeg again and cannot
    // rely on what was found at start.
    env.ffmpeg().remove("ffmpeg");
    write_backup(env);
    SwitchRecorder switches(true);
    ModalAnswerer answers;
    // One answer for each of the three calls below.
    answers.press("Standard (LGPL)").press("Enhanced (GPL)").press("Cancel");
    w->show_ffmpeg_download_dialog();
    w->show_ffmpeg_download_dialog();
    w->show_ffmpeg_download_dialog();
    ASSERT_EQ(answers.seen().size(), 3u);
    const BoxSeen& box = answers.seen()[0];
    EXPECT_EQ(box.title, "Download FFmpeg");
    EXPECT_EQ(box.text, "Select FFmpeg build:");
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    // Membership together with the count fixes the set of buttons but leaves their order open.
    EXPECT_TRUE(box.buttons.contains("Standard (LGPL)"));
    EXPECT_TRUE(box.buttons.contains("Enhanced (GPL)"));
    EXPECT_TRUE(box.buttons.contains("Cancel"));
    EXPECT_EQ(box.buttons.size(), 3);
    // Three prompts give two requests, as Cancel makes none. The flag stays false although a
    // backup is present.
    EXPECT_EQ(switches.calls, (std::vector<SwitchCall>{{FFmpegMode::LGPL, false}, {FFmpegMode::GPL, false}}));
}

TEST(FfmpegButton, AnAcceptedSwitchReloadsThePresetsButKeepsTheModelBox) {
    WindowEnv env(presets_json({model("QVR-16inch-Portrait", "libkvazaar"), model("QVR-27inch-Portrait", "libkvazaar")}),
                  WindowEnv::Ffmpeg::Lgpl);
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->selected_model_data["video_codec"], "libkvazaar");
    // Taken before the switch, to show that the reload leaves the selection where it was.
    const int index = w->size_dropdown->currentIndex();
    SwitchRecorder switches(true, [&] {
        qvr::test::FakeTool t;
        t.encoders = gpl_listing();
        env.ffmpeg().fake_ffmpeg(t);
    });
    w->show_ffmpeg_download_dialog();
    EXPECT_EQ(switches.calls, (std::vector<SwitchCall>{{FFmpegMode::GPL, false}}));
    // The preset was written with libkvazaar; loading it under the GPL build gives the record
    // libx265 instead.
    EXPECT_EQ(w->selected_model_data["video_codec"], "libx265") << "the reloaded record";
    EXPECT_EQ(w->size_dropdown->currentIndex(), index);
    EXPECT_EQ(w->config_codec_label->text(), "KVAZAAR") << "the display is not refreshed";
}

}  // namespace
