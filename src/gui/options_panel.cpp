// The options panel: two read-only status groups above seven tabs of options. Every
// widget starts from AdvancedSettings::DEFAULTS and is wired to a callback only after
// it holds its initial value, so building the panel reports no change.

#include "gui/options_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <climits>
#include <iostream>
#include <stdexcept>

#include "gpu/filter_utils.h"
#include "presets/advanced_settings.h"
#include "provisioning/mode_detect.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr {

using json = nlohmann::ordered_json;

namespace {

const QString kDash = QStringLiteral("\u2014");

// Construction texts and style sheets of the four FFmpeg information labels.
const QString kModeInitialText = QStringLiteral("Detecting...");
const QString kModeInitialStyle = QStringLiteral("font-weight: bold;");
const QString kSelectedCodecStyle = QStringLiteral("font-weight: bold; color: green;");

const char* const kPixelFormats[] = {"yuv420p", "yuv422p", "yuv444p", "yuv420p10le", "yuv444p10le"};
const char* const kHevcFragments[] = {"hevc", "h265", "x265", "kvazaar"};

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

bool is_hevc_name(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* f : kHevcFragments) {
        if (lower.find(f) != std::string::npos) return true;
    }
    return false;
}

[[noreturn]] void bad_value(const std::string& key, const char* needed, const json& value) {
    throw std::invalid_argument("set_settings: '" + key + "' needs " + needed + ", got " + value.dump());
}

bool truth_of(const std::string& key, const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    bad_value(key, "a truth value", v);
}

int int_of(const std::string& key, const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        long long i = v.get<long long>();
        return static_cast<int>(std::clamp<long long>(i, INT_MIN, INT_MAX));
    }
    bad_value(key, "an integer", v);
}

double real_of(const std::string& key, const json& v) {
    if (v.is_number()) return v.get<double>();
    bad_value(key, "a number", v);
}

QString text_of(const std::string& key, const json& v) {
    if (v.is_string()) return qs(v.get<std::string>());
    bad_value(key, "a text", v);
}

const json& record_of(const std::string& key, const json& v) {
    if (!v.is_object()) bad_value(key, "a record", v);
    return v;
}

// A page in a frameless, resizable scroll area, added to the tab widget under title.
void add_wrapped_tab(QTabWidget* tabs, QWidget* page, const QString& title) {
    auto* scroll = new QScrollArea();
    scroll->setWidget(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    tabs->addTab(scroll, title);
}

QLabel* styled_label(const QString& text, const QString& style) {
    auto* l = new QLabel(text);
    if (!style.isEmpty()) l->setStyleSheet(style);
    return l;
}

class OptionsPanelWidget final : public OptionsPanel {
public:
    explicit OptionsPanelWidget(const OptionsPanelCallbacks& callbacks) : OptionsPanel(nullptr), cb_(callbacks) {}

    void build(const std::vector<std::string>& sizes_for_dropdown, const std::string& config_file_name);

    // SettingsPanel
    bool has_slot(SettingsSlot slot) const override { return slot_widget(slot) != nullptr; }
    bool use_crf() const override { return adv_use_crf->isChecked(); }
    double crf() const override { return adv_crf->value(); }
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
        if (ffmpeg_mode_label) _populate_ffmpeg_info();
    }
    void _populate_ffmpeg_info() override;
    void update_opengl_status() override;
    void on_filters_toggled(int state) override;
    void set_settings(const json& settings) override;

private:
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
        if (!cb_.on_change_callback) return;
        connect(w, signal, this, [f = cb_.on_change_callback](const auto&...) { f(); });
    }
    void notify_on_toggle(QCheckBox* b) { notify_on(b, &QCheckBox::toggled); }
    void notify_on_state(QCheckBox* b) { notify_on(b, &QCheckBox::stateChanged); }
    void notify_on_value(QSpinBox* s) { notify_on(s, &QSpinBox::valueChanged); }
    void notify_on_value(QDoubleSpinBox* s) { notify_on(s, &QDoubleSpinBox::valueChanged); }
    void notify_on_text(QComboBox* c) { notify_on(c, &QComboBox::currentTextChanged); }
    void notify_on_text(QLineEdit* e) { notify_on(e, &QLineEdit::textChanged); }

    QCheckBox* processing_checkbox(const QString& text, bool checked);
    QLineEdit* option_line_edit(const QString& placeholder, const json& value, const QString& tooltip);
    QDoubleSpinBox* filter_real_spin(double lo, double hi, double step, const json& value, const QString& tooltip);
    void reset_ffmpeg_labels();
    void show_ffmpeg_error();

    OptionsPanelCallbacks cb_;
    QWidget* ui_panel_ = nullptr;
};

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
        case SettingsSlot::ui_panel: return ui_panel_;
    }
    return nullptr;
}

