// The option and filter widgets: their start from the defaults with every range, step,
// text and tool tip, user edits that reach the change callback and the settings model,
// and the master filter switch.
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractSpinBox>
#include <QFormLayout>
#include <QLayout>

#include "gui/panel_harness.h"

namespace qvr {
namespace {

using json = nlohmann::ordered_json;
using test::click_box;
using test::PanelHarness;

// DEFAULTS as the widgets hold them: the double spin boxes keep two decimals.
json expected_fresh_settings() {
    // This is a copy, so the replacements below leave DEFAULTS alone. They are the zoom values
    // after rounding, such as 0.925 held as 0.93.
    json s = AdvancedSettings::DEFAULTS();
    s["filters"]["zoom"]["zoom_level"] = 0.93;
    s["filters"]["zoom"]["edge_blend"] = 0.03;
    s["filters"]["zoom"]["edge_blend_bottom"] = 0.01;
    s["filters"]["zoom"]["edge_crop"] = 0.01;
    return s;
}

// Finds the caption beside a field through the form layout of its parent, so tests check the text
// the user sees on that row. The field has to sit directly in that form. Cases without a caption
// come back as marker texts in angle brackets, which the tables below use as expected values.
QString row_caption(QWidget* field) {
    auto* form = qobject_cast<QFormLayout*>(field->parentWidget()->layout());
    if (!form) return "<no form>";
    int row = -1;
    QFormLayout::ItemRole role;
    form->getWidgetPosition(field, &row, &role);
    // A spanning widget fills the whole row, so there is no separate label to look up.
    if (role == QFormLayout::SpanningRole) return "<spanning>";
    QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
    // The label cell can be empty or hold something other than a QLabel; both end as "<no label>".
    auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return label ? label->text() : "<no label>";
}

// A new panel is filled from DEFAULTS, and from then on the settings are read from the widgets, so
// the record shows the rounded values.
TEST(OptionsPanelDefaults, FreshPanelReportsTheDefaultsAtTwoDecimals) {
    PanelHarness h;
    EXPECT_EQ(h.settings.get_current_settings(), expected_fresh_settings());
    EXPECT_EQ(h.settings.get_filter_settings(), expected_fresh_settings()["filters"]);
    // DEFAULTS itself is untouched.
    EXPECT_EQ(AdvancedSettings::DEFAULTS()["filters"]["zoom"]["zoom_level"], 0.925);
    // The JSON library treats 16 and 16.0 as equal, so the comparisons above cannot tell an
    // integer from a real number. These checks pin the kinds.
    EXPECT_TRUE(h.settings.get_current_settings()["filters"]["gradient_bg"]["sample_size"].is_number_integer());
    EXPECT_TRUE(h.settings.get_current_settings()["audio_samplerate"].is_number_integer());
    EXPECT_TRUE(h.settings.get_current_settings()["crf_value"].is_number_float());
}

// With no panel there is no widget to round the values, so zoom_level reads 0.925 and not 0.93.
TEST(OptionsPanelDefaults, WithoutPanelTheModelGivesTheExactDefaults) {
    AdvancedSettings s;
    EXPECT_EQ(s.get_current_settings(), AdvancedSettings::DEFAULTS());
    json f = s.get_filter_settings();
    EXPECT_EQ(f["zoom"]["zoom_level"], 0.925);
    // Changing the returned record must not reach the model, which the second read confirms.
    f["zoom"]["zoom_level"] = 3.0;
    EXPECT_EQ(s.get_filter_settings()["zoom"]["zoom_level"], 0.925);
}

// One table covers integer and double boxes. The limits, step and value are stored as doubles,
// which hold the integers used here, up to 384000, exactly.
TEST(OptionsPanelDefaults, SpinBoxesRangesStepsDecimalsAndTips) {
    PanelHarness h;
    OptionsPanel& p = *h.panel;
    struct Row {
        // The common base class lets both kinds of box share a row; the loop casts to the real
        // kind.
        QAbstractSpinBox* box;
        const char* caption;
        double min, max, step;
        int decimals;  // -1: integer box
        double value;
        const char* tip;
    } rows[] = {
        {p.adv_crf, "CRF Value:", 0.0, 51.0, 0.5, 2, 18.0,
         "Lower = higher quality, larger file. 18 is visually lossless for most content."},
        {p.adv_audio_samplerate, "Audio Sample Rate:", 8000, 384000, 1000, -1, 48000,
         "Audio sample rate in Hz. 48000 is standard."},
        {p.sample_size_spin, "Sample Size:", 4, 32, 1, -1, 16, "Grid size for corner color sampling (4-32)"},
        {p.sample_region_spin, "Sample Region:", 0.0, 1.0, 0.01, 2, 0.15,
         "Corner region size as fraction of frame (0.0-1.0)"},
        {p.corner_offset_spin, "Corner Offset:", 0.0, 0.5, 0.01, 2, 0.02, "Inset from corner edge (0.0-0.5)"},
        {p.smoothing_factor_spin, "Smoothing:", 0.0, 1.0, 0.1, 2, 0.5, "Temporal smoothing factor (0.0=none, 1.0=max)"},
        {p.zoom_level_spin, "Zoom Level:", 0.0, 2.0, 0.01, 2, 0.93,
         "Zoom level (1.0=normal, <1.0=zoom out, >1.0=zoom in)"},
        {p.edge_blend_spin, "Edge Blend:", 0.0, 0.5, 0.005, 2, 0.03, "Soft blend for sides/top edges (0.0-0.5)"},
        {p.edge_blend_bottom_spin, "Edge Blend Bottom:", 0.0, 0.5, 0.005, 2, 0.01,
         "Soft blend for bottom edge (0.0-0.5)"},
        {p.edge_crop_spin, "Edge Crop:", 0.0, 0.1, 0.001, 2, 0.01, "Crop edges before zoom (0.0-0.1)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.caption);
        EXPECT_EQ(row_caption(r.box), r.caption);
        EXPECT_EQ(r.box->toolTip(), r.tip);
        // Without wrapping, a step past a limit stays at that limit.
        // CrfAndSampleRateStopAtTheirLimits depends on this.
        EXPECT_FALSE(r.box->wrapping());
        if (auto* d = qobject_cast<QDoubleSpinBox*>(r.box)) {
            // Checks the table against the widget: a row marked -1 fails here if its box turns out
            // to be a double box.
            EXPECT_EQ(r.decimals, 2);
            EXPECT_EQ(d->decimals(), 2);
            EXPECT_DOUBLE_EQ(d->minimum(), r.min);
            EXPECT_DOUBLE_EQ(d->maximum(), r.max);
            EXPECT_DOUBLE_EQ(d->singleStep(), r.step);
            // The value is compared exactly, unlike the limits and the step, because this very
            // number goes into the settings record.
            EXPECT_EQ(d->value(), r.value);
            EXPECT_TRUE(d->prefix().isEmpty() && d->suffix().isEmpty());
        } else {
            auto* i = qobject_cast<QSpinBox*>(r.box);
            // A box that is neither kind ends the test here, before the pointer is used.
            ASSERT_NE(i, nullptr);
            EXPECT_EQ(r.decimals, -1);
            EXPECT_EQ(i->minimum(), r.min);
            EXPECT_EQ(i->maximum(), r.max);
            EXPECT_EQ(i->singleStep(), r.step);
            EXPECT_EQ(i->value(), r.value);
            EXPECT_TRUE(i->prefix().isEmpty() && i->suffix().isEmpty());
        }
    }
    // The text always has two decimals, with the separator of the user's locale.
    EXPECT_EQ(p.adv_crf->text(), QLocale().toString(18.0, 'f', 2));
}

// Covers the widgets that are not spin boxes: captions, hints, tool tips and start state. An empty
// tip in a table means that the widget must have no tool tip.
TEST(OptionsPanelDefaults, TextFieldsCombosAndCheckBoxes) {
    PanelHarness h;
    OptionsPanel& p = *h.panel;
    struct Edit {
        QLineEdit* edit;
        const char* caption;
        const char* placeholder;
        const char* tip;
    } edits[] = {
        {p.adv_vtag, "Video Tag:", "e.g., hvc1, avc1 (blank = auto)", "FourCC video tag. Use hvc1 for H.265 or avc1 for H.264."},
        {p.adv_encoder_override, "Encoder Override:", "e.g., h264_nvenc, libx265 (blank = auto)",
         "Force specific encoder. Leave blank for automatic selection."},
        {p.adv_video_filter, "Video Filter:", "e.g., \"scale=iw:ih,fps=30\"",
         "FFmpeg video filter graph. See FFmpeg documentation."},
        {p.adv_audio_filter, "Audio Filter:", "e.g., \"aresample=48000\"",
         "FFmpeg audio filter graph. See FFmpeg documentation."},
        {p.adv_global_args, "Extra Global Args:", "Default: \"-nostats -loglevel error\"",
         "Extra global FFmpeg arguments (before inputs)."},
        {p.adv_output_args, "Extra Output Args:", "Extra output arguments", "Extra FFmpeg arguments (before output file)."},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.caption);
        EXPECT_EQ(row_caption(e.edit), e.caption);
        EXPECT_EQ(e.edit->placeholderText(), e.placeholder);
        EXPECT_EQ(e.edit->toolTip(), e.tip);
        // Text fields start empty, and the default is shown as a placeholder at most. The
        // placeholder is a hint and does not appear in the settings record.
        EXPECT_TRUE(e.edit->text().isEmpty());
    }

    QStringList presets;
    for (int i = 0; i < p.adv_preset->count(); ++i) presets << p.adv_preset->itemText(i);
    // Order matters as well as content, because the index checked next and the step to the next
    // entry in edit_cases() rely on it.
    EXPECT_EQ(presets, QStringList({"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower",
                                    "veryslow"}));
    // Index 6 is "slow", counting from "ultrafast" at 0.
    EXPECT_EQ(p.adv_preset->currentIndex(), 6);
    EXPECT_EQ(row_caption(p.adv_preset), "Preset:");
    EXPECT_EQ(p.adv_preset->toolTip(), "Encoding speed preset. Slower = better compression.");
    QStringList formats;
    for (int i = 0; i < p.adv_output_pix_fmt->count(); ++i) formats << p.adv_output_pix_fmt->itemText(i);
    EXPECT_EQ(formats, QStringList({"yuv420p", "yuv422p", "yuv444p", "yuv420p10le", "yuv444p10le"}));
    // Index 0 is "yuv420p".
    EXPECT_EQ(p.adv_output_pix_fmt->currentIndex(), 0);
    EXPECT_EQ(row_caption(p.adv_output_pix_fmt), "Pixel Format:");
    EXPECT_EQ(p.adv_output_pix_fmt->toolTip(), "Pixel format for output video. yuv420p is most compatible.");
    // Because the user cannot type into these boxes, the settings can only hold a listed name.
    EXPECT_FALSE(p.adv_preset->isEditable() || p.adv_output_pix_fmt->isEditable());

    struct Box {
        QCheckBox* box;
        const char* text;
        // Takes the marker texts of row_caption() too. An empty string selects the separate check
        // for a row without a label.
        const char* caption;
        bool checked;
        const char* tip;
    } boxes[] = {
        {p.adv_use_crf, "Use CRF (Constant Quality)", "<spanning>", true, ""},
        {p.adv_hwaccel, "Hardware Acceleration (Nvidia hardware only)", "<spanning>", false,
         "Use GPU encoding if available (much faster)."},
        {p.adv_include_audio, "Include Source Audio", "<spanning>", true, "Include audio from source in output."},
        {p.enable_filters_checkbox, "Enable OpenGL Filter Processing", "<no form>", false, ""},
        {p.gradient_enabled_checkbox, "Enable", "Enabled:", true, ""},
        {p.cache_gradient_checkbox, "Cache gradient colors for entire video", "", false,
         "Use first frame colors for entire video (faster)"},
        {p.zoom_enabled_checkbox, "Enable", "Enabled:", true, ""},
    };
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(b.box->text(), b.text);
        EXPECT_EQ(b.box->isChecked(), b.checked);
        EXPECT_EQ(b.box->toolTip(), b.tip);
        // Two states only, so a check box always maps to true or false in the record.
        EXPECT_FALSE(b.box->isTristate());
        if (std::string(b.caption).empty()) {
            // The cache row has no caption: no label, the box in the field column.
            int row = -1;
            QFormLayout::ItemRole role;
            auto* form = qobject_cast<QFormLayout*>(b.box->parentWidget()->layout());
            form->getWidgetPosition(b.box, &row, &role);
            EXPECT_EQ(role, QFormLayout::FieldRole);
            EXPECT_EQ(row_caption(b.box), "<no label>");
        } else {
            EXPECT_EQ(row_caption(b.box), b.caption);
        }
    }
    // The loop passes silently when no label matches, so this flag is what makes a missing warning
    // fail the test.
    bool found_warning = false;
    // The label is found by its text among all labels of the panel.
    for (QLabel* l : p.findChildren<QLabel*>()) {
        if (l->text() == QString::fromUtf8("\u26A0\uFE0F For advanced users only")) {
            found_warning = true;
            EXPECT_EQ(l->styleSheet(), "color: orange; font-weight: bold;");
            EXPECT_EQ(row_caption(l), "<spanning>");
            // The label's parent must also contain the extra arguments field, which ties the
            // warning to that group and not to some other part of the panel.
            EXPECT_TRUE(l->parentWidget()->isAncestorOf(p.adv_global_args));
        }
    }
    EXPECT_TRUE(found_warning);
}

// One user edit of one widget: what to do, and where the settings record shows it.
struct EditCase {
    const char* name;
    bool needs_filters_on;  // the filter sub-controls are disabled until the master is on
    // Runs on a freshly built panel, so an edit can count on the start values.
    std::function<void(OptionsPanel&)> edit;
    const char* pointer;  // JSON pointer into get_current_settings()
    // Kept as JSON so that one table can hold truths, numbers and text.
    json expected;
    int calls;  // on-change calls made by the edit
};

// Sends a real key press instead of calling setValue(), so the edit takes the user's path. One
// press adds one single step, for example 18.0 to 18.5 for CRF or 48000 to 49000 for the sample
// rate.
void step_up(QAbstractSpinBox* box) {
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Up);
}

