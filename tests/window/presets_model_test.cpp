// Presets in the window (reloading another presets file) and the model display.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QSpinBox>

#include <gtest/gtest.h>

#include "gui/options_panel.h"
#include "window_test_support.h"

using namespace qvr::wintest;
using json = nlohmann::ordered_json;

namespace {

// Loads presets files into a real window and checks that the size list, the selected record and
// the labels stay in step. One fixture covers reloading: a new file is read, the earlier model is
// looked up in it, and a failure brings back the old presets with an error box. The other covers
// display: choosing a name replaces the selected record, from which the flip box, sample rate,
// texts and preview are set. Message boxes are modal, so each test queues its answers before the
// call that opens them.
QStringList combo_items(QComboBox* c) {
    QStringList items;
    for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
    return items;
}

// Starts with three presets. Keep-Me is neither the first nor the default one, so keeping it
// cannot be mistaken for a fallback.
class PresetsReload : public ::testing::Test {
protected:
    PresetsReload()
        : env(presets_json({model("QVR-16inch-Portrait"), model("QVR-27inch-Portrait"), model("Keep-Me")})) {
        window = env.make_window();
    }
    // Declared before the window so that it is destroyed after it.
    WindowEnv env;
    std::unique_ptr<qvr::ProcessWindow> window;
};

TEST_F(PresetsReload, TheChosenFileIsLoadedByItsPathAndThePreviousModelKept) {
    ASSERT_NE(window, nullptr);
    window->size_dropdown->setCurrentText("Keep-Me");
    ASSERT_EQ(window->selected_model, "Keep-Me");
    // A file of the same name in the program's config folder must not be the one loaded.
    env.write_presets(presets_json({model("Wrong-One")}), "other.json");
    const auto chosen = env.root() / "elsewhere" / "other.json";
    // The repeated A checks that duplicates are kept: the message counts three presets and the
    // list shows both. Keep-Me sits between them, so its expected index is 1.
    qvr::test::write_file(chosen, presets_json({model("A"), model("Keep-Me"), model("A")}));

    ModalAnswerer answers;
    // The path answers the file dialog, and OK then closes the message box that reports the
    // result.
    answers.choose_path(QString::fromStdString(chosen.string())).press("OK");
    window->select_config_file();
    ASSERT_EQ(answers.dialog_titles(), std::vector<QString>{"Select Config File"});
    ASSERT_EQ(answers.seen().size(), 1u);
    EXPECT_EQ(answers.seen()[0].title, "Config Reloaded");
    EXPECT_EQ(answers.seen()[0].text,
              "Configuration reloaded successfully.\n\nConfig file: other.json\nPresets found: 3");
    EXPECT_EQ(window->config_file_name, "other.json");
    EXPECT_EQ(window->config_file_label->text(), "other.json");
    EXPECT_EQ(combo_items(window->size_dropdown), QStringList({"A", "Keep-Me", "A"}));
    EXPECT_EQ(window->size_dropdown->currentIndex(), 1);
    EXPECT_EQ(window->selected_model, "Keep-Me");
    EXPECT_EQ(window->model_name_label->text(), "Keep-Me");
}

TEST_F(PresetsReload, AMissingPreviousModelFallsBackToTheDefaultThenTheFirst) {
    ASSERT_NE(window, nullptr);
    const auto with_default = env.root() / "d.json";
    // The default is second in this file, so selecting it differs from simply taking the first
    // entry.
    qvr::test::write_file(with_default, presets_json({model("X"), model("QVR-27inch-Portrait")}));
    const auto without = env.root() / "n.json";
    qvr::test::write_file(without, presets_json({model("Y"), model("Z")}));
    ModalAnswerer answers;
    // One OK for the message box of each reload.
    answers.press("OK").press("OK");
    window->size_dropdown->setCurrentText("Keep-Me");
    // Keep-Me is not in this file, so the default is chosen. The next file lacks that default as
    // well, so its first entry, Y, is selected.
    window->reload_config_file(with_default.string());
    EXPECT_EQ(window->selected_model, "QVR-27inch-Portrait");
    window->reload_config_file(without.string());
    EXPECT_EQ(window->selected_model, "Y");
    EXPECT_EQ(window->size_dropdown->currentIndex(), 0);
}

TEST_F(PresetsReload, FailuresRestoreThePreviousPresets) {
    ASSERT_NE(window, nullptr);
    const auto empty_list = env.root() / "empty.json";
    // A presets file without entries: the failure comes from the empty list and not from a file
    // that cannot be read.
    qvr::test::write_file(empty_list, presets_json({}));
    const auto mismatch = env.root() / "lgpl_only.json";
    // A GPL build without libx265 cannot encode a libkvazaar model: the LGPL build is needed.
    qvr::test::FakeTool t;
    t.encoders = qvr::test::encoders_listing({"libx264"}, {"aac"});
    qvr::test::write_file(mismatch, presets_json({model("K", "libkvazaar")}));

    // A copy, not a reference, so it still holds the old names after the reloads.
    const auto before = window->sizes_for_dropdown;
    ModalAnswerer answers;
    answers.press("OK").press("OK").press("OK");
    testing::internal::CaptureStderr();
    window->reload_config_file(empty_list.string());
    // The encoder tool is swapped only after the first reload, so that failure is due to the empty
    // list alone.
    env.ffmpeg().fake_ffmpeg(t);
    window->reload_config_file(mismatch.string());
    // This file was never created, which gives the third kind of failure.
    window->reload_config_file((env.root() / "missing.json").string());
    const std::string err = testing::internal::GetCapturedStderr();
    // One box per failure, and the loop below requires the same frame around each message.
    ASSERT_EQ(answers.seen().size(), 3u);
    for (const BoxSeen& box : answers.seen()) {
        EXPECT_EQ(box.title, "Config Reload Failed");
        EXPECT_TRUE(box.text.startsWith("Failed to reload configuration:\n"));
        EXPECT_TRUE(box.text.endsWith("\n\nPrevious configuration has been restored."));
        EXPECT_EQ(box.icon, QMessageBox::Critical);
    }
    EXPECT_EQ(answers.seen()[0].text,
              "Failed to reload configuration:\nNo presets found in the selected config file.\n\n"
              "Previous configuration has been restored.");
    EXPECT_TRUE(answers.seen()[1].text.contains("libkvazaar")) << "the mismatch text, with no mismatch dialog";
    EXPECT_NE(err.find("ERROR: Config Reload Failed - No presets found in the selected config file."),
              std::string::npos);
    // The names, the file name and the visible list are checked separately, since each has to be
    // restored after a failed reload.
    EXPECT_EQ(window->sizes_for_dropdown, before);
    EXPECT_EQ(window->config_file_name, "config.json");
    EXPECT_EQ(combo_items(window->size_dropdown).size(), 3);
}

TEST_F(PresetsReload, ACancelledDialogChangesNothing) {
    ASSERT_NE(window, nullptr);
    ModalAnswerer answers;
    answers.cancel_dialog();
    window->select_config_file();
    // Shows that the dialog really opened and was cancelled, so the unchanged file name means
    // something.
    EXPECT_EQ(answers.unanswered(), 0u);
    EXPECT_TRUE(answers.seen().empty());
    EXPECT_EQ(window->config_file_name, "config.json");
}

class ModelDisplay : public ::testing::Test {
protected:
    // Each test needs its own presets, so the environment is built here and not in a constructor.
    // It has to run before choose(), which uses the window.
    void make(const std::vector<json>& models) {
        env = std::make_unique<WindowEnv>(presets_json(models));
        window = env->make_window();
        ASSERT_NE(window, nullptr);
    }
    void choose(const QString& name) {
        window->size_dropdown->setCurrentText(name);
        // Called directly because selecting the name that is already current emits no signal. The
        // handler may therefore run twice for one choice, which must give the same result.
        window->on_model_selected(window->size_dropdown->currentIndex());
    }
    // Held by pointer because it is created late, and declared first so that the window is
    // destroyed before it.
    std::unique_ptr<WindowEnv> env;
    std::unique_ptr<qvr::ProcessWindow> window;
};

TEST_F(ModelDisplay, ChoosingAModelSetsFlipRateLabelsAndSpecs) {
    // The arguments after the name are the codec, the flip flag and the sample rate, as the checks
    // on the box and the spin box show.
    json flipped = model("Flip", "libx264", true, 22050);
    flipped["orientation"] = "LANDSCAPE";
    flipped["video_resolution_x"] = 1920;
    flipped["video_resolution_y"] = 1080;
    make({model("QVR-27inch-Portrait"), flipped});
    choose("Flip");
    EXPECT_EQ(window->selected_model, "Flip");
    EXPECT_EQ(window->model_name_label->text(), "Flip");
    EXPECT_TRUE(window->flipped_checkbox->isChecked());
    EXPECT_EQ(window->adv_panel->adv_audio_samplerate->value(), 22050);
    // The stored LANDSCAPE is shown with one capital, and libx264 is shortened to 264.
    EXPECT_EQ(window->model_specs_label->text(),
              QString::fromUtf8("Resolution: 1920×1080\nOrientation: Landscape\nCodec: 264"));
    EXPECT_EQ(window->model_specs_label->styleSheet(), "color: grey; font-size: 9pt;");
    // The flip option comes from the preset itself. Text in black marks active options, while
    // "Standard settings" is grey.
    EXPECT_EQ(window->config_options_label->text(), QString::fromUtf8("Flipped 180°"));
    EXPECT_EQ(window->config_options_label->styleSheet(), "color: black; font-size: 9pt;");
    window->rotation_disable_checkbox->setChecked(true);
    window->fps30_checkbox->setChecked(true);
    EXPECT_EQ(window->config_options_label->text(), QString::fromUtf8("Flipped 180°, No rotation, 30fps"));
    // The next preset has no flip, so the box must be cleared and not keep the previous state.
    choose("QVR-27inch-Portrait");
    EXPECT_FALSE(window->flipped_checkbox->isChecked());
    EXPECT_EQ(window->adv_panel->adv_audio_samplerate->value(), 48000);
}

TEST_F(ModelDisplay, SampleRatesFallBackAndClamp) {
    json zero = model("Zero", "libx265", false, 0);
    json none = model("NoRate");
    none.erase("audio_samplerate");
    json high = model("High", "libx265", false, 500000);
    json low = model("Low", "libx265", false, 22050);
    json bad = model("Bad", "libx265", false, "fast");
    make({model("QVR-27inch-Portrait"), zero, none, high, low, bad});
    // Low is chosen before each special case, so the box starts at 22050 and a stale value cannot
    // pass for a fallback. Zero and a missing rate give 48000, and 500000 is cut to the upper
    // limit of 384000. The text "fast" is no number and leaves the 22050 of the row before.
    const std::vector<std::pair<QString, int>> rows{{"Low", 22050}, {"Zero", 48000}, {"High", 384000},
                                                    {"Low", 22050}, {"NoRate", 48000}, {"Low", 22050},
                                                    {"Bad", 22050}};
    for (const auto& [name, rate] : rows) {
        choose(name);
        EXPECT_EQ(window->adv_panel->adv_audio_samplerate->value(), rate) << name.toStdString();
    }
}

TEST_F(ModelDisplay, MissingValuesShowDashesAndThePlaceholder) {
    json half = model("Half");
    // Zero counts as missing, and one missing side is enough to replace the whole resolution with
    // a dash.
    half["video_resolution_y"] = 0;
    json empty_codec = model("NoCodec", "");
    make({model("QVR-27inch-Portrait"), half, empty_codec});
    choose("Half");
    EXPECT_EQ(window->config_resolution_label->text(), QString::fromUtf8("—"));
    choose("NoCodec");
    // An empty codec is treated differently by the two labels: the specs keep it empty, while the
    // configuration label shows a dash.
    EXPECT_TRUE(window->model_specs_label->text().endsWith("Codec: "));
    EXPECT_EQ(window->config_codec_label->text(), QString::fromUtf8("—"));

    // A box whose text names no preset.
    window->size_dropdown->setEditable(true);
    window->size_dropdown->setEditText("nothing");
    // Index 0 is a valid entry, yet the result is the None record, so the handler looks the preset
    // up by the box's text and not by the index.
    window->on_model_selected(0);
    EXPECT_EQ(window->selected_model_data, json::parse(R"({"name":"None","color":"","orientation":"","image_path":""})"));
    EXPECT_EQ(window->model_name_label->text(), "None");
    EXPECT_EQ(window->config_model_label->text(), "None");
    // The None record has an empty orientation but no codec or size at all, so the orientation
    // stays blank and the other two show dashes.
    EXPECT_EQ(window->model_specs_label->text(), QString::fromUtf8("Resolution: —\nOrientation: \nCodec: —"));
    EXPECT_EQ(window->image_label->text(), "No Image");
    EXPECT_EQ(window->image_label->styleSheet(), "color: grey;");
    EXPECT_EQ(window->config_options_label->text(), "Standard settings");
    EXPECT_EQ(window->config_options_label->styleSheet(), "color: grey; font-size: 9pt;");
}

TEST_F(ModelDisplay, PreviewImagesFitIn150Pixels) {
    make({model("QVR-27inch-Portrait")});
    const auto wide = env->root() / "wide.png";
    const auto tall = env->root() / "tall.png";
    const auto junk = env->root() / "junk.png";
    // The pixels are left unset because only the dimensions matter to this test.
    QImage(300, 100, QImage::Format_RGB32).save(QString::fromStdString(wide.string()));
    QImage(50, 100, QImage::Format_RGB32).save(QString::fromStdString(tall.string()));
    qvr::test::write_file(junk, "not an image");
    // Images are scaled to fit the square with their proportions kept. 300 by 100 is halved to 150
    // by 50, and 50 by 100 is enlarged by 1.5 to 75 by 150.
    const std::vector<std::pair<std::filesystem::path, QSize>> rows{{wide, {150, 50}}, {tall, {75, 150}}};
    for (const auto& [path, size] : rows) {
        // Writing the path into the record and calling load_image() tests the scaling without
        // going through a preset choice.
        window->selected_model_data["image_path"] = path.string();
        window->load_image();
        EXPECT_EQ(window->image_label->pixmap().size(), size) << path;
    }
    // The file exists but cannot be decoded. The label still shows the previous picture at this
    // point, so the placeholder text has to replace it.
    window->selected_model_data["image_path"] = junk.string();
    window->load_image();
    EXPECT_EQ(window->image_label->text(), "No Image");
}

}  // namespace
