// The options panel's "OpenGL Filters" tab: the filter switch with the OpenGL status
// line, the gradient background and zoom controls, and their enabling.

#include "gui/options_panel_widget.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include "gpu/filter_utils.h"

namespace qvr::options_panel {

// Builds the page of OpenGL filter controls and decides when they can be used. One main switch
// enables or greys out the gradient and zoom controls through on_filters_toggled(), while a status
// line reports whether OpenGL is available without affecting them. The fractional settings come
// from this factory, which sets the range before the value; a default outside it is clamped, so
// 0.7 in a 0.0 to 0.5 box becomes 0.5. Defaults are loaded before signals are connected, so
// build() must call on_filters_toggled() once after the page exists.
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

// Expects the "filters" part of the defaults, with "enabled" and the nested "gradient_bg" and
// "zoom" objects; a missing one makes at() throw. The three "enabled" keys are separate: the outer
// one drives the main switch, the nested ones a check box in each group.
QWidget* OptionsPanelWidget::build_opengl_tab(const json& filters) {
    const json& g = filters.at("gradient_bg");
    const json& z = filters.at("zoom");
    auto* page = new QWidget();
    auto* page_layout = new QVBoxLayout();

    // Enable Filters
    auto* enable_group = new QGroupBox(QStringLiteral("Enable Filters"));
    auto* enable_layout = new QVBoxLayout();
    enable_filters_checkbox = new QCheckBox(QStringLiteral("Enable OpenGL Filter Processing"));
    // Set before the connect below, so the handler does not run while the controls it would enable
    // are still to be created.
    enable_filters_checkbox->setChecked(filters.at("enabled").get<bool>());
    // Connected ahead of notify_on_state(). Qt calls slots in connection order, so the controls
    // are already switched when anything that helper connects directly to the same signal runs.
    connect(enable_filters_checkbox, &QCheckBox::stateChanged, this, [this](int state) { on_filters_toggled(state); });
    notify_on_state(enable_filters_checkbox);
    enable_layout->addWidget(enable_filters_checkbox);
    opengl_status_label = new QLabel();
    // Must follow the creation of the label, as the method returns at once while the pointer is
    // null.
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
    // A default outside the range is pulled to the nearest limit: 2 becomes 4 and 40 becomes 32.
    sample_size_spin->setRange(4, 32);
    sample_size_spin->setValue(g.at("sample_size").get<int>());
    notify_on_value(sample_size_spin);
    sample_size_spin->setToolTip(QStringLiteral("Grid size for corner color sampling (4-32)"));
    gradient_form->addRow(QStringLiteral("Sample Size:"), sample_size_spin);

    // The value is a fraction of the frame, not pixels, so the same setting covers a proportional
    // area at different resolutions.
    sample_region_spin = filter_real_spin(0.0, 1.0, 0.01, g.at("sample_region"),
                                          QStringLiteral("Corner region size as fraction of frame (0.0-1.0)"));
    gradient_form->addRow(QStringLiteral("Sample Region:"), sample_region_spin);
    // The limit is 0.5 here rather than 1.0, because an inset of half the frame already reaches
    // its middle.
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
    // The empty label keeps the check box in the field column, in line with the boxes above it; a
    // row without a label argument would span both columns.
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

    // The range lies evenly around the neutral 1.0, leaving as much room to zoom out as to zoom
    // in.
    zoom_level_spin = filter_real_spin(0.0, 2.0, 0.01, z.at("zoom_level"),
                                       QStringLiteral("Zoom level (1.0=normal, <1.0=zoom out, >1.0=zoom in)"));
    zoom_form->addRow(QStringLiteral("Zoom Level:"), zoom_level_spin);
    edge_blend_spin = filter_real_spin(0.0, 0.5, 0.005, z.at("edge_blend"),
                                       QStringLiteral("Soft blend for sides/top edges (0.0-0.5)"));
    zoom_form->addRow(QStringLiteral("Edge Blend:"), edge_blend_spin);
    // The bottom edge has its own value, so changing the blend for the sides and top leaves it as
    // it is.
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

// Shows one of three results: available in green, not available in orange, or, if the query
// throws, a filter system error in red. Only the label changes; the main switch and the controls
// stay usable in each case.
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

// Receives the check state of the main switch, or 1 or 0 from build(). Greying out a control keeps
// its value, so switching filters off and on again brings back the earlier settings.
void OptionsPanelWidget::on_filters_toggled(int state) {
    const bool enabled = state != 0;
    // A new filter control must be added to this list, or it stays usable while filters are off.
    // The main switch is left out on purpose of use: once greyed out, it could not be turned on
    // again. The "Enable" boxes of the two groups are listed like the others and do not control
    // their neighbours.
    QWidget* const controls[] = {gradient_enabled_checkbox, sample_size_spin,      sample_region_spin,
                                 corner_offset_spin,        smoothing_factor_spin, cache_gradient_checkbox,
                                 zoom_enabled_checkbox,     zoom_level_spin,       edge_blend_spin,
                                 edge_blend_bottom_spin,    edge_crop_spin};
    for (QWidget* w : controls) {
        // Skips a control whose pointer is null, so the handler also tolerates a page that is only
        // partly built.
        if (w) w->setEnabled(enabled);
    }
}
}  // namespace qvr::options_panel
