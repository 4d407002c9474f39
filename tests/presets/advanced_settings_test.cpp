/*
 * Pins down the advanced settings record: what it holds by default, how a panel changes it, and
 * which values the validators accept. The defaults are checked for key order, number kinds and
 * independence of copies, since callers receive JSON they may edit. FakePanel then stands in for
 * the user interface, and AdvancedSettings reads it anew on each call through the pointer given to
 * set_panel. The validation tests are tables of JSON values with the expected verdict, and for
 * whole records the exact message text too.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "presets/advanced_settings.h"

using json = nlohmann::ordered_json;
using qvr::AdvancedSettings;
using qvr::SettingsSlot;

namespace {

// Walks the ordered_json in insertion order, so comparing the result with a list fails on a moved
// key as well as on a missing or added one.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(SettingsDefaults, KeysKindsAndOrder) {
    const json& d = AdvancedSettings::DEFAULTS();
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"use_crf", "crf_value", "preset", "output_pix_fmt",
                                                     "hwaccel_enabled", "include_audio", "audio_samplerate",
                                                     "video_tag", "encoder_override", "video_filter", "audio_filter",
                                                     "global_args", "output_args", "disable_rotation", "flip_180",
                                                     "force_30fps", "filters"}));
    // Nested objects are compared separately, because the key list of the outer record says
    // nothing about what is inside "filters".
    EXPECT_EQ(keys_of(d["filters"]), (std::vector<std::string>{"enabled", "gradient_bg", "zoom"}));
    EXPECT_EQ(keys_of(d["filters"]["gradient_bg"]),
              (std::vector<std::string>{"enabled", "sample_size", "sample_region", "corner_offset", "smoothing_factor",
                                        "cache_gradient"}));
    EXPECT_EQ(keys_of(d["filters"]["zoom"]),
              (std::vector<std::string>{"enabled", "zoom_level", "edge_blend", "edge_blend_bottom", "edge_crop"}));
    // Reals stay reals and whole numbers stay whole numbers.
    EXPECT_TRUE(d["crf_value"].is_number_float());
    // JSON equality treats 48000 and 48000.0 as equal, so the number kind has to be asked for
    // explicitly.
    EXPECT_TRUE(d["audio_samplerate"].is_number_integer());
    EXPECT_TRUE(d["filters"]["gradient_bg"]["sample_size"].is_number_integer());
    // The text form pins what value comparison lets through: key order at each level and the
    // spelling of numbers, such as 18.0 rather than 18. A default that is added, moved or retyped
    // has to be changed here as well.
    EXPECT_EQ(d.dump(),
              R"({"use_crf":true,"crf_value":18.0,"preset":"slow","output_pix_fmt":"yuv420p","hwaccel_enabled":false,)"
              R"("include_audio":true,"audio_samplerate":48000,"video_tag":"","encoder_override":"","video_filter":"",)"
              R"("audio_filter":"","global_args":"","output_args":"","disable_rotation":false,"flip_180":false,)"
              R"("force_30fps":false,"filters":{"enabled":false,"gradient_bg":{"enabled":true,"sample_size":16,)"
              R"("sample_region":0.15,"corner_offset":0.02,"smoothing_factor":0.5,"cache_gradient":false},)"
              R"("zoom":{"enabled":true,"zoom_level":0.925,"edge_blend":0.025,"edge_blend_bottom":0.0125,"edge_crop":0.005}}})");
}

TEST(SettingsDefaults, CopiesAreIndependentAndDefaultValueReadsTopLevelOnly) {
    AdvancedSettings s;
    json a = s.get_current_settings();
    json b = s.get_current_settings();
    // Without a panel the current settings are simply the defaults.
    EXPECT_EQ(a, AdvancedSettings::get_defaults());
    // Edits one nested and one top-level value in the first copy. If the copies shared any part
    // with each other or with DEFAULTS(), the 2.0 or "fast" would show up in the checks that
    // follow.
    a["filters"]["zoom"]["zoom_level"] = 2.0;
    a["preset"] = "fast";
    EXPECT_EQ(b["filters"]["zoom"]["zoom_level"], 0.925);
    EXPECT_EQ(AdvancedSettings::DEFAULTS()["filters"]["zoom"]["zoom_level"], 0.925);
    EXPECT_EQ(AdvancedSettings::DEFAULTS()["preset"], "slow");
    EXPECT_EQ(s.get_filter_settings(), AdvancedSettings::DEFAULTS()["filters"]);

    EXPECT_EQ(AdvancedSettings::get_default_value("crf_value"), 18.0);
    // An unknown key gives JSON null unless the caller passes a fallback, as the next line does
    // with 5.
    EXPECT_TRUE(AdvancedSettings::get_default_value("nope").is_null());
    EXPECT_EQ(AdvancedSettings::get_default_value("nope", 5), 5);
    // "zoom_level" exists, but only inside filters.zoom. The lookup doesn't descend, so the
    // fallback 7 comes back and not 0.925.
    EXPECT_EQ(AdvancedSettings::get_default_value("zoom_level", 7), 7);
    // The free functions in the namespace have to agree with the static members of the class.
    EXPECT_EQ(qvr::advanced_settings::get_default_value("preset"), "slow");
    EXPECT_EQ(qvr::advanced_settings::get_defaults(), AdvancedSettings::DEFAULTS());
}

// A panel whose slots are all filled, with values unlike the defaults.
class FakePanel : public qvr::SettingsPanel {
public:
    // Switches for the two slots that decide which half of the panel is read. They are public so
    // that a test can empty one half while the panel stays attached.
    bool encoding = true, filters = true;
    bool has_slot(SettingsSlot s) const override {
        // The use_crf slot speaks for the whole encoding half and the filters checkbox for the
        // whole filter half. Any other slot reports itself as filled.
        if (s == SettingsSlot::adv_use_crf) return encoding;
        if (s == SettingsSlot::enable_filters_checkbox) return filters;
        return true;
    }
    bool use_crf() const override { return false; }
    double crf() const override { return 23.5; }
    std::string preset() const override { return "veryfast"; }
    std::string output_pix_fmt() const override { return "yuv444p"; }
    bool hwaccel() const override { return true; }
    bool include_audio() const override { return false; }
    int audio_samplerate() const override { return 44100; }
    // The outer spaces, like the double space in global_args, are there to show that text reaches
    // the record untrimmed.
    std::string vtag() const override { return " hvc1 "; }
    std::string encoder_override() const override { return "libx264"; }
    std::string video_filter() const override { return "hflip"; }
    std::string audio_filter() const override { return "volume=2"; }
    std::string global_args() const override { return "-threads  2"; }
    std::string output_args() const override { return "-movflags +faststart"; }
    bool filters_enabled() const override { return true; }
    bool gradient_enabled() const override { return false; }
    int sample_size() const override { return 8; }
    double sample_region() const override { return 0.2; }
    double corner_offset() const override { return 0.05; }
    double smoothing_factor() const override { return 0.9; }
    bool cache_gradient() const override { return true; }
    bool zoom_enabled() const override { return false; }
    double zoom_level() const override { return 1.1; }
    double edge_blend() const override { return 0.1; }
    double edge_blend_bottom() const override { return 0.2; }
    double edge_crop() const override { return 0.3; }
};

TEST(SettingsFromPanel, ReadsTheWidgetsAndLeavesProcessingOptionsAtDefaults) {
    FakePanel panel;
    AdvancedSettings s;
    // The settings keep a pointer to the panel, so the panel is declared first and is destroyed
    // after them.
    s.set_panel(&panel);
    const json cur = s.get_current_settings();
    // Reading from a panel may change values but not the set of keys or their order.
    EXPECT_EQ(keys_of(cur), keys_of(AdvancedSettings::DEFAULTS()));
    EXPECT_EQ(cur["use_crf"], false);
    EXPECT_EQ(cur["crf_value"], 23.5);
    EXPECT_EQ(cur["preset"], "veryfast");
    EXPECT_EQ(cur["output_pix_fmt"], "yuv444p");
    EXPECT_EQ(cur["hwaccel_enabled"], true);
    EXPECT_EQ(cur["include_audio"], false);
    EXPECT_TRUE(cur["audio_samplerate"].is_number_integer());
    EXPECT_EQ(cur["audio_samplerate"], 44100);
    EXPECT_EQ(cur["video_tag"], " hvc1 ");
    EXPECT_EQ(cur["global_args"], "-threads  2");
    EXPECT_EQ(cur["output_args"], "-movflags +faststart");
    // The panel has no getter for these three options, so they keep their default of false however
    // the widgets are set.
    EXPECT_EQ(cur["disable_rotation"], false);
    EXPECT_EQ(cur["flip_180"], false);
    EXPECT_EQ(cur["force_30fps"], false);
    // Comparing text also checks the key order inside the filters, which must match the order in
    // the defaults.
    EXPECT_EQ(cur["filters"].dump(),
              R"({"enabled":true,"gradient_bg":{"enabled":false,"sample_size":8,"sample_region":0.2,"corner_offset":0.05,)"
              R"("smoothing_factor":0.9,"cache_gradient":true},"zoom":{"enabled":false,"zoom_level":1.1,"edge_blend":0.1,)"
              R"("edge_blend_bottom":0.2,"edge_crop":0.3}})");

    // Each half is read only when its own slot is filled.
    panel.encoding = false;
    // The same settings object sees the switch flipped above, so nothing read from the panel
    // earlier may be cached.
    json only_filters = s.get_current_settings();
    EXPECT_EQ(only_filters["preset"], "slow");
    EXPECT_EQ(only_filters["filters"]["enabled"], true);
    panel.encoding = true;
    panel.filters = false;
    json only_encoding = s.get_current_settings();
    EXPECT_EQ(only_encoding["preset"], "veryfast");
    // With the filter slot empty, the whole filters object falls back to the defaults, not just
    // its "enabled" flag.
    EXPECT_EQ(only_encoding["filters"], AdvancedSettings::DEFAULTS()["filters"]);
}

TEST(SettingsValidation, ResultsAndMessages) {
    // The lists appear in the messages in exactly this order, so a new preset or rate must be
    // added at the same place here.
    const std::string presets = "ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow";
    const std::string rates = "8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000";
    const std::string crf_msg = "CRF value must be between 0 and 51";
    struct Case {
        const char* record;
        bool ok;
        std::string message;
    };
    const Case cases[] = {
        {R"({})", true, ""},
        {R"({"crf_value": 0})", true, ""},
        {R"({"crf_value": 51})", true, ""},
        {R"({"crf_value": "18"})", true, ""},
        {R"({"crf_value": " 18.5 "})", true, ""},
        {R"({"crf_value": true})", true, ""},
        {R"({"crf_value": -0.5})", false, crf_msg},
        {R"({"crf_value": 51.5})", false, crf_msg},
        {R"({"crf_value": "abc"})", false, crf_msg},
        {R"({"crf_value": null})", false, crf_msg},
        {R"({"crf_value": [1]})", false, crf_msg},
        {R"({"preset": "Slow"})", false, "Invalid preset 'Slow'. Must be one of: " + presets},
        {R"({"preset": 5})", false, "Invalid preset '5'. Must be one of: " + presets},
        {R"({"preset": null})", false, "Invalid preset 'None'. Must be one of: " + presets},
        {R"({"preset": "veryslow"})", true, ""},
        {R"({"audio_samplerate": 44100.9})", true, ""},
        {R"({"audio_samplerate": "48000"})", true, ""},
        {R"({"audio_samplerate": "48000.0"})", false, "Invalid audio sample rate 48000.0. Must be one of: " + rates},
        {R"({"audio_samplerate": 12345})", false, "Invalid audio sample rate 12345. Must be one of: " + rates},
        {R"({"audio_samplerate": 12345.0})", false, "Invalid audio sample rate 12345.0. Must be one of: " + rates},
        {R"({"use_crf": 1})", false, "Setting 'use_crf' must be a boolean value"},
        {R"({"force_30fps": "true"})", false, "Setting 'force_30fps' must be a boolean value"},
        {R"({"use_crf": true, "flip_180": 0})", false, "Setting 'flip_180' must be a boolean value"},
        {R"({"crf_value": 99, "preset": "bad"})", false, crf_msg},
        {R"({"preset": "bad", "audio_samplerate": 1})", false, "Invalid preset 'bad'. Must be one of: " + presets},
        {R"({"video_tag": 5, "other": []})", true, ""},
    };
    for (const auto& c : cases) {
        const auto [ok, message] = AdvancedSettings::validate_settings(json::parse(c.record));
        EXPECT_EQ(ok, c.ok) << c.record;
        EXPECT_EQ(message, c.message) << c.record;
    }
    // The defaults have to pass their own validation, with an empty message.
    EXPECT_EQ(AdvancedSettings::validate_settings(AdvancedSettings::DEFAULTS()), std::make_pair(true, std::string()));
}

TEST(SettingsValidation, ResolutionNeedsPositiveWholeNumbers) {
    // Width and height are held as JSON so that the rows can differ in kind and not only in value.
    struct Case {
        json w, h;
        bool ok;
    };
    // The kind counts as much as the sign: 1920.0, "1920" and true are refused although each could
    // be converted to a number. This is stricter than the CRF and sample rate checks, which do
    // read text.
    const Case cases[] = {{1920, 1080, true}, {-100, 1080, false}, {0, 1080, false},
                          {1920.0, 1080, false}, {"1920", 1080, false}, {1920, true, false}};
    for (const auto& c : cases) EXPECT_EQ(AdvancedSettings::_validate_resolution(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

}  // namespace

namespace {

TEST(SettingsValidation, SingleValueValidators) {
    struct Case {
        json value;
        bool crf, sample_rate, preset;
    };
    // Each value goes through all three validators, so a row also shows what the other two make of
    // it. Underscores between digits are accepted, so "1_8" is 18 and " 44_100 " is 44100.
    // Exponent text such as "4.8e4" is no sample rate. Numbers are trimmed but presets are not,
    // hence "slow " fails.
    const Case cases[] = {
        {0, true, false, false},
        {18.0, true, false, false},
        {"nan", false, false, false},
        {"inf", false, false, false},
        {" 51 ", true, false, false},
        {"1_8", true, false, false},
        {48000, false, true, false},
        {48000.7, false, true, false},
        {"48000", false, true, false},
        {" 44_100 ", false, true, false},
        {"4.8e4", false, false, false},
        {"slow", false, false, true},
        {"slow ", false, false, false},
        {nullptr, false, false, false},
        {json::array(), false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AdvancedSettings::_validate_crf(c.value), c.crf) << c.value.dump();
        EXPECT_EQ(AdvancedSettings::_validate_sample_rate(c.value), c.sample_rate) << c.value.dump();
        EXPECT_EQ(AdvancedSettings::_validate_preset(c.value), c.preset) << c.value.dump();
    }
    // JSON text can't express NaN, so it is passed as a double. Comparisons with NaN are false,
    // which means a check that only asks "below 0 or above 51" would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(AdvancedSettings::_validate_crf(nan));
    EXPECT_FALSE(AdvancedSettings::_validate_sample_rate(nan));
}

}  // namespace
