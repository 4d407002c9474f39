// A minimal options panel for the window tests while the real panel is not part of the
// build: the widgets the window keeps, with their initial values, and the callbacks
// connected as the real panel connects them. Weak, so the real panel replaces it.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "gui/options_panel.h"
#include "presets/advanced_settings.h"

namespace qvr {

namespace {

// Supplies a panel with real widgets but mostly constant answers, so a window can be built and
// driven without the full options panel. The factory below creates it, fills the size list and
// file name, and then connects the widgets to whichever callbacks were given. User changes travel
// from a widget signal through those callbacks to the window, while the window reads values back
// through the widgets and the overridden getters. Only the hardware acceleration and sample rate
// getters follow their widgets.
class StandInPanel : public OptionsPanel {
public:
    StandInPanel() {
        // Passing the panel installs the layout on it, so widgets added later become the panel's
        // children and are deleted with it.
        auto* layout = new QVBoxLayout(this);
        image_label = new QLabel();
        image_label->setFixedSize(150, 150);
        size_dropdown = new QComboBox();
        // The dash is outside ASCII, so the literal is converted explicitly from UTF-8.
        model_specs_label = new QLabel(QString::fromUtf8("Resolution: —\nOrientation: —\nCodec: —"));
        config_file_label = new QLabel();
        config_browse_button = new QPushButton("Browse...");
        rotation_disable_checkbox = new QCheckBox("Disable Auto-Rotation");
        flipped_checkbox = new QCheckBox(QString::fromUtf8("Flip 180°"));
        fps30_checkbox = new QCheckBox("Force 30fps");
        config_model_label = new QLabel(QString::fromUtf8("—"));
        config_resolution_label = new QLabel(QString::fromUtf8("—"));
        config_orientation_label = new QLabel(QString::fromUtf8("—"));
        config_codec_label = new QLabel(QString::fromUtf8("—"));
        config_options_label = new QLabel("Standard settings");
        encoder_label = new QLabel(QString::fromUtf8("—"));
        fps_label = new QLabel(QString::fromUtf8("—"));
        eta_total_label = new QLabel(QString::fromUtf8("—"));
        current_file_label = new QLabel(QString::fromUtf8("—"));
        adv_audio_samplerate = new QSpinBox();
        // The range has to come before the value: a new spin box stops at 99 and would cut 48000
        // down to that.
        adv_audio_samplerate->setRange(8000, 384000);
        adv_audio_samplerate->setSingleStep(1000);
        adv_audio_samplerate->setValue(48000);
        adv_hwaccel = new QCheckBox("Hardware Acceleration (Nvidia hardware only)");
        // The element type is spelled out because the pointers have different widget types and no
        // common type could be deduced. A new widget has to be added to this list too, or it gets
        // no parent and no place in the layout.
        for (QWidget* w : std::initializer_list<QWidget*>{
                 image_label, size_dropdown, model_specs_label, config_file_label, config_browse_button,
                 rotation_disable_checkbox, flipped_checkbox, fps30_checkbox, config_model_label,
                 config_resolution_label, config_orientation_label, config_codec_label, config_options_label,
                 encoder_label, fps_label, eta_total_label, current_file_label, adv_audio_samplerate, adv_hwaccel})
            layout->addWidget(w);
    }
    // Refreshes nothing and only counts the calls.
    void update_ffmpeg_info() override { ++ffmpeg_info_updates; }
    // Reports every settings slot as absent, in keeping with the fixed values returned by most
    // getters below.
    bool has_slot(SettingsSlot) const override { return false; }
    bool use_crf() const override { return false; }
    double crf() const override { return 0; }
    std::string preset() const override { return ""; }
    std::string output_pix_fmt() const override { return ""; }
    bool hwaccel() const override { return adv_hwaccel->isChecked(); }
    bool include_audio() const override { return true; }
    // The spin box clamps what it is given, so the result stays between 8000 and 384000.
    int audio_samplerate() const override { return adv_audio_samplerate->value(); }
    std::string vtag() const override { return ""; }
    std::string encoder_override() const override { return ""; }
    std::string video_filter() const override { return ""; }
    std::string audio_filter() const override { return ""; }
    std::string global_args() const override { return ""; }
    std::string output_args() const override { return ""; }
    bool filters_enabled() const override { return false; }
    bool gradient_enabled() const override { return false; }
    int sample_size() const override { return 16; }
    double sample_region() const override { return 0.15; }
    double corner_offset() const override { return 0.02; }
    double smoothing_factor() const override { return 0.5; }
    bool cache_gradient() const override { return false; }
    bool zoom_enabled() const override { return false; }
    double zoom_level() const override { return 0.925; }
    double edge_blend() const override { return 0.025; }
    double edge_blend_bottom() const override { return 0.0125; }
    double edge_crop() const override { return 0.005; }
    int ffmpeg_info_updates = 0;
};

}  // namespace

// A weak symbol gives way to an ordinary definition with the same signature when both are linked.
// For that it needs external linkage, which is why it stands outside the unnamed namespace that
// hides the class.
__attribute__((weak)) OptionsPanel* create_ui_panel(AdvancedSettings& settings, QWidget* parent,
                                                    ConfigManager* config_manager,
                                                    const std::vector<std::string>& sizes_for_dropdown,
                                                    const std::string& config_file_name,
                                                    const OptionsPanelCallbacks& callbacks) {
    (void)settings;
    (void)parent;
    (void)config_manager;
    // The panel starts without a parent, since the parent argument is unused, so the caller has to
    // place it in a widget tree or delete it.
    auto* panel = new StandInPanel();
    // Names are added before the signal is connected. The first item moves the current index from
    // -1 to 0, which would otherwise call the window back while it is still waiting for its panel.
    // Repeated names become separate entries.
    for (const auto& name : sizes_for_dropdown) panel->size_dropdown->addItem(QString::fromStdString(name));
    panel->config_file_label->setText(QString::fromStdString(config_file_name));
    // Calling an empty std::function throws, so a callback that was not given is never connected.
    // This one receives the new index directly from the signal.
    if (callbacks.on_model_selected_callback)
        QObject::connect(panel->size_dropdown, &QComboBox::currentIndexChanged, panel,
                         callbacks.on_model_selected_callback);
    if (callbacks.on_processing_option_changed_callback) {
        // The three boxes share one callback without arguments, so the lambda discards the checked
        // state. It copies the callback because the connection outlives this call and the
        // reference parameter may not.
        for (QCheckBox* box : {panel->rotation_disable_checkbox, panel->flipped_checkbox, panel->fps30_checkbox})
            QObject::connect(box, &QCheckBox::toggled, panel, [cb = callbacks.on_processing_option_changed_callback] {
                cb();
            });
    }
    if (callbacks.on_change_callback) {
        QObject::connect(panel->adv_audio_samplerate, &QSpinBox::valueChanged, panel,
                         [cb = callbacks.on_change_callback] { cb(); });
        // Shares the settings callback with the sample rate box. Using the panel as context ends
        // the connection when the panel is destroyed.
        QObject::connect(panel->adv_hwaccel, &QCheckBox::toggled, panel, [cb = callbacks.on_change_callback] { cb(); });
    }
    if (callbacks.on_config_browse_callback)
        QObject::connect(panel->config_browse_button, &QPushButton::clicked, panel,
                         [cb = callbacks.on_config_browse_callback] { cb(); });
    return panel;
}

}  // namespace qvr
