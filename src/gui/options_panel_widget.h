/*
 * Presents the contents of the options panel's controls as plain typed values, so callers can read
 * settings without touching Qt widgets. The getters look at inherited control pointers directly,
 * without testing them, so those controls have to exist before a getter is called. Information
 * flows the other way through the set_settings and update methods. The notify_on helpers tie
 * changes in the controls to one shared on-change callback, which receives no arguments and
 * therefore has to read the new values back through the getters.
 */
#pragma once
// The options panel's widget class, shared by the files that build and fill its sections:
// options_panel_frame.cpp (frame and status groups), options_panel_model_tab.cpp,
// options_panel_encoding_tabs.cpp, options_panel_opengl_filters.cpp,
// options_panel_ffmpeg_info.cpp and options_panel_apply_settings.cpp.
// Only the gui library includes it.

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QString>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/options_panel.h"

namespace qvr::options_panel {

using json = nlohmann::ordered_json;

inline const QString kDash = QStringLiteral("\u2014");

// QString holds UTF-16 and these std::strings hold UTF-8, so text with non-ASCII letters survives
// the trip through both helpers.
inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }

QLabel* styled_label(const QString& text, const QString& style);

class OptionsPanelWidget final : public OptionsPanel {
public:
    // The panel starts without a parent, so whoever creates it must place it in a layout or delete
    // it. The callbacks are copied, so the caller's struct need not outlive the panel.
    explicit OptionsPanelWidget(const OptionsPanelCallbacks& callbacks) : OptionsPanel(nullptr), cb_(callbacks) {}

    void build(const std::vector<std::string>& sizes_for_dropdown, const std::string& config_file_name);

    // SettingsPanel
    bool has_slot(SettingsSlot slot) const override { return slot_widget(slot) != nullptr; }
    // This getter and those below ask the control at the moment of the call and keep no copy, so
    // two calls may differ if the user edits in between. Like other access to Qt widgets, they
    // belong on the GUI thread.
    bool use_crf() const override { return adv_use_crf->isChecked(); }
    double crf() const override { return adv_crf->value(); }
    // The visible item text is itself the setting's value, so rewording or translating an entry of
    // the list would change what callers receive.
    std::string preset() const override { return ss(adv_preset->currentText()); }
    std::string output_pix_fmt() const override { return ss(adv_output_pix_fmt->currentText()); }
    bool hwaccel() const override { return adv_hwaccel->isChecked(); }
    bool include_audio() const override { return adv_include_audio->isChecked(); }
    int audio_samplerate() const override { return adv_audio_samplerate->value(); }
    std::string vtag() const override { return ss(adv_vtag->text()); }
    std::string encoder_override() const override { return ss(adv_encoder_override->text()); }
    std::string video_filter() const override { return ss(adv_video_filter->text()); }
    std::string audio_filter() const override { return ss(adv_audio_filter->text()); }
    std::string global_args() const override { return ss(adv_global_args->text()); }
    std::string output_args() const override { return ss(adv_output_args->text()); }
    bool filters_enabled() const override { return enable_filters_checkbox->isChecked(); }
    bool gradient_enabled() const override { return gradient_enabled_checkbox->isChecked(); }
    int sample_size() const override { return sample_size_spin->value(); }
    double sample_region() const override { return sample_region_spin->value(); }
    double corner_offset() const override { return corner_offset_spin->value(); }
    double smoothing_factor() const override { return smoothing_factor_spin->value(); }
    bool cache_gradient() const override { return cache_gradient_checkbox->isChecked(); }
    bool zoom_enabled() const override { return zoom_enabled_checkbox->isChecked(); }
    double zoom_level() const override { return zoom_level_spin->value(); }
    double edge_blend() const override { return edge_blend_spin->value(); }
    double edge_blend_bottom() const override { return edge_blend_bottom_spin->value(); }
    double edge_crop() const override { return edge_crop_spin->value(); }

    // OptionsPanel
    void update_ffmpeg_info() override {
        // While the mode label does not exist there is nothing to fill in, and the request is
        // dropped. Calling _populate_ffmpeg_info directly bypasses this test.
        if (ffmpeg_mode_label) _populate_ffmpeg_info();
    }
    void _populate_ffmpeg_info() override;
    void update_opengl_status() override;
    void on_filters_toggled(int state) override;
    void set_settings(const json& settings) override;

private:
    // A null result means that the panel has no control for the slot; has_slot is defined by
    // exactly that.
    QWidget* slot_widget(SettingsSlot slot) const;

    QWidget* build_model_tab(const std::vector<std::string>& sizes, const std::string& config_file_name);
    QWidget* build_quality_tab(const json& d);
    QWidget* build_codecs_tab(const json& d);
    QWidget* build_ffmpeg_filters_tab(const json& d);
    QWidget* build_opengl_tab(const json& filters);
    QWidget* build_expert_tab(const json& d);
    QWidget* build_ffmpeg_info_tab();

    // Connects a widget's change signal to the on-change callback, only when it is given.
    template <class Widget, class Signal>
    void notify_on(Widget* w, Signal signal) {
        // Testing once here means that the connected handler never has to deal with an empty
        // callback.
        if (!cb_.on_change_callback) return;
        // The handler holds its own copy of the callback, so a later change to cb_ does not reach
        // existing connections. Its parameter pack accepts and drops whatever the signal carries
        // (bool, int, double or text), which lets one lambda serve all the helpers below. Passing
        // this as context makes Qt drop the connection when the panel is destroyed.
        connect(w, signal, this, [f = cb_.on_change_callback](const auto&...) { f(); });
    }
    void notify_on_toggle(QCheckBox* b) { notify_on(b, &QCheckBox::toggled); }
    void notify_on_state(QCheckBox* b) { notify_on(b, &QCheckBox::stateChanged); }
    void notify_on_value(QSpinBox* s) { notify_on(s, &QSpinBox::valueChanged); }
    void notify_on_value(QDoubleSpinBox* s) { notify_on(s, &QDoubleSpinBox::valueChanged); }
    void notify_on_text(QComboBox* c) { notify_on(c, &QComboBox::currentTextChanged); }
    // Unlike textEdited, textChanged also fires when code sets the text, so filling the field from
    // a program runs the callback too unless signals are blocked.
    void notify_on_text(QLineEdit* e) { notify_on(e, &QLineEdit::textChanged); }

    QCheckBox* processing_checkbox(const QString& text, bool checked);
    QLineEdit* option_line_edit(const QString& placeholder, const json& value, const QString& tooltip);
    QDoubleSpinBox* filter_real_spin(double lo, double hi, double step, const json& value, const QString& tooltip);
    void reset_ffmpeg_labels();
    void show_ffmpeg_error();

    OptionsPanelCallbacks cb_;
    QWidget* ui_panel_ = nullptr;
};

}  // namespace qvr::options_panel
