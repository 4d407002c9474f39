#pragma once
// The options panel: the widget half of AdvancedSettings. The window builds it once with
// create_ui_panel, places the returned widget in its layout and keeps references to the
// widgets it writes itself (model tab, processing options, status labels).

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "presets/settings_panel.h"

class QLabel;
class QComboBox;
class QPushButton;
class QCheckBox;
class QSpinBox;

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

class OptionsPanel : public QWidget, public SettingsPanel {
    Q_OBJECT
public:
    // Widgets the window reads and writes through its own references.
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
    QSpinBox* adv_audio_samplerate = nullptr;
    QCheckBox* adv_hwaccel = nullptr;

    // Refills the FFmpeg information tab (mode, version, HEVC encoders).
    virtual void update_ffmpeg_info() = 0;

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

}  // namespace qvr
