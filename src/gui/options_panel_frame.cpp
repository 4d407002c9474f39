// The options panel's frame: two read-only status groups ("Current Configuration",
// "Processing Status") above the seven tabs, and the slots the settings model reads.

#include "gui/options_panel_widget.h"

#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "presets/advanced_settings.h"

namespace qvr::options_panel {

namespace {

// A page in a frameless, resizable scroll area, added to the tab widget under title.
void add_wrapped_tab(QTabWidget* tabs, QWidget* page, const QString& title) {
    auto* scroll = new QScrollArea();
    // The scroll area takes ownership of the page. Qt requires the page to have its layout before
    // this call, or it stays invisible, which is why the page builders call setLayout before they
    // return.
    scroll->setWidget(page);
    // Lets the page grow with the viewport; without it the page would keep its own size hint and
    // leave the rest of the tab empty.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    tabs->addTab(scroll, title);
}

}  // namespace

// Lies outside the unnamed namespace because the other tabs use it too. An empty style skips
// setStyleSheet, so the label keeps the inherited look. The label has no parent until a layout
// that holds it is set on a widget.
QLabel* styled_label(const QString& text, const QString& style) {
    auto* l = new QLabel(text);
    if (!style.isEmpty()) l->setStyleSheet(style);
    return l;
}

// Maps a slot to the member that holds its control. The result is a plain QWidget pointer, so a
// caller that wants a value must cast it to the real type, such as QDoubleSpinBox for adv_crf. The
// panel keeps ownership. Pointers are assigned while build() runs, so slots are meant to be read
// after it.
QWidget* OptionsPanelWidget::slot_widget(SettingsSlot slot) const {
    switch (slot) {
        case SettingsSlot::adv_use_crf: return adv_use_crf;
        case SettingsSlot::adv_crf: return adv_crf;
        case SettingsSlot::adv_preset: return adv_preset;
        case SettingsSlot::adv_output_pix_fmt: return adv_output_pix_fmt;
        case SettingsSlot::adv_hwaccel: return adv_hwaccel;
        case SettingsSlot::adv_include_audio: return adv_include_audio;
        case SettingsSlot::adv_audio_samplerate: return adv_audio_samplerate;
        case SettingsSlot::adv_vtag: return adv_vtag;
        case SettingsSlot::adv_encoder_override: return adv_encoder_override;
        case SettingsSlot::adv_video_filter: return adv_video_filter;
        case SettingsSlot::adv_audio_filter: return adv_audio_filter;
        case SettingsSlot::adv_global_args: return adv_global_args;
        case SettingsSlot::adv_output_args: return adv_output_args;
        case SettingsSlot::enable_filters_checkbox: return enable_filters_checkbox;
        case SettingsSlot::opengl_status_label: return opengl_status_label;
        case SettingsSlot::gradient_enabled_checkbox: return gradient_enabled_checkbox;
        case SettingsSlot::sample_size_spin: return sample_size_spin;
        case SettingsSlot::sample_region_spin: return sample_region_spin;
        case SettingsSlot::corner_offset_spin: return corner_offset_spin;
        case SettingsSlot::smoothing_factor_spin: return smoothing_factor_spin;
        case SettingsSlot::cache_gradient_checkbox: return cache_gradient_checkbox;
        case SettingsSlot::zoom_enabled_checkbox: return zoom_enabled_checkbox;
        case SettingsSlot::zoom_level_spin: return zoom_level_spin;
        case SettingsSlot::edge_blend_spin: return edge_blend_spin;
        case SettingsSlot::edge_blend_bottom_spin: return edge_blend_bottom_spin;
        case SettingsSlot::edge_crop_spin: return edge_crop_spin;
        case SettingsSlot::ffmpeg_mode_label: return ffmpeg_mode_label;
        case SettingsSlot::ffmpeg_version_label: return ffmpeg_version_label;
        case SettingsSlot::ffmpeg_encoders_label: return ffmpeg_encoders_label;
        case SettingsSlot::ffmpeg_selected_codec_label: return ffmpeg_selected_codec_label;
        case SettingsSlot::ffmpeg_download_button: return ffmpeg_download_button;
        case SettingsSlot::config_model_label: return config_model_label;
        case SettingsSlot::config_resolution_label: return config_resolution_label;
        case SettingsSlot::config_orientation_label: return config_orientation_label;
        case SettingsSlot::config_codec_label: return config_codec_label;
        case SettingsSlot::config_options_label: return config_options_label;
        case SettingsSlot::encoder_label: return encoder_label;
        case SettingsSlot::fps_label: return fps_label;
        case SettingsSlot::eta_total_label: return eta_total_label;
        case SettingsSlot::current_file_label: return current_file_label;
        case SettingsSlot::image_label: return image_label;
        case SettingsSlot::size_dropdown: return size_dropdown;
        case SettingsSlot::model_specs_label: return model_specs_label;
        case SettingsSlot::config_file_label: return config_file_label;
        case SettingsSlot::config_browse_button: return config_browse_button;
        case SettingsSlot::rotation_disable_checkbox: return rotation_disable_checkbox;
        case SettingsSlot::flipped_checkbox: return flipped_checkbox;
        case SettingsSlot::fps30_checkbox: return fps30_checkbox;
        // This slot yields the panel itself, and build() assigns the pointer only as its last
        // step.
        case SettingsSlot::ui_panel: return ui_panel_;
    }
    // Reached only for a value outside the listed cases. With no default label in the switch, a
    // compiler that warns about unhandled enumerators can point out a slot added without a case.
    return nullptr;
}

// Assembles the whole panel: status groups first, then the tabs from left to right, then the first
// FFmpeg fill. The order matters where a later step uses widgets created by an earlier one.
// Missing or mistyped defaults throw out of this method. It is meant to run once, since Qt refuses
// a second layout on a widget that already has one.
void OptionsPanelWidget::build(const std::vector<std::string>& sizes_for_dropdown,
                               const std::string& config_file_name) {
    // The reference stays valid for all of build() whether DEFAULTS() returns a reference or a
    // temporary, as binding to a const reference extends a temporary's life.
    const json& d = AdvancedSettings::DEFAULTS();

    auto* panel_layout = new QVBoxLayout();
    panel_layout->setContentsMargins(0, 5, 0, 0);
    panel_layout->setSpacing(0);

    // The two groups sit side by side in this row, above the tabs.
    auto* panels_layout = new QHBoxLayout();
    panels_layout->setSpacing(15);

    // Current Configuration
    auto* config_group = new QGroupBox(QStringLiteral("Current Configuration"));
    auto* config_form = new QFormLayout();
    config_form->setSpacing(3);
    // These labels start with placeholders and nothing in build() fills them; other code reaches
    // them through slot_widget().
    config_model_label = styled_label(kDash, QStringLiteral("font-weight: bold;"));
    config_form->addRow(QStringLiteral("Model:"), config_model_label);
    config_resolution_label = styled_label(kDash, {});
    config_form->addRow(QStringLiteral("Resolution:"), config_resolution_label);
    config_orientation_label = styled_label(kDash, {});
    config_form->addRow(QStringLiteral("Orientation:"), config_orientation_label);
    config_codec_label = styled_label(kDash, {});
    config_form->addRow(QStringLiteral("Codec:"), config_codec_label);
    // This label begins with a sentence instead of the dash.
    config_options_label = styled_label(QStringLiteral("Standard settings"), QStringLiteral("color: grey; font-size: 9pt;"));
    config_form->addRow(QStringLiteral("Options:"), config_options_label);
    config_group->setLayout(config_form);
    panels_layout->addWidget(config_group);

    // Processing Status
    auto* status_group = new QGroupBox(QStringLiteral("Processing Status"));
    auto* status_form = new QFormLayout();
    status_form->setSpacing(3);
    // The status labels follow the same pattern, in grey.
    encoder_label = styled_label(kDash, QStringLiteral("color: grey;"));
    status_form->addRow(QStringLiteral("Encoder:"), encoder_label);
    fps_label = styled_label(kDash, QStringLiteral("color: grey;"));
    status_form->addRow(QStringLiteral("Speed:"), fps_label);
    eta_total_label = styled_label(kDash, QStringLiteral("color: grey;"));
    status_form->addRow(QStringLiteral("Batch ETA:"), eta_total_label);
    current_file_label = styled_label(kDash, QStringLiteral("color: grey; font-style: italic;"));
    status_form->addRow(QStringLiteral("Current:"), current_file_label);
    status_group->setLayout(status_form);
    panels_layout->addWidget(status_group);

    panel_layout->addLayout(panels_layout);

    tabs = new QTabWidget();
    // Takes no defaults argument, because the model tab reads AdvancedSettings::DEFAULTS() itself.
    add_wrapped_tab(tabs, build_model_tab(sizes_for_dropdown, config_file_name), QStringLiteral("Model"));
    add_wrapped_tab(tabs, build_quality_tab(d), QStringLiteral("Quality"));
    add_wrapped_tab(tabs, build_codecs_tab(d), QStringLiteral("Codecs"));
    add_wrapped_tab(tabs, build_ffmpeg_filters_tab(d), QStringLiteral("FFmpeg Filters"));
    // Hands over only the nested "filters" object, so keys inside that builder are relative to it.
    add_wrapped_tab(tabs, build_opengl_tab(d.at("filters")), QStringLiteral("OpenGL Filters"));
    // The switch got its default before its signal was connected, so the handler has not run yet.
    // This call brings the controls in line with it: with filters off by default, the eleven
    // controls start greyed out. It must follow build_opengl_tab(), which creates the switch and
    // the controls. Any nonzero number counts as on, so 1 serves as well as Qt's own checked
    // value, 2.
    on_filters_toggled(enable_filters_checkbox->isChecked() ? 1 : 0);
    add_wrapped_tab(tabs, build_expert_tab(d), QStringLiteral("Expert"));
    add_wrapped_tab(tabs, build_ffmpeg_info_tab(), QStringLiteral("FFmpeg Info"));

    // Needs the labels from build_ffmpeg_info_tab(). It runs inside build(), so the panel is not
    // finished until the FFmpeg queries have returned.
    _populate_ffmpeg_info();

    panel_layout->addWidget(tabs);
    // Setting the layout makes the panel the parent of the groups and tabs added to it, which also
    // settles who deletes them.
    setLayout(panel_layout);
    ui_panel_ = this;
}
}  // namespace qvr::options_panel
