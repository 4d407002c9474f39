// The options panel's "FFmpeg Info" tab: mode, version, HEVC encoders and the selected
// codec of the FFmpeg build, and the button that opens the mode switch.

#include "gui/options_panel_widget.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "provisioning/mode_detect.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::options_panel {

namespace {

// Construction texts and style sheets of the four FFmpeg information labels.
const QString kModeInitialText = QStringLiteral("Detecting...");
// Used both when the label is created and in reset_ffmpeg_labels(), so a reset label looks the
// same as a new one.
const QString kModeInitialStyle = QStringLiteral("font-weight: bold;");
const QString kSelectedCodecStyle = QStringLiteral("font-weight: bold; color: green;");

// Entries must be lower case, because is_hevc_name() lowers the encoder name before it searches
// for them.
const char* const kHevcFragments[] = {"hevc", "h265", "x265", "kvazaar"};

// Tells whether an encoder name contains one of the fragments, in any letter case. "hevc_nvenc"
// matches through "hevc" and "libx265" through "x265", while "h264_nvenc" contains none of them
// and is left out.
bool is_hevc_name(const std::string& name) {
    std::string lower = name;
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* f : kHevcFragments) {
        if (lower.find(f) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Creates the labels with placeholder texts only and asks FFmpeg nothing. _populate_ffmpeg_info()
// writes through these pointers without null tests, so it may run only after this method.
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
    // The encoder names are joined into one line, which wraps instead of widening the tab.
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
    // An unset callback leaves the button visible but without effect. The lambda holds its own
    // copy, so replacing the callback in cb_ after this point does not change what the button
    // calls.
    if (cb_.on_ffmpeg_download_callback) {
        connect(ffmpeg_download_button, &QPushButton::clicked, this,
                [f = cb_.on_ffmpeg_download_callback](bool) { f(); });
    }
    download_button_layout->addWidget(ffmpeg_download_button);
    ffmpeg_info_layout->addLayout(download_button_layout);

    ffmpeg_info_tab->setLayout(ffmpeg_info_layout);
    return ffmpeg_info_tab;
}

// Restores texts and style sheets together. Clearing only the texts would leave colours from an
// earlier fill, such as an orange encoder line or a red mode line, on the placeholder.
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

// Fills the labels from top to bottom: mode, version, encoders, selected codec. An exception that
// reaches the outer handlers stops the fill there, so labels already written keep their new text
// and later ones show the dash. It does not pass on exceptions caught there, which lets build() go
// on when detection fails.
void OptionsPanelWidget::_populate_ffmpeg_info() {
    try {
        // Every fill starts from the construction texts, so a label that a failing fill
        // does not reach never keeps a mode or encoder from an earlier fill.
        reset_ffmpeg_labels();
        // An empty optional equals neither mode, so the "Not Installed / Unknown" text in orange
        // stands.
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
        // The configuration is added in brackets only if there is one: version V with
        // configuration C gives "V (C)", without it just "V".
        if (!version.configuration.empty()) version_text += QStringLiteral(" (") + qs(version.configuration) + ")";
        ffmpeg_version_label->setText(version_text);

        // An installed ffmpeg that cannot be asked is named with its cause, never as one
        // that may not be installed.
        ffmpegUtils::AvailableEncoders encoders;
        QString none_detected = QStringLiteral("None detected (FFmpeg may not be installed)");
        try {
            // If the listing throws, the assignment does not happen and encoders stays as
            // constructed. The inner handler only changes the fallback text, so the selected codec
            // below is still looked up.
            encoders = ffmpegUtils::list_available_encoders();
        } catch (const ffmpegUtils::EncoderListingError& e) {
            none_detected = QStringLiteral("None detected (") + QString::fromUtf8(e.what()) + QStringLiteral(")");
        }
        QStringList hevc;
        // Only the video list is searched.
        for (const auto& name : encoders.video) {
            if (is_hevc_name(name)) hevc << qs(name);
        }
        if (!hevc.isEmpty()) {
            ffmpeg_encoders_label->setText(hevc.join(QStringLiteral(", ")));
            ffmpeg_encoders_label->setStyleSheet(QStringLiteral("color: green;"));
        } else {
            // Reached both after a failed listing and after a listing without an HEVC name;
            // none_detected already holds the wording for either case.
            ffmpeg_encoders_label->setText(none_detected);
            ffmpeg_encoders_label->setStyleSheet(QStringLiteral("color: orange;"));
        }

        // Asked separately from the list above, so this label is filled even when the encoder line
        // reports none.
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

// Touches the mode label alone. If the version lookup throws, for example, the mode just found is
// replaced by the error text while the other three labels keep the dash set by the reset.
void OptionsPanelWidget::show_ffmpeg_error() {
    ffmpeg_mode_label->setText(QStringLiteral("Error detecting FFmpeg"));
    ffmpeg_mode_label->setStyleSheet(QStringLiteral("color: red;"));
}
}  // namespace qvr::options_panel