void OptionsPanelWidget::build(const std::vector<std::string>& sizes_for_dropdown,
                               const std::string& config_file_name) {
    const json& d = AdvancedSettings::DEFAULTS();

    auto* panel_layout = new QVBoxLayout();
    panel_layout->setContentsMargins(0, 5, 0, 0);
    panel_layout->setSpacing(0);

    auto* panels_layout = new QHBoxLayout();
    panels_layout->setSpacing(15);

    // Current Configuration
    auto* config_group = new QGroupBox(QStringLiteral("Current Configuration"));
    auto* config_form = new QFormLayout();
    config_form->setSpacing(3);
    config_model_label = styled_label(kDash, QStringLiteral("font-weight: bold;"));
    config_form->addRow(QStringLiteral("Model:"), config_model_label);
    config_resolution_label = styled_label(kDash, {});
    config_form->addRow(QStringLiteral("Resolution:"), config_resolution_label);
    config_orientation_label = styled_label(kDash, {});
    config_form->addRow(QStringLiteral("Orientation:"), config_orientation_label);
    config_codec_label = styled_label(kDash, {});
    config_form->addRow(QStringLiteral("Codec:"), config_codec_label);
    config_options_label = styled_label(QStringLiteral("Standard settings"), QStringLiteral("color: grey; font-size: 9pt;"));
    config_form->addRow(QStringLiteral("Options:"), config_options_label);
    config_group->setLayout(config_form);
    panels_layout->addWidget(config_group);

    // Processing Status
    auto* status_group = new QGroupBox(QStringLiteral("Processing Status"));
    auto* status_form = new QFormLayout();
    status_form->setSpacing(3);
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
    add_wrapped_tab(tabs, build_model_tab(sizes_for_dropdown, config_file_name), QStringLiteral("Model"));
    add_wrapped_tab(tabs, build_quality_tab(d), QStringLiteral("Quality"));
    add_wrapped_tab(tabs, build_codecs_tab(d), QStringLiteral("Codecs"));
    add_wrapped_tab(tabs, build_ffmpeg_filters_tab(d), QStringLiteral("FFmpeg Filters"));
    add_wrapped_tab(tabs, build_opengl_tab(d.at("filters")), QStringLiteral("OpenGL Filters"));
    on_filters_toggled(enable_filters_checkbox->isChecked() ? 1 : 0);
    add_wrapped_tab(tabs, build_expert_tab(d), QStringLiteral("Expert"));
    add_wrapped_tab(tabs, build_ffmpeg_info_tab(), QStringLiteral("FFmpeg Info"));

    _populate_ffmpeg_info();

    panel_layout->addWidget(tabs);
    setLayout(panel_layout);
    ui_panel_ = this;
}

QCheckBox* OptionsPanelWidget::processing_checkbox(const QString& text, bool checked) {
    auto* b = new QCheckBox(text);
    b->setChecked(checked);
    if (cb_.on_processing_option_changed_callback) {
        connect(b, &QCheckBox::toggled, this, [f = cb_.on_processing_option_changed_callback](bool) { f(); });
    }
    return b;
}