// Ctrl+A selects the old text, so the first typed character replaces it. The box reads its text
// after each key, which is why one call can report several changes.
void retype(QWidget* w, const QString& text) {
    w->setFocus();
    QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(w, text);
}

// Down on a closed combo box selects the next entry and reports it once: "slow" becomes "slower",
// and "yuv420p" becomes "yuv422p".
void choose_next(QComboBox* c) {
    c->setFocus();
    QTest::keyClick(c, Qt::Key_Down);
}

// One case for each option or filter widget, with a second, typed one for CRF and the sample rate.
// A text field reports each character, so the call count is the length of the text: " hvc1 " gives
// 6 and "libx265" gives 7. Steps, clicks and combo choices give 1. A new widget in the panel needs
// a row here to be covered.
std::vector<EditCase> edit_cases() {
    return {
        {"use_crf", false, [](OptionsPanel& p) { click_box(p.adv_use_crf); }, "/use_crf", false, 1},
        {"crf step", false, [](OptionsPanel& p) { step_up(p.adv_crf); }, "/crf_value", 18.5, 1},
        // "1", "18", "18.", "18.2", "18.25": the value changes at "1", "18", "18.2" and "18.25"
        {"crf typed", false, [](OptionsPanel& p) { retype(p.adv_crf, "18.25"); }, "/crf_value", 18.25, 4},
        {"preset", false, [](OptionsPanel& p) { choose_next(p.adv_preset); }, "/preset", "slower", 1},
        {"pix_fmt", false, [](OptionsPanel& p) { choose_next(p.adv_output_pix_fmt); }, "/output_pix_fmt", "yuv422p", 1},
        {"hwaccel", false, [](OptionsPanel& p) { click_box(p.adv_hwaccel); }, "/hwaccel_enabled", true, 1},
        {"include_audio", false, [](OptionsPanel& p) { click_box(p.adv_include_audio); }, "/include_audio", false, 1},
        {"samplerate step", false, [](OptionsPanel& p) { step_up(p.adv_audio_samplerate); }, "/audio_samplerate", 49000, 1},
        // "4", "44", "441" are below the range (no value), then "4410" too; "44100" is taken.
        {"samplerate typed", false, [](OptionsPanel& p) { retype(p.adv_audio_samplerate, "44100"); },
         "/audio_samplerate", 44100, 1},
        {"vtag", false, [](OptionsPanel& p) { QTest::keyClicks(p.adv_vtag, " hvc1 "); }, "/video_tag", " hvc1 ", 6},
        {"encoder_override", false, [](OptionsPanel& p) { QTest::keyClicks(p.adv_encoder_override, "libx265"); },
         "/encoder_override", "libx265", 7},
        {"video_filter", false, [](OptionsPanel& p) { QTest::keyClicks(p.adv_video_filter, "hflip"); },
         "/video_filter", "hflip", 5},
        {"audio_filter", false, [](OptionsPanel& p) { QTest::keyClicks(p.adv_audio_filter, "anull"); },
         "/audio_filter", "anull", 5},
        {"global_args", false, [](OptionsPanel& p) { QTest::keyClicks(p.adv_global_args, "-v 0"); },
         "/global_args", "-v 0", 4},
        {"output_args", false, [](OptionsPanel& p) { QTest::keyClicks(p.adv_output_args, "-an"); },
         "/output_args", "-an", 3},
        {"filters master", false, [](OptionsPanel& p) { click_box(p.enable_filters_checkbox); }, "/filters/enabled",
         true, 1},
        {"gradient enabled", true, [](OptionsPanel& p) { click_box(p.gradient_enabled_checkbox); },
         "/filters/gradient_bg/enabled", false, 1},
        {"sample_size", true, [](OptionsPanel& p) { step_up(p.sample_size_spin); }, "/filters/gradient_bg/sample_size",
         17, 1},
        {"sample_region", true, [](OptionsPanel& p) { step_up(p.sample_region_spin); },
         "/filters/gradient_bg/sample_region", 0.16, 1},
        {"corner_offset", true, [](OptionsPanel& p) { step_up(p.corner_offset_spin); },
         "/filters/gradient_bg/corner_offset", 0.03, 1},
        {"smoothing", true, [](OptionsPanel& p) { step_up(p.smoothing_factor_spin); },
         "/filters/gradient_bg/smoothing_factor", 0.6, 1},
        {"cache_gradient", true, [](OptionsPanel& p) { click_box(p.cache_gradient_checkbox); },
         "/filters/gradient_bg/cache_gradient", true, 1},
        {"zoom enabled", true, [](OptionsPanel& p) { click_box(p.zoom_enabled_checkbox); }, "/filters/zoom/enabled",
         false, 1},
        // A step adds to the held value without rounding it again (the toolkit's way).
        {"zoom_level", true, [](OptionsPanel& p) { step_up(p.zoom_level_spin); }, "/filters/zoom/zoom_level",
         0.93 + 0.01, 1},
        // "0", "0.", "0.1", "0.12": the value changes at "0", "0.1" and "0.12"
        {"edge_blend typed", true, [](OptionsPanel& p) { retype(p.edge_blend_spin, "0.12"); },
         "/filters/zoom/edge_blend", 0.12, 3},
        {"edge_blend_bottom typed", true, [](OptionsPanel& p) { retype(p.edge_blend_bottom_spin, "0.2"); },
         "/filters/zoom/edge_blend_bottom", 0.2, 2},
        {"edge_crop typed", true, [](OptionsPanel& p) { retype(p.edge_crop_spin, "0.05"); }, "/filters/zoom/edge_crop",
         0.05, 2},
    };
}

