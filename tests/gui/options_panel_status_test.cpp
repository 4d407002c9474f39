// The OpenGL availability line (with a virtual display, and in a child run without any
// display) and the FFmpeg information tab against the system's GPL build, a fake LGPL
// build, no build, and a build that breaks between two refreshes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QFormLayout>
#include <QGroupBox>
#include <QtTest/QTest>

#include "gui/panel_harness.h"
#include "support/own_case.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/process.h"

namespace qvr {
namespace {

namespace fs = std::filesystem;
using test::FakeTool;
using test::FfmpegDir;
using test::PanelHarness;
using test::StdoutCapture;

// Checks two read-outs of the panel: whether OpenGL 4.3+ can be used, and what the FFmpeg tab says
// about the build it finds. The run without a display starts this binary's child case with a
// changed environment and reads marker lines from its output. The FFmpeg cases fill an FfmpegDir,
// build the panel inside it and compare label texts and style sheets. Detection errors end up in
// the labels and on stdout, so a StdoutCapture has to exist before the build or refresh whose
// message is checked.
const QString kDash = QString::fromUtf8("\u2014");

// ------------------------------------------------------------------ OpenGL status

TEST(OpenGlStatus, AvailableUnderTheVirtualDisplay) {
    // Without a display the label would show its other text, so this stops early and names the
    // real cause.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    PanelHarness h;
    EXPECT_EQ(h.panel->opengl_status_label->text(), QString::fromUtf8("\u2705 OpenGL 4.3+ Available"));
    EXPECT_EQ(h.panel->opengl_status_label->styleSheet(), "color: green;");
    // The line sits under the master switch in the "Enable Filters" group.
    auto* group = qobject_cast<QGroupBox*>(h.panel->opengl_status_label->parentWidget());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "Enable Filters");
    EXPECT_EQ(group->layout()->indexOf(h.panel->enable_filters_checkbox), 0);
    EXPECT_EQ(group->layout()->indexOf(h.panel->opengl_status_label), 1);
}

// Body of the child run: active only when the parent asks for it.
TEST(OpenGlStatusNoDisplayChild, Body) {
    // The case is registered like any other, so an ordinary run reaches it too and must skip it;
    // the parent sets the variable.
    if (!std::getenv("QVR_GUI_NO_DISPLAY_CHILD")) GTEST_SKIP() << "helper for OpenGlStatus.NotAvailableWithoutDisplay";
    PanelHarness h;
    // The parent searches for this marker with text and style joined by "|", so the format must
    // match on both sides.
    std::cout << "CHILD-STATUS: " << h.panel->opengl_status_label->text().toStdString() << "|"
              << h.panel->opengl_status_label->styleSheet().toStdString() << std::endl;
    // The filters stay usable: the master can be checked and the record says so.
    h.panel->enable_filters_checkbox->setChecked(true);
    // dump() writes the JSON boolean as "true" while the stream writes the C++ bool as 1, which
    // gives the "true|1" the parent looks for. The second value shows that the master switch also
    // enabled a sub-control.
    std::cout << "CHILD-ENABLED: " << h.settings.get_filter_settings()["enabled"].dump() << "|"
              << h.panel->zoom_level_spin->isEnabled() << std::endl;
}

TEST(OpenGlStatus, NotAvailableWithoutDisplay) {
    // Qt picks its platform plugin when the application object is created, so the display cannot
    // be taken away inside the running process. The offscreen platform lets the child create
    // widgets with no display server.
    const test::OwnCaseRun r = test::run_own_case("OpenGlStatusNoDisplayChild.Body",
                                                  {{"DISPLAY", std::nullopt},
                                                   {"WAYLAND_DISPLAY", std::nullopt},
                                                   {"QT_QPA_PLATFORM", std::string("offscreen")},
                                                   {"QVR_GUI_NO_DISPLAY_CHILD", std::string("1")}});
    const std::string& out = r.out;
    EXPECT_EQ(r.returncode, 0) << out;
    EXPECT_NE(out.find("CHILD-STATUS: \u26A0\uFE0F OpenGL 4.3+ Not Available|color: orange;"), std::string::npos)
        << out;
    EXPECT_NE(out.find("CHILD-ENABLED: true|1"), std::string::npos) << out;
    // Exit code 0 is not enough: a skipped case, or a filter that matches nothing, also exits with
    // 0 but reports 0 passed tests.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// ------------------------------------------------------------------ FFmpeg information

struct InfoLabels {
    // Holds copies of the texts, so a snapshot taken before a refresh keeps its old values.
    QString mode, mode_style, version, version_style, encoders, encoders_style, codec, codec_style;
};

InfoLabels labels(OptionsPanel& p) {
    // The values are matched to the members by position. All are QString, so a swapped pair would
    // still compile and only show up as wrong expectations.
    return {p.ffmpeg_mode_label->text(),           p.ffmpeg_mode_label->styleSheet(),
            p.ffmpeg_version_label->text(),        p.ffmpeg_version_label->styleSheet(),
            p.ffmpeg_encoders_label->text(),       p.ffmpeg_encoders_label->styleSheet(),
            p.ffmpeg_selected_codec_label->text(), p.ffmpeg_selected_codec_label->styleSheet()};
}

// A fake LGPL build: libkvazaar first, then a hardware HEVC encoder in upper case.
FakeTool lgpl_build() {
    FakeTool t;
    // The expected label "libkvazaar, HEVC_VIDEOTOOLBOX" follows the order of this listing. The
    // H.264 and MPEG-4 entries are there to be filtered out, and the upper-case name shows that
    // matching ignores case.
    t.encoders = test::encoders_listing({"libkvazaar", "HEVC_VIDEOTOOLBOX", "h264_videotoolbox", "mpeg4"}, {"aac"});
    // The libkvazaar flag is what appears in the version label as "8.0.1 (libkvazaar)"; the shared
    // flag leaves no trace there.
    t.version = test::version_output("8.0.1", "--prefix=/opt --enable-libkvazaar --enable-shared");
    return t;
}

TEST(FfmpegInfoTab, LayoutTextsAndButton) {
    PanelHarness h;
    OptionsPanel& p = *h.panel;
    auto* group = qobject_cast<QGroupBox*>(p.ffmpeg_mode_label->parentWidget());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->title(), "FFmpeg Installation");
    auto* form = qobject_cast<QFormLayout*>(group->layout());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->spacing(), 3);
    const char* captions[] = {"Mode:", "Version:", "HEVC Encoders:", "Selected Codec:"};
    QLabel* fields[] = {p.ffmpeg_mode_label, p.ffmpeg_version_label, p.ffmpeg_encoders_label,
                        p.ffmpeg_selected_codec_label};
    for (int i = 0; i < 4; ++i) {
        // Reading by row and role checks the position of each field as well as its caption.
        EXPECT_EQ(form->itemAt(i, QFormLayout::FieldRole)->widget(), fields[i]);
        EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)->widget())->text(), captions[i]);
    }
    EXPECT_TRUE(p.ffmpeg_encoders_label->wordWrap());
    EXPECT_EQ(p.ffmpeg_download_button->text(), "Switch FFmpeg Mode");
    EXPECT_EQ(p.ffmpeg_download_button->styleSheet(), "font-weight: bold;");
    EXPECT_EQ(p.ffmpeg_download_button->minimumHeight(), 20);
    EXPECT_EQ(p.ffmpeg_download_button->toolTip(),
              "Open FFmpeg downloader to install or switch between LGPL and GPL modes");
    QLayout* page = group->parentWidget()->layout();
    EXPECT_EQ(page->spacing(), 5);
    EXPECT_EQ(page->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(page->count(), 2);
    // A stretch or spacer would count as an item too, so 1 means the button has the row to itself.
    EXPECT_EQ(page->itemAt(1)->layout()->count(), 1);
    EXPECT_EQ(page->itemAt(1)->layout()->itemAt(0)->widget(), p.ffmpeg_download_button);

    // Tab 6 is the FFmpeg page; the button has to be on the current page to receive the click.
    ASSERT_TRUE(h.show(6));
    QTest::mouseClick(p.ffmpeg_download_button, Qt::LeftButton);
    EXPECT_EQ(h.log.calls, (std::vector<std::string>{"download"}));
}