QWidget* OptionsPanelWidget::build_model_tab(const std::vector<std::string>& sizes,
                                             const std::string& config_file_name) {
    const json& d = AdvancedSettings::DEFAULTS();
    auto* page = new QWidget();
    auto* page_layout = new QHBoxLayout();
    page_layout->setSpacing(15);

    // Target Device
    auto* device_group = new QGroupBox(QStringLiteral("Target Device"));
    auto* device_layout = new QVBoxLayout();
    device_layout->setSpacing(5);

    image_label = new QLabel();
    image_label->setAlignment(Qt::AlignCenter);
    image_label->setMinimumSize(150, 150);
    image_label->setMaximumSize(150, 150);
    image_label->setScaledContents(false);
    device_layout->addWidget(image_label, 0, Qt::AlignHCenter);

    auto* model_row = new QHBoxLayout();
    auto* model_caption = new QLabel(QStringLiteral("Model:"));
    size_dropdown = new QComboBox();
    for (const auto& name : sizes) size_dropdown->addItem(qs(name));
    if (cb_.on_model_selected_callback) {
        connect(size_dropdown, &QComboBox::currentIndexChanged, this,
                [f = cb_.on_model_selected_callback](int index) { f(index); });
    }
    model_row->addWidget(model_caption);
    model_row->addWidget(size_dropdown, 1);
    device_layout->addLayout(model_row);

    model_specs_label = styled_label(QStringLiteral("Resolution: \u2014\nOrientation: \u2014\nCodec: \u2014"),
                                     QStringLiteral("color: grey; font-size: 9pt;"));
    device_layout->addWidget(model_specs_label);

    auto* config_row = new QHBoxLayout();
    auto* config_caption = new QLabel(QStringLiteral("Config:"));
    config_file_label = styled_label(qs(config_file_name), QStringLiteral("color: grey; font-size: 9pt;"));
    config_browse_button = new QPushButton(QStringLiteral("Browse..."));
    if (cb_.on_config_browse_callback) {
        connect(config_browse_button, &QPushButton::clicked, this, [f = cb_.on_config_browse_callback](bool) { f(); });
    }
    config_row->addWidget(config_caption);
    config_row->addWidget(config_file_label, 1);
    config_row->addWidget(config_browse_button);
    device_layout->addLayout(config_row);
    device_layout->addStretch(1);
    device_group->setLayout(device_layout);

    // Processing Options
    auto* options_group = new QGroupBox(QStringLiteral("Processing Options"));
    auto* options_form = new QFormLayout();
    options_form->setSpacing(5);

    auto* orientation_box = new QWidget();
    auto* orientation_layout = new QVBoxLayout();
    orientation_layout->setContentsMargins(0, 0, 0, 0);
    orientation_layout->setSpacing(2);
    rotation_disable_checkbox =
        processing_checkbox(QStringLiteral("Disable Auto-Rotation"), d.at("disable_rotation").get<bool>());
    orientation_layout->addWidget(rotation_disable_checkbox);
    flipped_checkbox = processing_checkbox(QStringLiteral("Flip 180\u00B0"), d.at("flip_180").get<bool>());
    orientation_layout->addWidget(flipped_checkbox);
    orientation_box->setLayout(orientation_layout);
    options_form->addRow(QStringLiteral("Orientation:"), orientation_box);

    auto* framerate_box = new QWidget();
    auto* framerate_layout = new QVBoxLayout();
    framerate_layout->setContentsMargins(0, 0, 0, 0);
    framerate_layout->setSpacing(2);
    fps30_checkbox = processing_checkbox(QStringLiteral("Force 30fps"), d.at("force_30fps").get<bool>());
    framerate_layout->addWidget(fps30_checkbox);
    framerate_box->setLayout(framerate_layout);
    options_form->addRow(QStringLiteral("Framerate:"), framerate_box);
    options_group->setLayout(options_form);

    page_layout->addWidget(device_group);
    page_layout->addWidget(options_group);
    page_layout->addStretch(1);
    page->setLayout(page_layout);
    return page;
}

QLineEdit* OptionsPanelWidget::option_line_edit(const QString& placeholder, const json& value,
                                                const QString& tooltip) {
    auto* e = new QLineEdit();
    e->setPlaceholderText(placeholder);
    e->setText(qs(value.get<std::string>()));
    notify_on_text(e);
    e->setToolTip(tooltip);
    return e;
}

QWidget* OptionsPanelWidget::build_quality_tab(const json& d) {
    auto* quality_tab = new QWidget();
    auto* quality_layout = new QFormLayout();

    adv_use_crf = new QCheckBox(QStringLiteral("Use CRF (Constant Quality)"));
    adv_use_crf->setChecked(d.at("use_crf").get<bool>());
    notify_on_toggle(adv_use_crf);
    quality_layout->addRow(adv_use_crf);

    adv_crf = new QDoubleSpinBox();
    adv_crf->setRange(0.0, 51.0);
    adv_crf->setSingleStep(0.5);
    adv_crf->setValue(d.at("crf_value").get<double>());
    notify_on_value(adv_crf);
    adv_crf->setToolTip(QStringLiteral("Lower = higher quality, larger file. 18 is visually lossless for most content."));
    quality_layout->addRow(QStringLiteral("CRF Value:"), adv_crf);

    adv_preset = new QComboBox();
    for (const char* p : AdvancedSettings::VALID_PRESETS) adv_preset->addItem(QString::fromUtf8(p));
    adv_preset->setCurrentText(qs(d.at("preset").get<std::string>()));
    notify_on_text(adv_preset);
    adv_preset->setToolTip(QStringLiteral("Encoding speed preset. Slower = better compression."));
    quality_layout->addRow(QStringLiteral("Preset:"), adv_preset);

    adv_output_pix_fmt = new QComboBox();
    for (const char* f : kPixelFormats) adv_output_pix_fmt->addItem(QString::fromUtf8(f));
    adv_output_pix_fmt->setCurrentText(qs(d.at("output_pix_fmt").get<std::string>()));
    notify_on_text(adv_output_pix_fmt);
    adv_output_pix_fmt->setToolTip(QStringLiteral("Pixel format for output video. yuv420p is most compatible."));
    quality_layout->addRow(QStringLiteral("Pixel Format:"), adv_output_pix_fmt);

    adv_hwaccel = new QCheckBox(QStringLiteral("Hardware Acceleration (Nvidia hardware only)"));
    adv_hwaccel->setChecked(d.at("hwaccel_enabled").get<bool>());
    notify_on_toggle(adv_hwaccel);
    adv_hwaccel->setToolTip(QStringLiteral("Use GPU encoding if available (much faster)."));
    quality_layout->addRow(adv_hwaccel);

    quality_tab->setLayout(quality_layout);
    return quality_tab;
}