// Runs each case on its own panel and compares the whole settings record, so an edit that also
// moves another option fails.
TEST(OptionsPanelEdits, EachEditCallsOnChangeAndReadsBack) {
    for (const EditCase& c : edit_cases()) {
        SCOPED_TRACE(c.name);
        PanelHarness h;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the pointer begins with "/filters". Those cases open tab 4, the others tab 1.
        const int tab = std::string(c.pointer).rfind("/filters", 0) == 0 ? 4 : 1;
        ASSERT_TRUE(h.show(tab));
        if (c.needs_filters_on) {
            // The sub-controls take no user input while the master is off. Switching it on is
            // itself a change, so the log is cleared before the edit is counted.
            h.panel->enable_filters_checkbox->setChecked(true);
            h.log.calls.clear();
        }
        json expected = expected_fresh_settings();
        if (c.needs_filters_on) expected["filters"]["enabled"] = true;
        // Replaces the one value at the pointer; the rest of the record stays as a fresh panel
        // reports it.
        expected[json::json_pointer(c.pointer)] = c.expected;

        c.edit(*h.panel);

        // Counts calls, not just their presence, so a widget connected twice or a signal sent
        // twice shows up.
        EXPECT_EQ(h.log.count("change"), c.calls);
        EXPECT_EQ(h.log.calls.size(), static_cast<size_t>(c.calls));  // nothing but on-change
        EXPECT_EQ(h.settings.get_current_settings(), expected);
    }
}

