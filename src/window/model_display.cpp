// ProcessWindow: the chosen model's display: name, flip option and audio rate from its
// preset, its preview image, its resolution, orientation and codec lines and the "Current Configuration"
// labels.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QSpinBox>
#include <QStringList>

#include <cmath>
#include <filesystem>

#include "gui/options_panel.h"
#include "platform/pyformat.h"
#include "window/process_window.h"
#include "window/window_support.h"

namespace qvr {

using window_support::qs;

namespace {

const QString kDash = QString::fromUtf8("—");

// A preset value shown as text, as the presets hold it.
QString value_text(const nlohmann::ordered_json& v) { return qs(pyformat::str(v)); }

bool truthy(const nlohmann::ordered_json& v) { return pyformat::truthy(v); }

// The fallback is used only when the key is absent or `rec` is no object. A key stored as null
// comes back as null, so callers that need a real value test it with truthy.
nlohmann::ordered_json get_or(const nlohmann::ordered_json& rec, const char* key, nlohmann::ordered_json fallback) {
    if (rec.is_object() && rec.contains(key)) return rec[key];
    return fallback;
}

// Both sides must be non-zero: 3840 and 1920 give "3840×1920", while a missing or zero side gives
// the dash for the whole line.
QString resolution_form(const nlohmann::ordered_json& rec) {
    const auto x = get_or(rec, "video_resolution_x", 0);
    const auto y = get_or(rec, "video_resolution_y", 0);
    if (truthy(x) && truthy(y)) return value_text(x) + QString::fromUtf8("×") + value_text(y);
    return kDash;
}

// Only the first letter ends up as a capital, so "landscape" and "LANDSCAPE" both show as
// "Landscape". An empty text is returned as it is.
QString orientation_form(const nlohmann::ordered_json& rec) {
    const QString o = value_text(get_or(rec, "orientation", "—"));
    if (o.isEmpty() || o == kDash) return o;
    return o.left(1).toUpper() + o.mid(1).toLower();
}

// Shortens an encoder name for display: "libkvazaar" becomes "KVAZAAR". The result is for labels
// only and cannot be used to look up the encoder.
QString codec_form(const nlohmann::ordered_json& rec) {
    QString c = value_text(get_or(rec, "video_codec", "—"));
    if (c.isEmpty() || c == kDash) return c;
    c.remove("lib");
    c.remove(QChar('x'));
    return c.toUpper();
}

}  // namespace

// The model is found by the dropdown's current text, not by the index. A name missing from
// all_size_data selects the placeholder model, so the display code still has data to read. The
// flip box is set before the labels are updated, because _update_config_display reads its state.
void ProcessWindow::on_model_selected(int index) {
    (void)index;
    const std::string name = size_dropdown->currentText().toStdString();
    selected_model_data = all_size_data.contains(name) ? all_size_data[name] : window_support::placeholder_model();
    selected_model = selected_model_data.value("name", std::string("None"));
    model_name_label->setText(qs(selected_model));
    const auto flipped = get_or(selected_model_data, "flipped", false);
    flipped_checkbox->setChecked(truthy(flipped));
    try {
        nlohmann::ordered_json rate = get_or(selected_model_data, "audio_samplerate", nullptr);
        // A missing, null or zero rate is replaced by the panel's default.
        if (!truthy(rate)) rate = AdvancedSettings::DEFAULTS()["audio_samplerate"];
        long long value = 0;
        if (rate.is_number()) {
            value = static_cast<long long>(rate.get<double>());
        } else if (rate.is_string()) {
            // stoll throws on text without a leading number, and the handler below then leaves the
            // spin box alone, as it does for the two explicit throws.
            value = std::stoll(rate.get<std::string>());
        } else {
            throw std::runtime_error("not a number");
        }
        if (!adv_panel || !adv_panel->adv_audio_samplerate) throw std::runtime_error("no panel");
        // The value is limited to the int range before the cast, so a huge rate cannot wrap into a
        // wrong one. The spin box then applies its own range.
        const long long clamped = std::clamp<long long>(value, INT32_MIN, INT32_MAX);
        adv_panel->adv_audio_samplerate->setValue(static_cast<int>(clamped));
    } catch (const std::exception&) {
        // The spin box keeps its value.
    }
    load_image();
    update_model_specs();
    _update_config_display();
    _refresh_preview_tasks();
}

// A missing path, a missing file and a file that Qt cannot decode all end in the grey "No Image"
// text; only an exception shows the red "Error".
void ProcessWindow::load_image() {
    try {
        const std::string path = selected_model_data.is_object() && selected_model_data.contains("image_path") &&
                                         selected_model_data["image_path"].is_string()
                                     ? selected_model_data["image_path"].get<std::string>()
                                     : std::string();
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec)) {
            image_label->setText("No Image");
            image_label->setStyleSheet("color: grey;");
            return;
        }
        QPixmap pixmap(qs(path));
        if (pixmap.isNull()) {
            image_label->setText("No Image");
            image_label->setStyleSheet("color: grey;");
            return;
        }
        // The image is fitted into a 150 by 150 box with its proportions kept, so 300 by 600
        // becomes 75 by 150. Small images are enlarged.
        image_label->setPixmap(pixmap.scaled(150, 150, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } catch (const std::exception&) {
        image_label->setText("Error");
        image_label->setStyleSheet("color: red;");
    }
}

// All three texts are formed before the label is touched. If one throws, the label shows dashes in
// red instead of a mix of old and new values.
void ProcessWindow::update_model_specs() {
    try {
        const QString res = resolution_form(selected_model_data);
        const QString orient = orientation_form(selected_model_data);
        const QString codec = codec_form(selected_model_data);
        model_specs_label->setText("Resolution: " + res + "\nOrientation: " + orient + "\nCodec: " + codec);
        model_specs_label->setStyleSheet("color: grey; font-size: 9pt;");
        _update_config_display();
    } catch (const std::exception&) {
        model_specs_label->setText(QString::fromUtf8("Resolution: —\nOrientation: —\nCodec: —"));
        model_specs_label->setStyleSheet("color: red; font-size: 9pt;");
    }
}

// Takes the model lines from selected_model_data but the options from the check boxes, so the
// options line shows what the user has set now, not what the preset holds.
void ProcessWindow::_update_config_display() {
    config_model_label->setText(value_text(get_or(selected_model_data, "name", "—")));
    config_resolution_label->setText(resolution_form(selected_model_data));
    config_orientation_label->setText(orientation_form(selected_model_data));
    const QString codec = codec_form(selected_model_data);
    // codec_form can return an empty text, which would leave this label blank, so the dash
    // replaces it.
    config_codec_label->setText(codec.isEmpty() ? kDash : codec);
    QStringList options;
    if (flipped_checkbox->isChecked()) options << QString::fromUtf8("Flipped 180°");
    if (rotation_disable_checkbox->isChecked()) options << "No rotation";
    if (fps30_checkbox->isChecked()) options << "30fps";
    if (!options.isEmpty()) {
        config_options_label->setText(options.join(", "));
        config_options_label->setStyleSheet("color: black; font-size: 9pt;");
    } else {
        config_options_label->setText("Standard settings");
        config_options_label->setStyleSheet("color: grey; font-size: 9pt;");
    }
}

// The model stays as it was selected; the labels and the preview tasks are brought up to date with
// the changed option.
void ProcessWindow::_on_processing_option_changed() {
    _update_config_display();
    _refresh_preview_tasks();
}

}  // namespace qvr