QWidget* OptionsPanelWidget::build_codecs_tab(const json& d) {
    auto* codecs_tab = new QWidget();
    auto* codecs_layout = new QFormLayout();

    adv_include_audio = new QCheckBox(QStringLiteral("Include Source Audio"));
    adv_include_audio->setChecked(d.at("include_audio").get<bool>());
    notify_on_toggle(adv_include_audio);
    adv_include_audio->setToolTip(QStringLiteral("Include audio from source in output."));
    codecs_layout->addRow(adv_include_audio);

    adv_audio_samplerate = new QSpinBox();
    adv_audio_samplerate->setRange(8000, 384000);
    adv_audio_samplerate->setSingleStep(1000);
    adv_audio_samplerate->setValue(d.at("audio_samplerate").get<int>());
    notify_on_value(adv_audio_samplerate);
    adv_audio_samplerate->setToolTip(QStringLiteral("Audio sample rate in Hz. 48000 is standard."));
    codecs_layout->addRow(QStringLiteral("Audio Sample Rate:"), adv_audio_samplerate);

    adv_vtag = option_line_edit(QStringLiteral("e.g., hvc1, avc1 (blank = auto)"), d.at("video_tag"),
                                QStringLiteral("FourCC video tag. Use hvc1 for H.265 or avc1 for H.264."));
    codecs_layout->addRow(QStringLiteral("Video Tag:"), adv_vtag);

    adv_encoder_override =
        option_line_edit(QStringLiteral("e.g., h264_nvenc, libx265 (blank = auto)"), d.at("encoder_override"),
                         QStringLiteral("Force specific encoder. Leave blank for automatic selection."));
    codecs_layout->addRow(QStringLiteral("Encoder Override:"), adv_encoder_override);

    codecs_tab->setLayout(codecs_layout);
    return codecs_tab;
}

QWidget* OptionsPanelWidget::build_ffmpeg_filters_tab(const json& d) {
    auto* ffmpeg_filters_tab = new QWidget();
    auto* ffmpeg_filters_layout = new QFormLayout();

    adv_video_filter = option_line_edit(QStringLiteral("e.g., \"scale=iw:ih,fps=30\""), d.at("video_filter"),
                                        QStringLiteral("FFmpeg video filter graph. See FFmpeg documentation."));
    ffmpeg_filters_layout->addRow(QStringLiteral("Video Filter:"), adv_video_filter);

    adv_audio_filter = option_line_edit(QStringLiteral("e.g., \"aresample=48000\""), d.at("audio_filter"),
                                        QStringLiteral("FFmpeg audio filter graph. See FFmpeg documentation."));
    ffmpeg_filters_layout->addRow(QStringLiteral("Audio Filter:"), adv_audio_filter);

    ffmpeg_filters_tab->setLayout(ffmpeg_filters_layout);
    return ffmpeg_filters_tab;
}

QDoubleSpinBox* OptionsPanelWidget::filter_real_spin(double lo, double hi, double step, const json& value,
                                                     const QString& tooltip) {
    auto* s = new QDoubleSpinBox();
    s->setRange(lo, hi);
    s->setSingleStep(step);
    s->setValue(value.get<double>());
    notify_on_value(s);
    s->setToolTip(tooltip);
    return s;
}

