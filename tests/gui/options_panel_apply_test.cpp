// Showing a settings record in the panel: partial records, the widgets' own clamping and
// rounding, filter sub-records with their defaults, and records the widgets cannot take.
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/panel_harness.h"

namespace qvr {
namespace {

using json = nlohmann::ordered_json;
using test::PanelHarness;

// Builds on a copy of DEFAULTS and replaces the four zoom values by what two-decimal spin boxes
// hold, for example 0.93 for 0.925. Tests compare whole records against it, so a change to the
// defaults of these four keys has to be repeated here.
json expected_fresh_settings() {
    json s = AdvancedSettings::DEFAULTS();
    s["filters"]["zoom"]["zoom_level"] = 0.93;
    s["filters"]["zoom"]["edge_blend"] = 0.03;
    s["filters"]["zoom"]["edge_blend_bottom"] = 0.01;
    s["filters"]["zoom"]["edge_crop"] = 0.01;
    return s;
}

// The eleven widgets that the master filter switch enables and disables. The master's own check
// box is left out because it stays usable in both states.
std::vector<QWidget*> sub_controls(OptionsPanel& p) {
    return {p.gradient_enabled_checkbox, p.sample_size_spin,      p.sample_region_spin, p.corner_offset_spin,
            p.smoothing_factor_spin,     p.cache_gradient_checkbox, p.zoom_enabled_checkbox, p.zoom_level_spin,
            p.edge_blend_spin,           p.edge_blend_bottom_spin, p.edge_crop_spin};
}

// on_filters_toggled leaves no trace when the master's state does not change, so the
// tests enable one sub-control by hand while the master is off: a run of
// on_filters_toggled disables it again.
void mark(OptionsPanel& p) { p.edge_crop_spin->setEnabled(true); }
// The answer has meaning only while the master is off. With the master on, a run of
// on_filters_toggled leaves the box enabled, and this returns false as if nothing had run.
bool toggled_since_mark(OptionsPanel& p) { return !p.edge_crop_spin->isEnabled(); }

// The model is used without any panel here. The calls have to return quietly, and the values
// passed in are not kept: use_crf and the filter master still read as their defaults afterwards.
TEST(OptionsPanelApply, BeforeThePanelExistsNothingHappens) {
    AdvancedSettings s;
    EXPECT_NO_THROW(advanced_settings::set_settings(s, {{"use_crf", false}, {"filters", {{"enabled", true}}}}));
    EXPECT_NO_THROW(advanced_settings::on_filters_toggled(s, 2));
    EXPECT_NO_THROW(advanced_settings::update_opengl_status(s));
    EXPECT_EQ(s.get_current_settings(), AdvancedSettings::DEFAULTS());
}

// An empty record also skips the filter switch, unlike a record with an empty "filters" entry,
// which turns the master off.
TEST(OptionsPanelApply, EmptyRecordChangesNothing) {
    PanelHarness h;
    mark(*h.panel);
    h.panel->set_settings(json::object());
    EXPECT_TRUE(h.log.calls.empty());
    EXPECT_FALSE(toggled_since_mark(*h.panel));
    EXPECT_EQ(h.settings.get_current_settings(), expected_fresh_settings());
}

TEST(OptionsPanelApply, FullRecordReadsBackAndReportsEachChange) {
    // Every option and filter value below differs from the panel's start value, so each widget
    // that takes its value reports one change. A value equal to the start would lower the count of
    // 25.
    PanelHarness h;
    json record = {
        {"use_crf", false},
        {"crf_value", 23.5},
        {"preset", "veryfast"},
        {"output_pix_fmt", "yuv420p10le"},
        {"hwaccel_enabled", true},
        {"include_audio", false},
        {"audio_samplerate", 44100},
        {"video_tag", "hvc1"},
        {"encoder_override", " libx265 "},
        {"video_filter", "hflip"},
        {"audio_filter", "anull"},
        {"global_args", "-v 0"},
        {"output_args", "-an"},
        {"disable_rotation", true},
        {"flip_180", true},
        {"force_30fps", true},
        {"filters",
         {{"enabled", true},
          {"gradient_bg",
           {{"enabled", false},
            {"sample_size", 8},
            {"sample_region", 0.25},
            {"corner_offset", 0.1},
            {"smoothing_factor", 0.75},
            {"cache_gradient", true}}},
          {"zoom",
           {{"enabled", false},
            {"zoom_level", 1.1},
            {"edge_blend", 0.2},
            {"edge_blend_bottom", 0.125},
            {"edge_crop", 0.05}}}}},
    };
    h.panel->set_settings(record);
    // Twelve filter widgets and thirteen options changed: one call each.
    EXPECT_EQ(h.log.count("change"), 25);
    // The total equals the number of "change" entries, so no other callback was called.
    EXPECT_EQ(h.log.calls.size(), 25u);
    // The record itself serves as the expectation, so text has to come back unchanged, including
    // the spaces around " libx265 ".
    json expected = record;
    expected["disable_rotation"] = false;  // the Model tab's options are not applied
    expected["flip_180"] = false;
    expected["force_30fps"] = false;
    expected["filters"]["zoom"]["edge_blend_bottom"] = 0.13;  // two decimals
    EXPECT_EQ(h.settings.get_current_settings(), expected);
    // The master alone decides this: the controls are enabled although the gradient's and the
    // zoom's own "enabled" are false in the record.
    for (QWidget* w : sub_controls(*h.panel)) EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(h.panel->rotation_disable_checkbox->isChecked());
    EXPECT_FALSE(h.panel->flipped_checkbox->isChecked());
    EXPECT_FALSE(h.panel->fps30_checkbox->isChecked());

    // Applying what the panel reports changes nothing and runs the filter switch once.
    h.log.calls.clear();
    // The master has to be off for mark() to work. The record has no gradient or zoom entry, so
    // those widgets keep their values.
    h.panel->set_settings(json{{"filters", {{"enabled", false}}}});
    mark(*h.panel);
    // Drops the change call that switching the master off has made, so the log shows only the next
    // set_settings().
    h.log.calls.clear();
    const json now = h.settings.get_current_settings();
    // No widget changes its value, so no signal can start on_filters_toggled. That it still runs
    // shows that set_settings() brings the sub-controls in line with the master itself.
    h.panel->set_settings(now);
    EXPECT_TRUE(h.log.calls.empty());
    EXPECT_TRUE(toggled_since_mark(*h.panel));
    EXPECT_EQ(h.settings.get_current_settings(), now);
}

// Six keys are given, but use_crf true, sample rate 48000 and CRF 18 are already shown. Only the
// preset, the video tag and the output arguments change, which gives three calls.
TEST(OptionsPanelApply, ThreeChangedOptionsThreeCalls) {
    PanelHarness h;
    h.panel->set_settings({{"use_crf", true}, {"preset", "fast"}, {"video_tag", "avc1"}, {"audio_samplerate", 48000},
                           {"output_args", "-an"}, {"crf_value", 18}});
    EXPECT_EQ(h.log.calls, (std::vector<std::string>{"change", "change", "change"}));
}

// Numbers outside a range go to the nearest limit: 500 becomes 8000, 60 becomes 51 and 64 becomes
// 32. A combo box that does not list the text keeps its present choice, here "slow" and "yuv420p".
// None of this counts as an error.
TEST(OptionsPanelApply, WidgetsClampRoundAndKeepUnknownChoices) {
    PanelHarness h;
    h.panel->set_settings({{"preset", "ludicrous"},
                           {"output_pix_fmt", "rgb24"},
                           {"audio_samplerate", 500},
                           {"crf_value", 60},
                           {"filters", {{"gradient_bg", {{"sample_size", 64}}}, {"zoom", {{"zoom_level", 0.925}}}}}});
    const json s = h.settings.get_current_settings();
    EXPECT_EQ(s["preset"], "slow");
    EXPECT_EQ(s["output_pix_fmt"], "yuv420p");
    EXPECT_EQ(s["audio_samplerate"], 8000);
    EXPECT_EQ(s["crf_value"], 51.0);
    // The box writes its number in the user's locale, so the expected text is built with QLocale
    // and not written as "51.00".
    EXPECT_EQ(h.panel->adv_crf->text(), QLocale().toString(51.0, 'f', 2));
    EXPECT_EQ(s["filters"]["gradient_bg"]["sample_size"], 32);  // the gradient grid's limit
    EXPECT_EQ(s["filters"]["zoom"]["zoom_level"], 0.93);
}

// A missing "enabled" counts as false once a "filters" record is given, while a missing gradient
// or zoom entry leaves its widgets alone. The sample size therefore stays at 20, and the master is
// the one widget that reports a change.
TEST(OptionsPanelApply, EmptyFiltersRecordTurnsTheMasterOffAndKeepsTheRest) {
    PanelHarness h;
    h.panel->set_settings({{"filters", {{"enabled", true}, {"gradient_bg", {{"sample_size", 20}}}}}});
    ASSERT_TRUE(h.panel->enable_filters_checkbox->isChecked());
    h.log.calls.clear();
    h.panel->set_settings({{"filters", json::object()}});
    EXPECT_FALSE(h.panel->enable_filters_checkbox->isChecked());
    EXPECT_EQ(h.panel->sample_size_spin->value(), 20);
    for (QWidget* w : sub_controls(*h.panel)) EXPECT_FALSE(w->isEnabled());
    EXPECT_EQ(h.log.calls, (std::vector<std::string>{"change"}));
}

// The first record moves the widgets off their defaults. The second has an empty gradient entry,
// which resets all six gradient values, and no zoom entry, which resets nothing.
TEST(OptionsPanelApply, MissingFilterKeysReturnToTheirDefaults) {
    PanelHarness h;
    h.panel->set_settings({{"filters",
                            {{"enabled", true},
                             {"gradient_bg",
                              {{"enabled", false},
                               {"sample_size", 5},
                               {"sample_region", 0.5},
                               {"corner_offset", 0.3},
                               {"smoothing_factor", 0.9},
                               {"cache_gradient", true}}},
                             {"zoom", {{"enabled", false}, {"zoom_level", 1.5}, {"edge_crop", 0.07}}}}}});
    h.panel->set_settings({{"filters", {{"enabled", true}, {"gradient_bg", json::object()}}}});
    json expected = expected_fresh_settings()["filters"];
    expected["enabled"] = true;
    expected["zoom"]["enabled"] = false;  // no zoom sub-record: the zoom widgets stay
    expected["zoom"]["zoom_level"] = 1.5;
    expected["zoom"]["edge_crop"] = 0.07;
    EXPECT_EQ(h.settings.get_filter_settings(), expected);

    // A zoom sub-record with one key resets the other four.
    h.panel->set_settings({{"filters", {{"enabled", true}, {"zoom", {{"edge_blend", 0.4}}}}}});
    // The record names edge_blend alone, so "enabled" goes back to true, zoom_level from 1.5 to
    // 0.93 and edge_crop from 0.07 to 0.01.
    EXPECT_EQ(h.settings.get_filter_settings()["zoom"],
              (json{{"enabled", true}, {"zoom_level", 0.93}, {"edge_blend", 0.4}, {"edge_blend_bottom", 0.01},
                    {"edge_crop", 0.01}}));
}

// A value its widget cannot take stops the call there: what came before stays set,
// nothing after it is applied, and the filter switch does not run.
TEST(OptionsPanelApply, ValuesOfTheWrongKindStopTheCall) {
    // Each case pairs a key applied before the bad value with one that must not be reached. The
    // applied values differ from the start values, since otherwise the check would pass without
    // anything being set.
    struct Case {
        const char* name;
        json record;
        const char* applied_pointer;  // set before the failure
        json applied;
        const char* untouched_pointer;  // after it, still at its start value
        json untouched;
    } cases[] = {
        {"crf text", {{"use_crf", false}, {"crf_value", "high"}, {"preset", "fast"}}, "/use_crf", false, "/preset",
         "slow"},
        {"real sample rate", {{"include_audio", false}, {"audio_samplerate", 44100.5}, {"video_tag", "x"}},
         "/include_audio", false, "/video_tag", ""},
        {"number as text", {{"video_tag", "hvc1"}, {"encoder_override", 265}, {"output_args", "-an"}}, "/video_tag",
         "hvc1", "/output_args", ""},
        {"null truth", {{"preset", "fast"}, {"hwaccel_enabled", nullptr}, {"include_audio", false}}, "/preset",
         "fast", "/include_audio", true},
        {"filters list", {{"output_args", "-an"}, {"filters", json::array({1})}}, "/output_args", "-an",
         "/filters/enabled", false},
        {"gradient not a record", {{"filters", {{"enabled", true}, {"gradient_bg", 5}, {"zoom", {{"edge_crop", 0.1}}}}}},
         "/filters/enabled", true, "/filters/zoom/edge_crop", 0.01},
        {"sample size text",
         {{"filters", {{"enabled", false}, {"gradient_bg", {{"enabled", false}, {"sample_size", "big"}}}}}},
         "/filters/gradient_bg/enabled", false, "/filters/gradient_bg/sample_region", 0.15},
        {"zoom level text", {{"filters", {{"zoom", {{"enabled", false}, {"zoom_level", "1.0"}}}}}},
         "/filters/zoom/enabled", false, "/filters/zoom/edge_blend", 0.03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new panel for each case keeps the values applied by one failed call out of the next.
        PanelHarness h;
        mark(*h.panel);
        // Wrong kinds are reported as std::invalid_argument, so the JSON library's own exception
        // types must not come through.
        EXPECT_THROW(h.panel->set_settings(c.record), std::invalid_argument);
        const json s = h.settings.get_current_settings();
        EXPECT_EQ(s[json::json_pointer(c.applied_pointer)], c.applied);
        EXPECT_EQ(s[json::json_pointer(c.untouched_pointer)], c.untouched);
        EXPECT_FALSE(toggled_since_mark(*h.panel));
    }
    PanelHarness h;
    // The record itself has to be an object; an empty array is refused, although an empty object
    // is accepted.
    EXPECT_THROW(h.panel->set_settings(json::array()), std::invalid_argument);
    // The free function applies the same checks, and a truth value is not taken as a number.
    EXPECT_THROW(advanced_settings::set_settings(h.settings, json{{"crf_value", true}}), std::invalid_argument);
}

// Conversion works in one direction: numbers serve as truths, with 0 as false and 1 or 2 as true,
// but a truth does not serve as a number. The whole number 20 is fine for the CRF box and reads
// back as 20.0.
TEST(OptionsPanelApply, NumbersAndTruthsOfOtherKindsAreTaken) {
    PanelHarness h;
    h.panel->set_settings({{"use_crf", 0}, {"hwaccel_enabled", 1}, {"crf_value", 20}, {"filters", {{"enabled", 2}}}});
    const json s = h.settings.get_current_settings();
    EXPECT_EQ(s["use_crf"], false);
    EXPECT_EQ(s["hwaccel_enabled"], true);
    EXPECT_EQ(s["crf_value"], 20.0);
    EXPECT_EQ(s["filters"]["enabled"], true);
}

}  // namespace
}  // namespace qvr