// The harness gets no callbacks here. Edits still have to reach the record, and the master still
// has to switch the sub-controls, so neither may depend on a callback being set.
TEST(OptionsPanelEdits, WithoutCallbacksEditsStillReadBack) {
    PanelHarness h(false);
    ASSERT_TRUE(h.show(2));
    QTest::keyClicks(h.panel->adv_vtag, "avc1");
    ASSERT_TRUE(h.show(4));
    click_box(h.panel->enable_filters_checkbox);
    EXPECT_TRUE(h.panel->zoom_level_spin->isEnabled());
    step_up(h.panel->zoom_level_spin);
    // Switches the master off again, so the expected record keeps "enabled" false and differs only
    // in the tag and the zoom level.
    click_box(h.panel->enable_filters_checkbox);
    EXPECT_FALSE(h.panel->zoom_level_spin->isEnabled());
    EXPECT_TRUE(h.log.calls.empty());
    json expected = expected_fresh_settings();
    expected["video_tag"] = "avc1";
    // Written as a sum because the box adds its step to the held value, and the result need not be
    // the same double as 0.94.
    expected["filters"]["zoom"]["zoom_level"] = 0.93 + 0.01;  // a disabled control still reports its value
    EXPECT_EQ(h.settings.get_current_settings(), expected);
}