QWidget* OptionsPanelWidget::build_opengl_tab(const json& filters) {
    const json& g = filters.at("gradient_bg");
    const json& z = filters.at("zoom");
    auto* page = new QWidget();
    auto* page_layout = new QVBoxLayout();

    // Enable Filters
    auto* enable_group = new QGroupBox(QStringLiteral("Enable Filters"));
    auto* enable_layout = new QVBoxLayout();
    enable_filters_checkbox = new QCheckBox(QStringLiteral("Enable OpenGL Filter Processing"));
    enable_filters_checkbox->setChecked(filters.at("enabled").get<bool>());
    connect(enable_filters_checkbox, &QCheckBox::stateChanged, this, [this](int state) { on_filters_toggled(state); });
    notify_on_state(enable_filters_checkbox);
    enable_layout->addWidget(enable_filters_checkbox);
    opengl_status_label = new QLabel();
    update_opengl_status();
    enable_layout->addWidget(opengl_status_label);
    enable_group->setLayout(enable_layout);
    page_layout->addWidget(enable_group);

    // Gradient Background Filter
    auto* gradient_group = new QGroupBox(QStringLiteral("Gradient Background Filter"));
    auto* gradient_form = new QFormLayout();

    gradient_enabled_checkbox = new QCheckBox(QStringLiteral("Enable"));
    gradient_enabled_checkbox->setChecked(g.at("enabled").get<bool>());
    notify_on_state(gradient_enabled_checkbox);
    gradient_form->addRow(QStringLiteral("Enabled:"), gradient_enabled_checkbox);

    // The gradient pass samples the corners in one compute work group, which holds at
    // most a 32 by 32 grid.
    sample_size_spin = new QSpinBox();
    sample_size_spin->setRange(4, 32);
    sample_size_spin->setValue(g.at("sample_size").get<int>());
    notify_on_value(sample_size_spin);
    sample_size_spin->setToolTip(QStringLiteral("Grid size for corner color sampling (4-32)"));
    gradient_form->addRow(QStringLiteral("Sample Size:"), sample_size_spin);

    sample_region_spin = filter_real_spin(0.0, 1.0, 0.01, g.at("sample_region"),
                                          QStringLiteral("Corner region size as fraction of frame (0.0-1.0)"));
    gradient_form->addRow(QStringLiteral("Sample Region:"), sample_region_spin);
    corner_offset_spin = filter_real_spin(0.0, 0.5, 0.01, g.at("corner_offset"),
                                          QStringLiteral("Inset from corner edge (0.0-0.5)"));
    gradient_form->addRow(QStringLiteral("Corner Offset:"), corner_offset_spin);
    smoothing_factor_spin = filter_real_spin(0.0, 1.0, 0.1, g.at("smoothing_factor"),
                                             QStringLiteral("Temporal smoothing factor (0.0=none, 1.0=max)"));
    gradient_form->addRow(QStringLiteral("Smoothing:"), smoothing_factor_spin);

    cache_gradient_checkbox = new QCheckBox(QStringLiteral("Cache gradient colors for entire video"));
    cache_gradient_checkbox->setChecked(g.at("cache_gradient").get<bool>());
    notify_on_state(cache_gradient_checkbox);
    cache_gradient_checkbox->setToolTip(QStringLiteral("Use first frame colors for entire video (faster)"));
    gradient_form->addRow(QString(), cache_gradient_checkbox);
    gradient_group->setLayout(gradient_form);
    page_layout->addWidget(gradient_group);

    // Zoom Filter
    auto* zoom_group = new QGroupBox(QStringLiteral("Zoom Filter"));
    auto* zoom_form = new QFormLayout();

    zoom_enabled_checkbox = new QCheckBox(QStringLiteral("Enable"));
    zoom_enabled_checkbox->setChecked(z.at("enabled").get<bool>());
    notify_on_state(zoom_enabled_checkbox);
    zoom_form->addRow(QStringLiteral("Enabled:"), zoom_enabled_checkbox);

    zoom_level_spin = filter_real_spin(0.0, 2.0, 0.01, z.at("zoom_level"),
                                       QStringLiteral("Zoom level (1.0=normal, <1.0=zoom out, >1.0=zoom in)"));
    zoom_form->addRow(QStringLiteral("Zoom Level:"), zoom_level_spin);
    edge_blend_spin = filter_real_spin(0.0, 0.5, 0.005, z.at("edge_blend"),
                                       QStringLiteral("Soft blend for sides/top edges (0.0-0.5)"));
    zoom_form->addRow(QStringLiteral("Edge Blend:"), edge_blend_spin);
    edge_blend_bottom_spin = filter_real_spin(0.0, 0.5, 0.005, z.at("edge_blend_bottom"),
                                              QStringLiteral("Soft blend for bottom edge (0.0-0.5)"));
    zoom_form->addRow(QStringLiteral("Edge Blend Bottom:"), edge_blend_bottom_spin);
    edge_crop_spin = filter_real_spin(0.0, 0.1, 0.001, z.at("edge_crop"),
                                      QStringLiteral("Crop edges before zoom (0.0-0.1)"));
    zoom_form->addRow(QStringLiteral("Edge Crop:"), edge_crop_spin);
    zoom_group->setLayout(zoom_form);
    page_layout->addWidget(zoom_group);

    page_layout->addStretch(0);
    page->setLayout(page_layout);
    return page;
}

