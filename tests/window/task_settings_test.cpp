// Every settings key of a planned task comes from its own widget of the options panel:
// each widget in turn gets a value of its own, and after each change exactly the keys
// changed so far differ from the first plan, each with its widget's value.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/batch_task.h"
#include "gui/options_panel.h"
#include "support/clips.h"
#include "window_test_support.h"

using namespace qvr::wintest;
using json = nlohmann::ordered_json;

namespace {

// Checks that each settings key of a planned task follows the right widget. A KeyRow pairs a key
// with a function that changes one widget and returns the JSON value the next plan must carry. The
// test takes a first plan, then applies the rows in order to one window without undoing them, so
// the expected map gains one change per step. A widget tied to a wrong or second key therefore
// shows up as a difference in a key that should not have moved.
struct KeyRow {
    const char* key;
    // Gives the widget a value of its own and returns the value the task must carry.
    std::function<json(qvr::OptionsPanel&)> set;
};

// Flips the current state, so the value changes whatever the default is.
json toggle(QCheckBox* box) {
    box->setChecked(!box->isChecked());
    return box->isChecked();
}

// Wraps at the end: with three items, index 2 goes to 0. With a single item the index would return
// to itself and nothing would change.
json next_item(QComboBox* box) {
    EXPECT_GT(box->count(), 1);
    box->setCurrentIndex((box->currentIndex() + 1) % box->count());
    return box->currentText().toStdString();
}

json text_of(QLineEdit* edit, const char* text) {
    edit->setText(text);
    return text;
}

TEST(TaskSettings, EachOfTheThirteenKeysComesFromItsOwnWidget) {
    const std::vector<KeyRow> rows{
        {"adv_use_crf", [](qvr::OptionsPanel& p) { return toggle(p.adv_use_crf); }},
        {"adv_crf_value",
         [](qvr::OptionsPanel& p) {
             // The expected value is written out and not read back, so a box that rounded or
             // clamped it would fail the comparison.
             p.adv_crf->setValue(27.5);
             return json(27.5);
         }},
        {"adv_preset", [](qvr::OptionsPanel& p) { return next_item(p.adv_preset); }},
        {"adv_output_pix_fmt", [](qvr::OptionsPanel& p) { return next_item(p.adv_output_pix_fmt); }},
        {"adv_hwaccel", [](qvr::OptionsPanel& p) { return toggle(p.adv_hwaccel); }},
        {"adv_include_audio", [](qvr::OptionsPanel& p) { return toggle(p.adv_include_audio); }},
        {"adv_audio_samplerate",
         [](qvr::OptionsPanel& p) {
             p.adv_audio_samplerate->setValue(22050);
             return json(22050);
         }},
        {"adv_vtag", [](qvr::OptionsPanel& p) { return text_of(p.adv_vtag, "tg01"); }},
        {"adv_video_filter", [](qvr::OptionsPanel& p) { return text_of(p.adv_video_filter, "vf-only"); }},
        {"adv_audio_filter", [](qvr::OptionsPanel& p) { return text_of(p.adv_audio_filter, "af-only"); }},
        {"adv_global_args", [](qvr::OptionsPanel& p) { return text_of(p.adv_global_args, "-global-only"); }},
        {"adv_output_args", [](qvr::OptionsPanel& p) { return text_of(p.adv_output_args, "-output-only"); }},
        {"adv_encoder_override", [](qvr::OptionsPanel& p) { return text_of(p.adv_encoder_override, "enc-only"); }},
    };
    // A settings key added without a row here stops the test.
    ASSERT_EQ(rows.size(), qvr::batch_task::SETTINGS_KEYS.size());

    WindowEnv env(presets_json({model("QVR-27inch-Portrait")}));
    auto w = env.make_window();
    ASSERT_NE(w, nullptr);
    const std::string clip = qvr::test::portrait_clip().string();
    const json first = w->_build_task_for_file(clip);
    ASSERT_TRUE(first.is_object()) << first.dump();

    std::map<std::string, json> expected;
    for (const auto& [key, settings_key] : qvr::batch_task::SETTINGS_KEYS) expected[key] = first.at(key);
    for (const KeyRow& row : rows) {
        SCOPED_TRACE(row.key);
        const json value = row.set(*w->adv_panel);
        // An unchanged value would let a widget that reaches no key pass unnoticed.
        ASSERT_NE(value, first.at(row.key)) << "the new value differs from the first plan's";
        expected[row.key] = value;
        const json task = w->_build_task_for_file(clip);
        // Compares the whole set of keys after each step, not just the row's own.
        for (const auto& [key, settings_key] : qvr::batch_task::SETTINGS_KEYS)
            EXPECT_EQ(task.at(key), expected[key]) << key;
    }
}

}  // namespace
