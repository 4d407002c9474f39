// The options panel's "Model" tab: target device (picture, model choice, specs, config
// file) and the processing options (orientation, frame rate).

#include "gui/options_panel_widget.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "presets/advanced_settings.h"

namespace qvr::options_panel {

// Builds the page where the user picks a device model and sets rotation, flip and frame rate
// options. User actions leave through optional callbacks in cb_: the model list passes its index,
// while the browse button and the check boxes only signal that something happened, so the receiver
// must read the new state itself. Controls get their initial content before they are connected,
// which keeps construction from firing those callbacks. This helper applies that order for the
// three option boxes, and build_model_tab() does so for the list. Callbacks are copied on
// connection, so they must be in cb_ before the page is built.
QCheckBox* OptionsPanelWidget::processing_checkbox(const QString& text, bool checked) {
    auto* b = new QCheckBox(text);
    b->setChecked(checked);
    if (cb_.on_processing_option_changed_callback) {
        connect(b, &QCheckBox::toggled, this, [f = cb_.on_processing_option_changed_callback](bool) { f(); });
    }
    return b;
}

// Takes the model names and config file name from build() but reads the three option defaults
// directly. The picture, the specs text and later changes of the config name come from outside
// through the stored labels.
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
    // Equal minimum and maximum fix the picture area at 150 by 150, so the layout does not shift
    // when a picture is set or removed.
    image_label->setMinimumSize(150, 150);
    image_label->setMaximumSize(150, 150);
    // A pixmap is drawn at its own size instead of being stretched, so whoever sets it must scale
    // it to fit the area.
    image_label->setScaledContents(false);
    device_layout->addWidget(image_label, 0, Qt::AlignHCenter);

    auto* model_row = new QHBoxLayout();
    auto* model_caption = new QLabel(QStringLiteral("Model:"));
    size_dropdown = new QComboBox();
    // Filled before the connection below: the first item added to an empty list moves the index
    // from -1 to 0 and emits currentIndexChanged, which would otherwise call the callback during
    // construction.
    for (const auto& name : sizes) size_dropdown->addItem(qs(name));
    if (cb_.on_model_selected_callback) {
        // The index is the position in sizes, so the third name arrives as 2. The signal also
        // fires when code changes the selection, not just the user.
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
    // The stretch factor gives spare width to the file name and leaves the button at its natural
    // size.
    config_row->addWidget(config_file_label, 1);
    config_row->addWidget(config_browse_button);
    device_layout->addLayout(config_row);
    device_layout->addStretch(1);
    device_group->setLayout(device_layout);

    // Processing Options
    auto* options_group = new QGroupBox(QStringLiteral("Processing Options"));
    auto* options_form = new QFormLayout();
    options_form->setSpacing(5);

    // A form row holds one field, so the two check boxes are wrapped in a plain widget to share
    // the "Orientation:" label. Its margins are zero to keep them aligned with the other row.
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
    // Takes up spare width so that both groups stay on the left.
    page_layout->addStretch(1);
    page->setLayout(page_layout);
    return page;
}
}  // namespace qvr::options_panel