QWidget* OptionsPanelWidget::build_expert_tab(const json& d) {
    auto* expert_tab = new QWidget();
    auto* expert_layout = new QFormLayout();

    auto* expert_warning = styled_label(QStringLiteral("\u26A0\uFE0F For advanced users only"),
                                        QStringLiteral("color: orange; font-weight: bold;"));
    expert_layout->addRow(expert_warning);

    adv_global_args = option_line_edit(QStringLiteral("Default: \"-nostats -loglevel error\""), d.at("global_args"),
                                       QStringLiteral("Extra global FFmpeg arguments (before inputs)."));
    expert_layout->addRow(QStringLiteral("Extra Global Args:"), adv_global_args);

    adv_output_args = option_line_edit(QStringLiteral("Extra output arguments"), d.at("output_args"),
                                       QStringLiteral("Extra FFmpeg arguments (before output file)."));
    expert_layout->addRow(QStringLiteral("Extra Output Args:"), adv_output_args);

    expert_tab->setLayout(expert_layout);
    return expert_tab;
}

QWidget* OptionsPanelWidget::build_ffmpeg_info_tab() {
    auto* ffmpeg_info_tab = new QWidget();
    auto* ffmpeg_info_layout = new QVBoxLayout();
    ffmpeg_info_layout->setSpacing(5);
    ffmpeg_info_layout->setContentsMargins(0, 0, 0, 0);

    auto* ffmpeg_install_group = new QGroupBox(QStringLiteral("FFmpeg Installation"));
    auto* ffmpeg_install_layout = new QFormLayout();
    ffmpeg_install_layout->setSpacing(3);

    ffmpeg_mode_label = styled_label(kModeInitialText, kModeInitialStyle);
    ffmpeg_install_layout->addRow(QStringLiteral("Mode:"), ffmpeg_mode_label);
    ffmpeg_version_label = styled_label(kDash, {});
    ffmpeg_install_layout->addRow(QStringLiteral("Version:"), ffmpeg_version_label);
    ffmpeg_encoders_label = styled_label(kDash, {});
    ffmpeg_encoders_label->setWordWrap(true);
    ffmpeg_install_layout->addRow(QStringLiteral("HEVC Encoders:"), ffmpeg_encoders_label);
    ffmpeg_selected_codec_label = styled_label(kDash, kSelectedCodecStyle);
    ffmpeg_install_layout->addRow(QStringLiteral("Selected Codec:"), ffmpeg_selected_codec_label);
    ffmpeg_install_group->setLayout(ffmpeg_install_layout);
    ffmpeg_info_layout->addWidget(ffmpeg_install_group);

    auto* download_button_layout = new QHBoxLayout();
    ffmpeg_download_button = new QPushButton(QStringLiteral("Switch FFmpeg Mode"));
    ffmpeg_download_button->setMinimumHeight(20);
    ffmpeg_download_button->setStyleSheet(QStringLiteral("font-weight: bold;"));
    ffmpeg_download_button->setToolTip(
        QStringLiteral("Open FFmpeg downloader to install or switch between LGPL and GPL modes"));
    if (cb_.on_ffmpeg_download_callback) {
        connect(ffmpeg_download_button, &QPushButton::clicked, this,
                [f = cb_.on_ffmpeg_download_callback](bool) { f(); });
    }
    download_button_layout->addWidget(ffmpeg_download_button);
    ffmpeg_info_layout->addLayout(download_button_layout);

    ffmpeg_info_tab->setLayout(ffmpeg_info_layout);
    return ffmpeg_info_tab;
}

void OptionsPanelWidget::update_opengl_status() {
    if (!opengl_status_label) return;
    bool available = false;
    try {
        available = filterUtils::is_opengl_available();
    } catch (...) {
        opengl_status_label->setText(QStringLiteral("\u274C Filter system not available"));
        opengl_status_label->setStyleSheet(QStringLiteral("color: red;"));
        return;
    }
    if (available) {
        opengl_status_label->setText(QStringLiteral("\u2705 OpenGL 4.3+ Available"));
        opengl_status_label->setStyleSheet(QStringLiteral("color: green;"));
    } else {
        opengl_status_label->setText(QStringLiteral("\u26A0\uFE0F OpenGL 4.3+ Not Available"));
        opengl_status_label->setStyleSheet(QStringLiteral("color: orange;"));
    }
}