// A listener that reads the panel from inside the callback must see the sub-controls in their new
// state. The callback therefore records the state at the moment of each call, not after the click.
TEST(OptionsPanelEdits, MasterSwitchEnablesSubControlsBeforeOnChange) {
    std::vector<bool> enabled_at_call;
    // The callback has to exist before the harness that it looks at, so it reaches the harness
    // through this pointer, which is filled in afterwards.
    PanelHarness* hp = nullptr;
    OptionsPanelCallbacks cb;
    cb.on_change_callback = [&] { enabled_at_call.push_back(hp->panel->edge_crop_spin->isEnabled()); };
    PanelHarness h(cb);
    // From here on the callback may run. While the harness is being built the pointer is still
    // null, so building the panel must not report a change.
    hp = &h;
    ASSERT_TRUE(h.show(4));
    QWidget* const sub[] = {h.panel->gradient_enabled_checkbox, h.panel->sample_size_spin,
                            h.panel->sample_region_spin,        h.panel->corner_offset_spin,
                            h.panel->smoothing_factor_spin,     h.panel->cache_gradient_checkbox,
                            h.panel->zoom_enabled_checkbox,     h.panel->zoom_level_spin,
                            h.panel->edge_blend_spin,           h.panel->edge_blend_bottom_spin,
                            h.panel->edge_crop_spin};
    click_box(h.panel->enable_filters_checkbox);
    for (QWidget* w : sub) EXPECT_TRUE(w->isEnabled());
    // The master must never disable itself, or the user could not switch the filters back on.
    EXPECT_TRUE(h.panel->enable_filters_checkbox->isEnabled());
    // The gradient's own switch leaves its controls alone.
    click_box(h.panel->gradient_enabled_checkbox);
    EXPECT_TRUE(h.panel->sample_size_spin->isEnabled());
    EXPECT_TRUE(h.panel->cache_gradient_checkbox->isEnabled());
    click_box(h.panel->enable_filters_checkbox);
    // All eleven go off together, including the gradient's switch, which was unchecked in between.
    for (QWidget* w : sub) EXPECT_FALSE(w->isEnabled());
    // The three clicks in order: master on with the controls already enabled, gradient switch with
    // no effect on them, master off with the controls already disabled. Calling back before the
    // update would give false, true, true.
    EXPECT_EQ(enabled_at_call, (std::vector<bool>{true, true, false}));
    // Switching the master off keeps the sub-values: the gradient stays unchecked and the sample
    // size stays 16.
    EXPECT_EQ(h.settings.get_filter_settings()["gradient_bg"]["enabled"], false);
    EXPECT_EQ(h.settings.get_filter_settings()["gradient_bg"]["sample_size"], 16);
}