TEST(FfmpegInfoTab, ButtonWithoutCallbackDoesNothing) {
    // The callbacks are left unset, so the click must pass without an effect and without a
    // failure.
    PanelHarness h(false);
    ASSERT_TRUE(h.show(6));
    QTest::mouseClick(h.panel->ffmpeg_download_button, Qt::LeftButton);
    EXPECT_TRUE(h.log.calls.empty());
}

TEST(FfmpegInfoTab, SystemGplBuild) {
    FfmpegDir dir;
    dir.link_real();
    PanelHarness h(true, &dir);
    const InfoLabels l = labels(*h.panel);
    EXPECT_EQ(l.mode, "GPL (General Public License)");
    EXPECT_EQ(l.mode_style, "font-weight: bold; color: blue;");
    // Debian's build: its version with the configuration summary in parentheses.
    test::FfmpegDirScope scope(dir.path());
    // The expected version is asked from the installed build at run time, so the test is not tied
    // to one release.
    const auto info = ffmpegUtils::get_ffmpeg_version_info();
    // These two guards keep the comparison below meaningful: without them two "Unknown" results
    // could agree, or an empty configuration would call for a label without parentheses.
    ASSERT_NE(info.version, "Unknown");
    ASSERT_NE(info.configuration.find("GPL"), std::string::npos);
    EXPECT_EQ(l.version.toStdString(), info.version + " (" + info.configuration + ")");
    EXPECT_TRUE(l.version_style.isEmpty());
    // Splitting first makes contains() compare whole encoder names instead of searching for
    // substrings.
    const QStringList names = l.encoders.split(", ");
    EXPECT_TRUE(names.contains("libx265"));
    EXPECT_TRUE(names.contains("hevc_nvenc"));
    EXPECT_FALSE(names.contains("libx264"));
    EXPECT_FALSE(names.contains("h264_nvenc"));
    EXPECT_EQ(l.encoders_style, "color: green;");
    EXPECT_EQ(l.codec, "libx265");
    EXPECT_EQ(l.codec_style, "font-weight: bold; color: green;");
    EXPECT_TRUE(h.log.calls.empty());
}

