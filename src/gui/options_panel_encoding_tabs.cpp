// The options panel's encoding tabs: "Quality", "Codecs", "FFmpeg Filters" and "Expert".

#include "gui/options_panel_widget.h"

#include <QFormLayout>

#include "presets/advanced_settings.h"

namespace qvr::options_panel {

namespace {

// Builds four pages of encoding controls, each a form filled from a defaults JSON object and
// returned to build(), which puts it in a scroll area and a tab. Editors are kept in adv_ members,
// through which slot_widget() later hands them to other code, so a page must be built before its
// slots are read. Free-text fields share one factory, option_line_edit(), while boxes and lists
// are set up in place. Each control is given its default first and passed to a notify_on_ helper
// afterwards, so loading defaults comes before whatever that helper hooks up.
const char* const kPixelFormats[] = {"yuv420p", "yuv422p", "yuv444p", "yuv420p10le", "yuv444p10le"};

}  // namespace

// Makes one free-text option field and returns it without a parent; the caller's addRow and the
// page's setLayout give it one. The value must be a JSON string, since get<std::string>() throws
// on a number or null, and that exception leaves through the page builder and build().
QLineEdit* OptionsPanelWidget::option_line_edit(const QString& placeholder, const json& value,
                                                const QString& tooltip) {
    auto* e = new QLineEdit();
    // Qt shows the placeholder only while the field is empty, so an empty default displays the
    // example text, yet text() still returns an empty string.
    e->setPlaceholderText(placeholder);
    e->setText(qs(value.get<std::string>()));
    notify_on_text(e);
    e->setToolTip(tooltip);
    return e;
}

// Reads use_crf, crf_value, preset, output_pix_fmt and hwaccel_enabled from d. A missing key makes
// at() throw, so a new control here needs its key in the defaults as well.
QWidget* OptionsPanelWidget::build_quality_tab(const json& d) {
    auto* quality_tab = new QWidget();
    auto* quality_layout = new QFormLayout();

    adv_use_crf = new QCheckBox(QStringLiteral("Use CRF (Constant Quality)"));
    adv_use_crf->setChecked(d.at("use_crf").get<bool>());
    notify_on_toggle(adv_use_crf);
    // A row added without a label spans both columns of the form.
    quality_layout->addRow(adv_use_crf);

    adv_crf = new QDoubleSpinBox();
    // Out-of-range defaults are clamped rather than rejected: a crf_value of 60 would show as
    // 51.0.
    adv_crf->setRange(0.0, 51.0);
    adv_crf->setSingleStep(0.5);
    adv_crf->setValue(d.at("crf_value").get<double>());
    notify_on_value(adv_crf);
    adv_crf->setToolTip(QStringLiteral("Lower = higher quality, larger file. 18 is visually lossless for most content."));
    quality_layout->addRow(QStringLiteral("CRF Value:"), adv_crf);

    adv_preset = new QComboBox();
    for (const char* p : AdvancedSettings::VALID_PRESETS) adv_preset->addItem(QString::fromUtf8(p));
    // The list is not editable, so setCurrentText only selects an entry that exists. A default
    // that is absent from VALID_PRESETS leaves the first entry selected, without an error.
    adv_preset->setCurrentText(qs(d.at("preset").get<std::string>()));
    notify_on_text(adv_preset);
    adv_preset->setToolTip(QStringLiteral("Encoding speed preset. Slower = better compression."));
    quality_layout->addRow(QStringLiteral("Preset:"), adv_preset);

    adv_output_pix_fmt = new QComboBox();
    for (const char* f : kPixelFormats) adv_output_pix_fmt->addItem(QString::fromUtf8(f));
    // The same matching applies here: a format that is not in kPixelFormats leaves yuv420p, the
    // first entry, selected.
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

// Puts the audio controls first and the two codec overrides below them. The numeric field needs a
// JSON number, while video_tag and encoder_override must be strings, empty ones included.
QWidget* OptionsPanelWidget::build_codecs_tab(const json& d) {
    auto* codecs_tab = new QWidget();
    auto* codecs_layout = new QFormLayout();

    adv_include_audio = new QCheckBox(QStringLiteral("Include Source Audio"));
    adv_include_audio->setChecked(d.at("include_audio").get<bool>());
    notify_on_toggle(adv_include_audio);
    adv_include_audio->setToolTip(QStringLiteral("Include audio from source in output."));
    codecs_layout->addRow(adv_include_audio);

    adv_audio_samplerate = new QSpinBox();
    // The range has to come before the value. A new QSpinBox ends at 99, so setting 48000 first
    // would be clamped to 99 and stay there after the range is widened, ending up as 8000.
    adv_audio_samplerate->setRange(8000, 384000);
    // The step only governs the arrows: 44100 goes up to 45100, and other rates in the range can
    // still be typed.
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

// Both filter graphs are plain text here; nothing on this page parses or checks them, so a typing
// mistake is kept as entered.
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

// The warning label is local because no slot refers to it, whereas the two argument fields are
// members that slot_widget() returns.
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
}  // namespace qvr::options_panel
