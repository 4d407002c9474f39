/*
 * Checks how a loosely typed JSON task record becomes the typed settings an encode uses, and how
 * such a record is built before that. One group of tests feeds TaskParameters::from_dict small
 * hand-made records and looks at fallbacks, conversions, values left as stored and the errors
 * raised. The other builds a full record with batch_task::make_default, lays panel settings over
 * it with apply_settings, then passes the result through from_dict, so the writing and reading
 * sides must agree on key names. AdvancedSettings::DEFAULTS supplies the expected filters in both
 * groups.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/batch_task.h"
#include "engine/task_parameters.h"
#include "presets/advanced_settings.h"

using json = nlohmann::ordered_json;
using qvr::AdvancedSettings;
using qvr::TaskParameters;

namespace {

// The values here belong to absent keys only. A key that is present but null can end differently:
// adv_use_crf is true when missing, yet false when stored as null.
TEST(TaskParameters, EmptyTaskGetsEveryFallback) {
    const TaskParameters p = TaskParameters::from_dict(json::object());
    EXPECT_EQ(p.file_path, "");
    EXPECT_EQ(p.output_folder, "");
    EXPECT_EQ(p.model, "Unknown");
    EXPECT_TRUE(p.transpose.is_null());
    EXPECT_FALSE(p.rotate180);
    EXPECT_TRUE(p.fps.is_null());
    EXPECT_TRUE(p.scale_x.is_null());
    EXPECT_TRUE(p.scale_y.is_null());
    EXPECT_EQ(p.output_w, 0);
    EXPECT_EQ(p.output_h, 0);
    EXPECT_EQ(p.video_codec, "libkvazaar");
    EXPECT_EQ(p.audio_samplerate, 48000);
    EXPECT_TRUE(p.use_crf);
    EXPECT_EQ(p.crf_value, 18.0);
    EXPECT_EQ(p.preset, "slow");
    EXPECT_EQ(p.pix_fmt, "yuv420p");
    EXPECT_FALSE(p.hwaccel);
    EXPECT_EQ(p.vtag, "");
    EXPECT_EQ(p.encoder_override, "");
    EXPECT_EQ(p.global_args, "");
    EXPECT_EQ(p.output_args, "");
    EXPECT_EQ(p.expected_output, "");
    // The defaults' own record, shared by every task without one.
    ASSERT_TRUE(p.filters);
    // Compares addresses, not contents: from_dict must point at the one filters object inside
    // DEFAULTS() rather than copy it, so an equal copy would fail here.
    EXPECT_EQ(p.filters.get(), &AdvancedSettings::DEFAULTS().at("filters"));
    EXPECT_EQ(TaskParameters::from_dict(json::object()).filters.get(), p.filters.get());
}

TEST(TaskParameters, MissingVersusPresentAndEmpty) {
    // key, stored value, field read back as text (via a small accessor table below)
    struct Case {
        const char* key;
        json value;
        std::string expect;
    };
    // Turns every field into text so that one table can cover strings, integers, doubles and
    // booleans. A key without a branch gives "?", so a new key in the table needs a branch here
    // too. Doubles go through std::to_string, which prints six decimals (0.5 becomes "0.500000");
    // the table builds its expected values with the same function.
    auto field = [](const TaskParameters& p, const std::string& key) -> std::string {
        if (key == "file_path") return p.file_path;
        if (key == "model") return p.model;
        if (key == "expected_output") return p.expected_output;
        if (key == "video_codec") return p.video_codec;
        if (key == "adv_preset") return p.preset;
        if (key == "adv_output_pix_fmt") return p.pix_fmt;
        if (key == "adv_vtag") return p.vtag;
        if (key == "adv_global_args") return p.global_args;
        if (key == "output_x") return std::to_string(p.output_w);
        if (key == "output_y") return std::to_string(p.output_h);
        if (key == "audio_samplerate") return std::to_string(p.audio_samplerate);
        if (key == "adv_crf_value") return std::to_string(p.crf_value);
        if (key == "rotate180") return p.rotate180 ? "true" : "false";
        if (key == "adv_use_crf") return p.use_crf ? "true" : "false";
        if (key == "adv_hwaccel") return p.hwaccel ? "true" : "false";
        return "?";
    };
    // The rule differs by field. Codec, preset and pixel format treat null or empty text as
    // missing, while model keeps the empty text. Whole-number fields drop the fraction (1919.9
    // gives 1919) and accept numeric text; a zero audio rate falls back to 48000, but a null
    // output_x becomes 0. For the quality value 0 is a real setting and must survive, whereas
    // booleans do not count as numbers.
    const Case cases[] = {
        {"model", "", ""},  // kept: the fallback is only for a missing key
        {"model", "QVR-27inch-Portrait", "QVR-27inch-Portrait"},
        {"file_path", "  /v/a b.mp4 ", "  /v/a b.mp4 "},
        {"expected_output", "", ""},
        {"video_codec", "", "libkvazaar"},
        {"video_codec", nullptr, "libkvazaar"},
        {"video_codec", "libx264", "libx264"},
        {"adv_preset", "", "slow"},
        {"adv_output_pix_fmt", nullptr, "yuv420p"},
        {"adv_vtag", " hvc1 ", " hvc1 "},
        {"adv_global_args", "-threads 2  -v info", "-threads 2  -v info"},
        {"output_x", "1080", "1080"},
        {"output_x", nullptr, "0"},
        {"output_y", 1919.9, "1919"},
        {"output_y", true, "1"},
        {"audio_samplerate", 0, "48000"},
        {"audio_samplerate", nullptr, "48000"},
        {"audio_samplerate", "44100", "44100"},
        {"audio_samplerate", 44100.9, "44100"},
        {"adv_crf_value", 0, std::to_string(0.0)},
        {"adv_crf_value", 0.0, std::to_string(0.0)},
        {"adv_crf_value", nullptr, std::to_string(18.0)},
        {"adv_crf_value", 0.5, std::to_string(0.5)},
        {"adv_crf_value", " 23 ", std::to_string(23.0)},
        // Anything that is not a number gives the default quality.
        {"adv_crf_value", "", std::to_string(18.0)},
        {"adv_crf_value", json::array(), std::to_string(18.0)},
        {"adv_crf_value", json::array({20}), std::to_string(18.0)},
        {"adv_crf_value", false, std::to_string(18.0)},
        {"adv_crf_value", true, std::to_string(18.0)},
        {"adv_crf_value", "abc", std::to_string(18.0)},
        {"adv_crf_value", json::object({{"a", 1}}), std::to_string(18.0)},
        {"adv_crf_value", -0.0, std::to_string(-0.0)},
        {"rotate180", "false", "true"},  // a non-empty text is true
        {"rotate180", 0, "false"},
        {"adv_use_crf", 0, "false"},
        {"adv_use_crf", nullptr, "false"},
        {"adv_hwaccel", "yes", "true"},
    };
    for (const auto& c : cases) {
        // A fresh record per case holds just the key under test, so no earlier case can influence
        // the result.
        json task = json::object();
        task[c.key] = c.value;
        EXPECT_EQ(field(TaskParameters::from_dict(task), c.key), c.expect) << c.key << " = " << c.value.dump();
    }
}

TEST(TaskParameters, UnconvertedFieldsKeepTheirStoredValues) {
    json task = json::parse(R"({"fps": 30, "transpose": 2, "scale_x": "640", "scale_y": 360.0,
                                "filters": {"enabled": true}})");
    const TaskParameters p = TaskParameters::from_dict(task);
    // The type is checked apart from the value because JSON comparison treats 30 and 30.0 as
    // equal; the next line alone would not notice a conversion to floating point.
    EXPECT_TRUE(p.fps.is_number_integer());
    EXPECT_EQ(p.fps, 30);
    EXPECT_EQ(p.transpose, 2);
    EXPECT_EQ(p.scale_x, "640");
    EXPECT_TRUE(p.scale_y.is_number_float());
    ASSERT_TRUE(p.filters);
    EXPECT_EQ(*p.filters, json::parse(R"({"enabled": true})"));

    json text_fps = json::object();
    text_fps["fps"] = "29.97";
    EXPECT_EQ(TaskParameters::from_dict(text_fps).fps, "29.97");
}

TEST(TaskParameters, PanelAudioRateAndOtherKeysAreIgnored) {
    json task = json::object();
    task["adv_audio_samplerate"] = 22050;
    task["audio_samplerate"] = 48000;
    task["adv_include_audio"] = false;
    // Text that is no number would raise if this key were converted, so the call returning at all
    // shows that from_dict leaves it alone.
    task["plan_frames"] = "not a number";
    EXPECT_EQ(TaskParameters::from_dict(task).audio_samplerate, 48000);
}

// Text for a whole-number field must itself be a whole number: "1080.0" raises, although the JSON
// number 1919.9 is accepted and cut to 1919. Unreadable text raises TaskValueError, and a value of
// an unsuitable kind, such as a list, raises TaskTypeError.
TEST(TaskParameters, UnconvertibleValuesRaise) {
    struct Case {
        const char* key;
        json value;
        bool type_error;
        std::string message;
    };
    const Case cases[] = {
        {"output_x", "1080.0", false, "invalid literal for int() with base 10: '1080.0'"},
        {"audio_samplerate", "48000.0", false, "invalid literal for int() with base 10: '48000.0'"},
        {"output_y", json::array({1}), true,
         "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
    };
    for (const auto& c : cases) {
        json task = json::object();
        task[c.key] = c.value;
        try {
            TaskParameters::from_dict(task);
            // Reached only when from_dict returns normally; without this line a case that stopped
            // raising would pass unnoticed.
            ADD_FAILURE() << c.key << ": no error";
        } catch (const qvr::TaskValueError& e) {
            // Each handler checks the flag, so the right message under the wrong exception type
            // still fails.
            EXPECT_FALSE(c.type_error) << c.key;
            EXPECT_EQ(e.what(), c.message);
        } catch (const qvr::TaskTypeError& e) {
            EXPECT_TRUE(c.type_error) << c.key;
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(BatchTaskRecord, DefaultRecordHoldsAllKeysInOrder) {
    const json t = qvr::batch_task::make_default();
    std::vector<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.push_back(it.key());
    // Order counts as well as presence: ordered_json iterates in insertion order, so make_default
    // has to insert its keys in the sequence of KEYS.
    EXPECT_EQ(keys, std::vector<std::string>(qvr::batch_task::KEYS.begin(), qvr::batch_task::KEYS.end()));
    EXPECT_EQ(t["adv_crf_value"], 18.0);
    EXPECT_TRUE(t["adv_crf_value"].is_number_float());
    EXPECT_EQ(t["filters"], AdvancedSettings::DEFAULTS()["filters"]);
    // Serialised and read back, the order survives.
    const json back = json::parse(t.dump());
    std::vector<std::string> back_keys;
    for (auto it = back.begin(); it != back.end(); ++it) back_keys.push_back(it.key());
    EXPECT_EQ(back_keys, keys);

    // The typed view of the default record equals the view of the empty record
    // except for the fields that keep what the planner stored.
    const TaskParameters p = TaskParameters::from_dict(t);
    EXPECT_EQ(p.model, "");  // null model kept as an empty text
    EXPECT_EQ(p.video_codec, "libkvazaar");
    EXPECT_EQ(p.audio_samplerate, 48000);
    // An empty record counts as unplannable, while the untouched default record does not, even
    // though its model is null.
    EXPECT_TRUE(qvr::batch_task::is_unplannable(json::object()));
    EXPECT_FALSE(qvr::batch_task::is_unplannable(t));
}

TEST(BatchTaskRecord, ApplySettingsCopiesTheThirteenKeysAndFilters) {
    json settings = AdvancedSettings::get_defaults();
    settings["video_tag"] = " hvc1 ";
    settings["crf_value"] = 20.5;
    settings["filters"]["enabled"] = true;
    // Leaves one setting out on purpose: applying an incomplete settings object must still leave
    // adv_global_args as empty text in the record.
    settings.erase("global_args");
    json t = qvr::batch_task::make_default();
    qvr::batch_task::apply_settings(t, settings);
    EXPECT_EQ(t["adv_vtag"], " hvc1 ");
    EXPECT_EQ(t["adv_crf_value"], 20.5);
    EXPECT_EQ(t["adv_global_args"], "");
    EXPECT_EQ(t["filters"]["enabled"], true);
    // The total guards against stray keys: a setting written under a name the record does not
    // already hold would raise the count.
    EXPECT_EQ(t.size(), 31u);

    const TaskParameters p = TaskParameters::from_dict(t);
    EXPECT_EQ(p.vtag, " hvc1 ");
    EXPECT_EQ(p.crf_value, 20.5);
    EXPECT_EQ((*p.filters)["enabled"], true);
}

}  // namespace