TEST(FfmpegInfoTab, FakeLgplBuildAndRefreshAfterItBreaks) {
    FfmpegDir dir;
    dir.fake_ffmpeg(lgpl_build());
    PanelHarness h(true, &dir);
    InfoLabels l = labels(*h.panel);
    EXPECT_EQ(l.mode, "LGPL (Lesser GPL)");
    EXPECT_EQ(l.mode_style, "font-weight: bold; color: green;");
    EXPECT_EQ(l.version, "8.0.1 (libkvazaar)");
    EXPECT_EQ(l.encoders, "libkvazaar, HEVC_VIDEOTOOLBOX");
    EXPECT_EQ(l.encoders_style, "color: green;");
    EXPECT_EQ(l.codec, "libkvazaar");
    EXPECT_EQ(l.codec_style, "font-weight: bold; color: green;");

    // The build loses its HEVC encoder: the refresh fails at the encoder choice. The
    // labels it reached show what it found, the codec label no longer names the old
    // encoder.
    FakeTool broken;
    broken.encoders = test::encoders_listing({"mpeg4", "h264_videotoolbox"}, {"aac"});
    broken.version = test::version_output("8.0.2", "--enable-shared");
    // The harness's scope still points at this directory, so replacing the tool here is enough for
    // the existing panel to meet the new build.
    dir.fake_ffmpeg(broken);
    // Started after the panel was built, so it holds the output of the refresh alone.
    StdoutCapture cap;
    h.panel->update_ffmpeg_info();
    l = labels(*h.panel);
    // The mode had been recognised as LGPL, as the printed message says, but the later failure
    // replaces that text with the error.
    EXPECT_EQ(l.mode, "Error detecting FFmpeg");
    EXPECT_EQ(l.mode_style, "color: red;");
    // The version is filled in before the failing step, so it already shows the new build. With
    // only the shared flag in the configuration, the summary reads "Standard".
    EXPECT_EQ(l.version, "8.0.2 (Standard)");
    EXPECT_TRUE(l.version_style.isEmpty());
    EXPECT_EQ(l.encoders, "None detected (FFmpeg may not be installed)");
    EXPECT_EQ(l.encoders_style, "color: orange;");
    // The dash replaces "libkvazaar" from the first build; the style is the same with or without a
    // codec, so only the text tells them apart.
    EXPECT_EQ(l.codec, kDash);
    EXPECT_EQ(l.codec_style, "font-weight: bold; color: green;");
    bool printed = false;
    for (const auto& line : cap.lines()) {
        // rfind with position 0 is a prefix test; the list of available encoders that follows the
        // prefix is left unchecked.
        printed = printed ||
                  line.rfind("[AdvancedSettings] Error populating FFmpeg info: CRITICAL: LGPL FFmpeg mode detected but "
                             "libkvazaar encoder is MISSING. Available encoders: ",
                             0) == 0;
    }
    EXPECT_TRUE(printed) << cap.text();

    // Mended again: a refresh shows the build once more.
    dir.fake_ffmpeg(lgpl_build());
    // Goes through the settings object instead of the panel method used above, so both ways of
    // refreshing are shown to reach the same labels.
    advanced_settings::update_ffmpeg_info(h.settings);
    EXPECT_EQ(labels(*h.panel).codec, "libkvazaar");
    EXPECT_EQ(labels(*h.panel).mode, "LGPL (Lesser GPL)");
    EXPECT_TRUE(h.log.calls.empty());
}

