#pragma once
// What the settings model reads of the options panel. The panel (built with widgets
// further up, in the window's libraries) implements this interface; the settings
// model holds a pointer to it, nullptr while no panel exists.

#include <string>

namespace qvr {

// The widget slots of the options panel, in the order in which the settings object
// lists them.
enum class SettingsSlot {
    // encoding options
    adv_use_crf, adv_crf, adv_preset, adv_output_pix_fmt, adv_hwaccel, adv_include_audio,
    adv_audio_samplerate, adv_vtag, adv_encoder_override, adv_video_filter, adv_audio_filter,
    adv_global_args, adv_output_args,
    // GPU filters
    enable_filters_checkbox, opengl_status_label, gradient_enabled_checkbox, sample_size_spin,
    sample_region_spin, corner_offset_spin, smoothing_factor_spin, cache_gradient_checkbox,
    zoom_enabled_checkbox, zoom_level_spin, edge_blend_spin, edge_blend_bottom_spin, edge_crop_spin,
    // FFmpeg information
    ffmpeg_mode_label, ffmpeg_version_label, ffmpeg_encoders_label, ffmpeg_selected_codec_label,
    ffmpeg_download_button,
    // status
    config_model_label, config_resolution_label, config_orientation_label, config_codec_label,
    config_options_label, encoder_label, fps_label, eta_total_label, current_file_label,
    // model and processing options
    image_label, size_dropdown, model_specs_label, config_file_label, config_browse_button,
    rotation_disable_checkbox, flipped_checkbox, fps30_checkbox,
    // the whole panel
    ui_panel,
};
inline constexpr int SETTINGS_SLOT_COUNT = static_cast<int>(SettingsSlot::ui_panel) + 1;

class SettingsPanel {
public:
    virtual ~SettingsPanel() = default;

    // Whether the panel has filled this slot with its widget.
    virtual bool has_slot(SettingsSlot slot) const = 0;

    // Encoding option widgets (texts exactly as typed).
    virtual bool use_crf() const = 0;                 // adv_use_crf, checked state
    virtual double crf() const = 0;                   // adv_crf, value
    virtual std::string preset() const = 0;           // adv_preset, current text
    virtual std::string output_pix_fmt() const = 0;   // adv_output_pix_fmt, current text
    virtual bool hwaccel() const = 0;                 // adv_hwaccel
    virtual bool include_audio() const = 0;           // adv_include_audio
    virtual int audio_samplerate() const = 0;         // adv_audio_samplerate, value
    virtual std::string vtag() const = 0;             // adv_vtag
    virtual std::string encoder_override() const = 0; // adv_encoder_override
    virtual std::string video_filter() const = 0;     // adv_video_filter
    virtual std::string audio_filter() const = 0;     // adv_audio_filter
    virtual std::string global_args() const = 0;      // adv_global_args
    virtual std::string output_args() const = 0;      // adv_output_args

    // GPU filter widgets.
    virtual bool filters_enabled() const = 0;         // enable_filters_checkbox
    virtual bool gradient_enabled() const = 0;        // gradient_enabled_checkbox
    virtual int sample_size() const = 0;              // sample_size_spin
    virtual double sample_region() const = 0;         // sample_region_spin
    virtual double corner_offset() const = 0;         // corner_offset_spin
    virtual double smoothing_factor() const = 0;      // smoothing_factor_spin
    virtual bool cache_gradient() const = 0;          // cache_gradient_checkbox
    virtual bool zoom_enabled() const = 0;            // zoom_enabled_checkbox
    virtual double zoom_level() const = 0;            // zoom_level_spin
    virtual double edge_blend() const = 0;            // edge_blend_spin
    virtual double edge_blend_bottom() const = 0;     // edge_blend_bottom_spin
    virtual double edge_crop() const = 0;             // edge_crop_spin
};

}  // namespace qvr
