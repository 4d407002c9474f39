#pragma once
// The options panel: the widget half of AdvancedSettings. The window builds it once with
// create_ui_panel, places the returned widget in its layout and keeps references to the
// widgets it writes itself (model tab, processing options, status labels).

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "presets/settings_panel.h"

class QLabel;
class QComboBox;
class QPushButton;
class QCheckBox;
class QSpinBox;
class QDoubleSpinBox;
class QLineEdit;
class QTabWidget;

namespace qvr {

class AdvancedSettings;
class ConfigManager;

// The five optional callbacks; an empty one is not connected.
struct OptionsPanelCallbacks {
    std::function<void()> on_change_callback;
    std::function<void(int)> on_model_selected_callback;
    std::function<void()> on_processing_option_changed_callback;
    std::function<void()> on_config_browse_callback;
    std::function<void()> on_ffmpeg_download_callback;
};

// The panel's widgets that the window reads and writes through its own references
// (model tab, processing options, status groups). The panel holds them; the window
// keeps a copy of the same pointers.
struct PanelWidgetRefs {
    QLabel* image_label = nullptr;
    QComboBox* size_dropdown = nullptr;
    QLabel* model_specs_label = nullptr;
    QLabel* config_file_label = nullptr;
    QPushButton* config_browse_button = nullptr;
    QCheckBox* rotation_disable_checkbox = nullptr;
    QCheckBox* flipped_checkbox = nullptr;
    QCheckBox* fps30_checkbox = nullptr;
    QLabel* config_model_label = nullptr;
    QLabel* config_resolution_label = nullptr;
    QLabel* config_orientation_label = nullptr;
    QLabel* config_codec_label = nullptr;
    QLabel* config_options_label = nullptr;
    QLabel* encoder_label = nullptr;
    QLabel* fps_label = nullptr;
    QLabel* eta_total_label = nullptr;
    QLabel* current_file_label = nullptr;
};

class OptionsPanel : public QWidget, public SettingsPanel, public PanelWidgetRefs {
    Q_OBJECT
public:
    // Widgets the window reaches through the panel only.
    QSpinBox* adv_audio_samplerate = nullptr;
    QCheckBox* adv_hwaccel = nullptr;

    // Encoding options (tabs "Quality", "Codecs", "FFmpeg Filters", "Expert").
    QCheckBox* adv_use_crf = nullptr;
    QDoubleSpinBox* adv_crf = nullptr;
    QComboBox* adv_preset = nullptr;
    QComboBox* adv_output_pix_fmt = nullptr;
    QCheckBox* adv_include_audio = nullptr;
    QLineEdit* adv_vtag = nullptr;
    QLineEdit* adv_encoder_override = nullptr;
    QLineEdit* adv_video_filter = nullptr;
    QLineEdit* adv_audio_filter = nullptr;
    QLineEdit* adv_global_args = nullptr;
    QLineEdit* adv_output_args = nullptr;

    // GPU filter controls (tab "OpenGL Filters").
    QCheckBox* enable_filters_checkbox = nullptr;
    QLabel* opengl_status_label = nullptr;
    QCheckBox* gradient_enabled_checkbox = nullptr;
    QSpinBox* sample_size_spin = nullptr;
    QDoubleSpinBox* sample_region_spin = nullptr;
    QDoubleSpinBox* corner_offset_spin = nullptr;
    QDoubleSpinBox* smoothing_factor_spin = nullptr;
    QCheckBox* cache_gradient_checkbox = nullptr;
    QCheckBox* zoom_enabled_checkbox = nullptr;
    QDoubleSpinBox* zoom_level_spin = nullptr;
    QDoubleSpinBox* edge_blend_spin = nullptr;
    QDoubleSpinBox* edge_blend_bottom_spin = nullptr;
    QDoubleSpinBox* edge_crop_spin = nullptr;

    // FFmpeg information (tab "FFmpeg Info").
    QLabel* ffmpeg_mode_label = nullptr;
    QLabel* ffmpeg_version_label = nullptr;
    QLabel* ffmpeg_encoders_label = nullptr;
    QLabel* ffmpeg_selected_codec_label = nullptr;
    QPushButton* ffmpeg_download_button = nullptr;

    // The seven tabs, in order: "Model", "Quality", "Codecs", "FFmpeg Filters",
    // "OpenGL Filters", "Expert", "FFmpeg Info"; each page sits in its own scroll area.
    QTabWidget* tabs = nullptr;

    // Refills the FFmpeg information tab (mode, version, HEVC encoders).
    virtual void update_ffmpeg_info() = 0;
    // Asks FFmpeg again and writes the four labels; a failure is printed and shown in
    // the mode label, never passed on.
    virtual void _populate_ffmpeg_info() = 0;
    // Probes OpenGL 4.3 and writes the availability line.
    virtual void update_opengl_status() = 0;
    // Enables the eleven gradient and zoom controls when state is non-zero (a check
    // state or a truth value), disables them otherwise.
    virtual void on_filters_toggled(int state) = 0;
    // Shows an EncodingSettings record (possibly partial) in the option and filter
    // widgets. Values go to the widgets as they are (the widgets clamp and round);
    // a value of the wrong kind throws std::invalid_argument, leaving the widgets
    // already set as they are.
    virtual void set_settings(const nlohmann::ordered_json& settings) = 0;

protected:
    using QWidget::QWidget;
};

// Builds the panel (no parent: the caller places it), attaches it to `settings` so that
// get_current_settings reads its widgets, and returns it. `parent` and `config_manager`
// are kept for the caller's record only. Each callback is connected only when given,
// after every widget holds its initial value.
OptionsPanel* create_ui_panel(AdvancedSettings& settings, QWidget* parent, ConfigManager* config_manager,
                              const std::vector<std::string>& sizes_for_dropdown,
                              const std::string& config_file_name, const OptionsPanelCallbacks& callbacks);

// The panel's operations as the settings object offers them: each works on the panel
// attached to `settings` and does nothing while no panel has been built.
namespace advanced_settings {
OptionsPanel* panel_of(const AdvancedSettings& settings);
void set_settings(AdvancedSettings& settings, const nlohmann::ordered_json& record);
void update_ffmpeg_info(AdvancedSettings& settings);
void update_opengl_status(AdvancedSettings& settings);
void on_filters_toggled(AdvancedSettings& settings, int state);
}  // namespace advanced_settings

}  // namespace qvr