// Each name fragment of an HEVC encoder puts the encoder in the list on its own; other
// encoders stay out.
TEST(FfmpegInfoTab, EveryHevcNameFragmentListsTheEncoder) {
    FfmpegDir dir;
    FakeTool t = lgpl_build();
    // Each custom name carries a single fragment: "h265_custom" contains neither "hevc" nor
    // "x265", so a dropped fragment would lose exactly one entry. libkvazaar stays in the listing
    // because the LGPL codec choice needs it.
    t.encoders = test::encoders_listing({"libkvazaar", "hevc_custom", "h265_custom", "x265_custom", "h264_custom", "mpeg4"},
                                        {"aac"});
    dir.fake_ffmpeg(t);
    PanelHarness h(true, &dir);
    EXPECT_EQ(h.panel->ffmpeg_encoders_label->text(), "libkvazaar, hevc_custom, h265_custom, x265_custom");
}

TEST(FfmpegInfoTab, NoFfmpegInstalled) {
    FfmpegDir empty;
    // Declared before the harness because the tab is filled during construction; the other way
    // round, the message would be missed.
    StdoutCapture cap;
    PanelHarness h(true, &empty);
    const InfoLabels l = labels(*h.panel);
    EXPECT_EQ(l.mode, "Error detecting FFmpeg");
    EXPECT_EQ(l.mode_style, "color: red;");
    // With no version to read there is no summary either, so no parentheses follow.
    EXPECT_EQ(l.version, "Unknown");
    EXPECT_EQ(l.encoders, "None detected (FFmpeg may not be installed)");
    EXPECT_EQ(l.encoders_style, "color: orange;");
    EXPECT_EQ(l.codec, kDash);
    EXPECT_EQ(l.codec_style, "font-weight: bold; color: green;");
    // This message differs from the one for a missing libkvazaar: here no video encoder was found
    // at all, while there a listing was read but lacked the needed one.
    EXPECT_TRUE(test::contains_line(cap.lines(),
                                    "[AdvancedSettings] Error populating FFmpeg info: CRITICAL: No video encoders "
                                    "detected in FFmpeg. FFmpeg installation is broken. Please run --download-ffmpeg "
                                    "to reinstall."))
        << cap.text();
    EXPECT_TRUE(h.log.calls.empty());
}