void OptionsPanelWidget::on_filters_toggled(int state) {
    const bool enabled = state != 0;
    QWidget* const controls[] = {gradient_enabled_checkbox, sample_size_spin,      sample_region_spin,
                                 corner_offset_spin,        smoothing_factor_spin, cache_gradient_checkbox,
                                 zoom_enabled_checkbox,     zoom_level_spin,       edge_blend_spin,
                                 edge_blend_bottom_spin,    edge_crop_spin};
    for (QWidget* w : controls) {
        if (w) w->setEnabled(enabled);
    }
}

void OptionsPanelWidget::reset_ffmpeg_labels() {
    ffmpeg_mode_label->setText(kModeInitialText);
    ffmpeg_mode_label->setStyleSheet(kModeInitialStyle);
    ffmpeg_version_label->setText(kDash);
    ffmpeg_version_label->setStyleSheet(QString());
    ffmpeg_encoders_label->setText(kDash);
    ffmpeg_encoders_label->setStyleSheet(QString());
    ffmpeg_selected_codec_label->setText(kDash);
    ffmpeg_selected_codec_label->setStyleSheet(kSelectedCodecStyle);
}

void OptionsPanelWidget::_populate_ffmpeg_info() {
    try {
        // Every fill starts from the construction texts, so a label that a failing fill
        // does not reach never keeps a mode or encoder from an earlier fill.
        reset_ffmpeg_labels();
        const std::optional<FFmpegMode> mode = ffmpegdl::get_current_mode();
        QString mode_text = QStringLiteral("Not Installed / Unknown");
        QString colour = QStringLiteral("orange");
        if (mode == FFmpegMode::GPL) {
            mode_text = QStringLiteral("GPL (General Public License)");
            colour = QStringLiteral("blue");
        } else if (mode == FFmpegMode::LGPL) {
            mode_text = QStringLiteral("LGPL (Lesser GPL)");
            colour = QStringLiteral("green");
        }
        ffmpeg_mode_label->setText(mode_text);
        ffmpeg_mode_label->setStyleSheet(QStringLiteral("font-weight: bold; color: ") + colour + QStringLiteral(";"));

        const ffmpegUtils::FFmpegVersionInfo version = ffmpegUtils::get_ffmpeg_version_info();
        QString version_text = qs(version.version);
        if (!version.configuration.empty()) version_text += QStringLiteral(" (") + qs(version.configuration) + ")";
        ffmpeg_version_label->setText(version_text);

        const ffmpegUtils::AvailableEncoders encoders = ffmpegUtils::get_available_encoders();
        QStringList hevc;
        for (const auto& name : encoders.video) {
            if (is_hevc_name(name)) hevc << qs(name);
        }
        if (!hevc.isEmpty()) {
            ffmpeg_encoders_label->setText(hevc.join(QStringLiteral(", ")));
            ffmpeg_encoders_label->setStyleSheet(QStringLiteral("color: green;"));
        } else {
            ffmpeg_encoders_label->setText(QStringLiteral("None detected (FFmpeg may not be installed)"));
            ffmpeg_encoders_label->setStyleSheet(QStringLiteral("color: orange;"));
        }

        const std::string best = ffmpegUtils::get_best_hevc_encoder();
        ffmpeg_selected_codec_label->setText(qs(best));
        ffmpeg_selected_codec_label->setStyleSheet(kSelectedCodecStyle);
    } catch (const std::exception& e) {
        std::cout << "[AdvancedSettings] Error populating FFmpeg info: " << e.what() << std::endl;
        show_ffmpeg_error();
    } catch (...) {
        std::cout << "[AdvancedSettings] Error populating FFmpeg info: unknown error" << std::endl;
        show_ffmpeg_error();
    }
}

void OptionsPanelWidget::show_ffmpeg_error() {
    ffmpeg_mode_label->setText(QStringLiteral("Error detecting FFmpeg"));
    ffmpeg_mode_label->setStyleSheet(QStringLiteral("color: red;"));
}