// Presses the keys more often than needed, so the values run into their limits and have to stay
// there.
TEST(OptionsPanelEdits, CrfAndSampleRateStopAtTheirLimits) {
    PanelHarness h;
    ASSERT_TRUE(h.show(1));
    // Unchecking CRF leaves the CRF box editable.
    click_box(h.panel->adv_use_crf);
    // The CRF box does not follow the "Use CRF" check box; the value can be edited in both states.
    EXPECT_TRUE(h.panel->adv_crf->isEnabled());
    h.panel->adv_crf->setFocus();
    QTest::keyClick(h.panel->adv_crf, Qt::Key_End, Qt::ControlModifier);
    // From 18 to 51 takes 66 steps of 0.5, so the last 4 of the 70 presses push against the upper
    // limit.
    for (int i = 0; i < 70; ++i) QTest::keyClick(h.panel->adv_crf, Qt::Key_Up);
    EXPECT_EQ(h.settings.get_current_settings()["crf_value"], 51.0);
    // From 51 down to 0 takes 102 steps, so 8 of the 110 presses push against the lower limit.
    for (int i = 0; i < 110; ++i) QTest::keyClick(h.panel->adv_crf, Qt::Key_Down);
    EXPECT_EQ(h.settings.get_current_settings()["crf_value"], 0.0);
    ASSERT_TRUE(h.show(2));
    h.panel->adv_audio_samplerate->setFocus();
    QTest::keyClick(h.panel->adv_audio_samplerate, Qt::Key_PageDown);  // ten steps
    // Ten steps of 1000 down from 48000.
    EXPECT_EQ(h.settings.get_current_settings()["audio_samplerate"], 38000);
    // Three more presses go from 38000 to 8000; the others must not go below it.
    for (int i = 0; i < 40; ++i) QTest::keyClick(h.panel->adv_audio_samplerate, Qt::Key_PageDown);
    EXPECT_EQ(h.settings.get_current_settings()["audio_samplerate"], 8000);
    // Less than one step below the maximum: adding 1000 would give 384500, so the box has to stop
    // at 384000 instead of refusing the step.
    h.panel->adv_audio_samplerate->setValue(383500);
    QTest::keyClick(h.panel->adv_audio_samplerate, Qt::Key_Up);
    EXPECT_EQ(h.settings.get_current_settings()["audio_samplerate"], 384000);
}

}  // namespace
}  // namespace qvr