// An installed ffmpeg that cannot be asked for its encoders (not executable; exits 127
// as one whose libraries are missing does) is named with the cause, not as one that may
// not be installed.
TEST(FfmpegInfoTab, AnFfmpegThatCannotBeAskedNamesTheCause) {
    const std::string loader_line = "error while loading shared libraries: libavdevice.so.59";
    struct Row {
        const char* name;
        bool executable;
        std::string cause;
    };
    const Row rows[] = {{"not executable", false, "Permission denied"},
                        {"exits 127", true, "exit status 127: " + loader_line}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh directory, so the permissions changed in one cannot affect the
        // other.
        FfmpegDir dir;
        // Both rows write the same script. The first never gets to run it, so its cause is the
        // system's refusal; the second reports the exit status joined with the line from stderr.
        const fs::path exe = dir.write_script("ffmpeg", "echo '" + loader_line + "' >&2\nexit 127\n");
        // fs::permissions replaces the whole mode by default, so no execute bit is left for
        // anyone.
        if (!r.executable) fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
        StdoutCapture cap;
        PanelHarness h(true, &dir);
        const InfoLabels l = labels(*h.panel);
        // The same cause must appear in the label, inside the parentheses, and at the end of the
        // printed line, so it is put together once, with the full path of the tool.
        const std::string cause = "could not list the encoders of " + exe.string() + ": " + r.cause;
        EXPECT_EQ(l.encoders.toStdString(), "None detected (" + cause + ")");
        EXPECT_EQ(l.encoders_style, "color: orange;");
        EXPECT_EQ(l.mode, "Error detecting FFmpeg");
        EXPECT_TRUE(test::contains_line(cap.lines(), "[AdvancedSettings] Error populating FFmpeg info: "
                                                     "[codec-detect] Critical error detecting encoder: " + cause))
            << cap.text();
    }
}

TEST(FfmpegInfoTab, VersionWithoutConfigurationHasNoParentheses) {
    FfmpegDir dir;
    FakeTool t = lgpl_build();
    // Only the banner line is given. A missing configuration line leaves the summary empty, unlike
    // one without a notable library, which yields "Standard".
    t.version = "ffmpeg version 8.0.1 Copyright (c) 2000-2025 the FFmpeg developers\n";
    dir.fake_ffmpeg(t);
    PanelHarness h(true, &dir);
    EXPECT_EQ(h.panel->ffmpeg_version_label->text(), "8.0.1");
    // The missing summary does not stop the later steps: the codec is still chosen.
    EXPECT_EQ(h.panel->ffmpeg_selected_codec_label->text(), "libkvazaar");
}

TEST(FfmpegInfoTab, UnreadableModeShowsUnknown) {
    // The listing exits with status 1: mode detection cannot tell the build, the HEVC
    // choice still takes libkvazaar from the listing.
    FfmpegDir dir;
    FakeTool t = lgpl_build();
    // The listing is still printed in full; only the exit status speaks against it.
    t.exit_code = 1;
    dir.fake_ffmpeg(t);
    PanelHarness h(true, &dir);
    // An undecided mode is not treated as a failure: the label turns orange instead of red, and
    // the remaining labels are filled as usual.
    EXPECT_EQ(h.panel->ffmpeg_mode_label->text(), "Not Installed / Unknown");
    EXPECT_EQ(h.panel->ffmpeg_mode_label->styleSheet(), "font-weight: bold; color: orange;");
    EXPECT_EQ(h.panel->ffmpeg_encoders_label->text(), "libkvazaar, HEVC_VIDEOTOOLBOX");
    EXPECT_EQ(h.panel->ffmpeg_selected_codec_label->text(), "libkvazaar");
}

TEST(FfmpegInfoTab, RefreshBeforeThePanelExistsRunsNothing) {
    FfmpegDir dir;
    // A working tool is put in place so that a run would succeed and be recorded; the empty call
    // list then proves that none was started.
    dir.fake_ffmpeg(lgpl_build());
    test::FfmpegDirScope scope(dir.path());
    // This settings object never had a panel built for it, so there are no labels to fill.
    AdvancedSettings settings;
    advanced_settings::update_ffmpeg_info(settings);
    EXPECT_TRUE(dir.calls().empty());
}

}  // namespace
}  // namespace qvr