void OptionsPanelWidget::set_settings(const json& settings) {
    if (!adv_use_crf) return;
    if (!settings.is_object()) bad_value("settings", "a record", settings);
    auto has = [&](const char* key) { return settings.contains(key); };

    if (has("use_crf")) adv_use_crf->setChecked(truth_of("use_crf", settings["use_crf"]));
    if (has("crf_value")) adv_crf->setValue(real_of("crf_value", settings["crf_value"]));
    if (has("preset")) adv_preset->setCurrentText(text_of("preset", settings["preset"]));
    if (has("output_pix_fmt")) adv_output_pix_fmt->setCurrentText(text_of("output_pix_fmt", settings["output_pix_fmt"]));
    if (has("hwaccel_enabled")) adv_hwaccel->setChecked(truth_of("hwaccel_enabled", settings["hwaccel_enabled"]));
    if (has("include_audio")) adv_include_audio->setChecked(truth_of("include_audio", settings["include_audio"]));
    if (has("audio_samplerate"))
        adv_audio_samplerate->setValue(int_of("audio_samplerate", settings["audio_samplerate"]));
    if (has("video_tag")) adv_vtag->setText(text_of("video_tag", settings["video_tag"]));
    if (has("encoder_override")) adv_encoder_override->setText(text_of("encoder_override", settings["encoder_override"]));
    if (has("video_filter")) adv_video_filter->setText(text_of("video_filter", settings["video_filter"]));
    if (has("audio_filter")) adv_audio_filter->setText(text_of("audio_filter", settings["audio_filter"]));
    if (has("global_args")) adv_global_args->setText(text_of("global_args", settings["global_args"]));
    if (has("output_args")) adv_output_args->setText(text_of("output_args", settings["output_args"]));

    if (!has("filters") || !enable_filters_checkbox) return;
    const json& f = record_of("filters", settings["filters"]);
    const json& defaults = AdvancedSettings::DEFAULTS().at("filters");
    auto value_or_default = [](const json& sub, const json& dsub, const char* key) -> const json& {
        auto it = sub.find(key);
        return it != sub.end() ? *it : dsub.at(key);
    };

    enable_filters_checkbox->setChecked(truth_of("filters.enabled", value_or_default(f, defaults, "enabled")));

    if (f.contains("gradient_bg")) {
        const json& g = record_of("filters.gradient_bg", f["gradient_bg"]);
        const json& dg = defaults.at("gradient_bg");
        gradient_enabled_checkbox->setChecked(truth_of("gradient_bg.enabled", value_or_default(g, dg, "enabled")));
        sample_size_spin->setValue(int_of("gradient_bg.sample_size", value_or_default(g, dg, "sample_size")));
        sample_region_spin->setValue(real_of("gradient_bg.sample_region", value_or_default(g, dg, "sample_region")));
        corner_offset_spin->setValue(real_of("gradient_bg.corner_offset", value_or_default(g, dg, "corner_offset")));
        smoothing_factor_spin->setValue(
            real_of("gradient_bg.smoothing_factor", value_or_default(g, dg, "smoothing_factor")));
        cache_gradient_checkbox->setChecked(
            truth_of("gradient_bg.cache_gradient", value_or_default(g, dg, "cache_gradient")));
    }
    if (f.contains("zoom")) {
        const json& z = record_of("filters.zoom", f["zoom"]);
        const json& dz = defaults.at("zoom");
        zoom_enabled_checkbox->setChecked(truth_of("zoom.enabled", value_or_default(z, dz, "enabled")));
        zoom_level_spin->setValue(real_of("zoom.zoom_level", value_or_default(z, dz, "zoom_level")));
        edge_blend_spin->setValue(real_of("zoom.edge_blend", value_or_default(z, dz, "edge_blend")));
        edge_blend_bottom_spin->setValue(
            real_of("zoom.edge_blend_bottom", value_or_default(z, dz, "edge_blend_bottom")));
        edge_crop_spin->setValue(real_of("zoom.edge_crop", value_or_default(z, dz, "edge_crop")));
    }
    on_filters_toggled(enable_filters_checkbox->isChecked() ? 1 : 0);
}

}  // namespace

OptionsPanel* create_ui_panel(AdvancedSettings& settings, QWidget* /*parent*/, ConfigManager* /*config_manager*/,
                              const std::vector<std::string>& sizes_for_dropdown,
                              const std::string& config_file_name, const OptionsPanelCallbacks& callbacks) {
    auto* panel = new OptionsPanelWidget(callbacks);
    try {
        panel->build(sizes_for_dropdown, config_file_name);
    } catch (...) {
        delete panel;
        throw;
    }
    settings.set_panel(panel);
    return panel;
}

namespace advanced_settings {

OptionsPanel* panel_of(const AdvancedSettings& settings) { return dynamic_cast<OptionsPanel*>(settings.panel()); }

void set_settings(AdvancedSettings& settings, const json& record) {
    if (OptionsPanel* p = panel_of(settings)) p->set_settings(record);
}

void update_ffmpeg_info(AdvancedSettings& settings) {
    if (OptionsPanel* p = panel_of(settings)) p->update_ffmpeg_info();
}

void update_opengl_status(AdvancedSettings& settings) {
    if (OptionsPanel* p = panel_of(settings)) p->update_opengl_status();
}

void on_filters_toggled(AdvancedSettings& settings, int state) {
    if (OptionsPanel* p = panel_of(settings)) p->on_filters_toggled(state);
}

}  // namespace advanced_settings

}  // namespace qvr
