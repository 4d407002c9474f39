// The panel as built: frame, status groups, tab order, the Model tab, and the rule that
// building it calls no callback while every slot of the settings model is filled.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest/QTest>

#include "gui/panel_harness.h"

namespace qvr {
namespace {

using test::PanelHarness;

// Builds the options panel through PanelHarness and compares it with fixed expectations, from the
// outer layout and tab order down to captions, style sheets and the Model tab's controls. Each
// test makes its own harness, whose log records callbacks in call order and whose settings object
// is bound to the panel. Structure is read from a panel that has not been shown; tests that send
// mouse or key events call h.show() first and stop if the window is not exposed.
const QString kDash = QString::fromUtf8("\u2014");

// The text of the form row label that captions `field` in its form layout.
QString row_caption(QWidget* field) {
    // The field must have a parent widget. A parent without a layout, or with another kind of
    // layout, ends in "<no form>" on the next line.
    auto* form = qobject_cast<QFormLayout*>(field->parentWidget()->layout());
    if (!form) return "<no form>";
    // A row added as label then field takes two neighbouring places in the form's flat index, so
    // the caption sits one before the field. A field that is not a direct item gives indexOf -1,
    // then itemAt(-2), which is null and ends in "<no label>".
    QLayoutItem* item = form->itemAt(form->indexOf(field) - 1);
    auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return label ? label->text() : "<no label>";
}

TEST(OptionsPanelFrame, BuildingCallsNoCallbackAndFillsEverySlot) {
    PanelHarness h;
    // No event has been sent yet, so an entry here could only come from construction, for example
    // from a signal raised while initial values are set.
    EXPECT_TRUE(h.log.calls.empty());
    EXPECT_EQ(h.settings.panel(), h.panel.get());
    // The cast relies on the slot values running without gaps from 0 to SETTINGS_SLOT_COUNT - 1.
    for (int i = 0; i < SETTINGS_SLOT_COUNT; ++i) {
        EXPECT_TRUE(h.settings.has_slot(static_cast<SettingsSlot>(i))) << "slot " << i;
    }
    EXPECT_EQ(h.panel->parentWidget(), nullptr);
    // No widget is hidden, and only the eleven filter sub-controls are disabled.
    // (The tab widget hides the pages behind the current one and its scroll buttons, a
    // scroll area its unused scroll bars: those are the toolkit's own.)
    for (QWidget* w : h.panel->findChildren<QWidget*>()) {
        const QString cls = w->metaObject()->className();
        // Only the matched widget itself is skipped: findChildren is recursive, so the contents of
        // a scroll area are still visited on their own.
        if (qobject_cast<QScrollArea*>(w) || w->objectName().startsWith("qt_") ||
            qobject_cast<QTabBar*>(w->parentWidget()))
            continue;
        // Children of a panel that was never shown carry the hidden state by default. The
        // ExplicitShowHide attribute is set only by a direct show or hide call, so both together
        // mean that something hid the widget on purpose.
        EXPECT_FALSE(w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) << cls.toStdString() << " " << w->objectName().toStdString() << " in " << w->parentWidget()->metaObject()->className() << " " << w->parentWidget()->objectName().toStdString();
    }
    QWidget* const sub_controls[] = {h.panel->gradient_enabled_checkbox, h.panel->sample_size_spin,
                                     h.panel->sample_region_spin,        h.panel->corner_offset_spin,
                                     h.panel->smoothing_factor_spin,     h.panel->cache_gradient_checkbox,
                                     h.panel->zoom_enabled_checkbox,     h.panel->zoom_level_spin,
                                     h.panel->edge_blend_spin,           h.panel->edge_blend_bottom_spin,
                                     h.panel->edge_crop_spin};
    for (QWidget* w : sub_controls) EXPECT_FALSE(w->isEnabled());
    int disabled = 0;
    for (QWidget* w : h.panel->findChildren<QWidget*>()) disabled += !w->isEnabled();
    // This is a lower bound because disabling a widget also disables its children: a disabled spin
    // box counts once for itself and once more for its inner line edit.
    EXPECT_GE(disabled, 11);
    // The bound above would let an unexpected twelfth disabled control pass. This loop checks the
    // other direction: a disabled widget must be one of the listed controls or a part inside one.
    for (QWidget* w : h.panel->findChildren<QWidget*>()) {
        if (w->isEnabled() || qobject_cast<QTabBar*>(w->parentWidget())) continue;
        bool is_sub = std::find(std::begin(sub_controls), std::end(sub_controls), w) != std::end(sub_controls);
        bool inside_sub = false;
        for (QWidget* s : sub_controls) inside_sub = inside_sub || s->isAncestorOf(w);
        EXPECT_TRUE(is_sub || inside_sub) << w->metaObject()->className() << " " << w->objectName().toStdString()
                                          << " in " << w->parentWidget()->metaObject()->className();
    }
}

TEST(OptionsPanelFrame, TopRowAndSevenWrappedTabs) {
    PanelHarness h;
    QLayout* outer = h.panel->layout();
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->count(), 2);
    EXPECT_EQ(outer->contentsMargins(), QMargins(0, 5, 0, 0));
    EXPECT_EQ(outer->spacing(), 0);
    // The first outer item is a nested layout and the second a plain widget, so they are read with
    // layout() and widget(); the wrong accessor returns null.
    QLayout* top = outer->itemAt(0)->layout();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->spacing(), 15);
    // Fatal, because the next two lines dereference both items.
    ASSERT_EQ(top->count(), 2);
    EXPECT_EQ(qobject_cast<QGroupBox*>(top->itemAt(0)->widget())->title(), "Current Configuration");
    EXPECT_EQ(qobject_cast<QGroupBox*>(top->itemAt(1)->widget())->title(), "Processing Status");
    EXPECT_EQ(outer->itemAt(1)->widget(), h.panel->tabs);

    const QStringList titles = {"Model", "Quality", "Codecs", "FFmpeg Filters", "OpenGL Filters", "Expert", "FFmpeg Info"};
    ASSERT_EQ(h.panel->tabs->count(), titles.size());
    for (int i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(h.panel->tabs->tabText(i), titles[i]);
        EXPECT_TRUE(h.panel->tabs->tabIcon(i).isNull());
        // The tab widget holds the scroll area, not the page, so the page's own layout is one
        // level further down.
        auto* scroll = qobject_cast<QScrollArea*>(h.panel->tabs->widget(i));
        ASSERT_NE(scroll, nullptr) << i;
        EXPECT_TRUE(scroll->widgetResizable());
        EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);
        ASSERT_NE(scroll->widget(), nullptr);
        EXPECT_NE(scroll->widget()->layout(), nullptr);
    }
    // Finds the tab by ancestry, whatever groups lie between page and widget; -1 means the widget
    // is on no page. The unchecked cast depends on the loop above, which has already asserted that
    // each tab holds a scroll area.
    auto page_of = [&](QWidget* w) {
        for (int i = 0; i < h.panel->tabs->count(); ++i) {
            if (qobject_cast<QScrollArea*>(h.panel->tabs->widget(i))->widget()->isAncestorOf(w)) return i;
        }
        return -1;
    };
    // One widget is sampled per tab, so pages added under the wrong titles fail even when the
    // titles are in order. The numbers index the titles list: adv_crf on 1 means "Quality".
    EXPECT_EQ(page_of(h.panel->size_dropdown), 0);
    EXPECT_EQ(page_of(h.panel->adv_crf), 1);
    EXPECT_EQ(page_of(h.panel->adv_audio_samplerate), 2);
    EXPECT_EQ(page_of(h.panel->adv_audio_filter), 3);
    EXPECT_EQ(page_of(h.panel->edge_crop_spin), 4);
    EXPECT_EQ(page_of(h.panel->adv_output_args), 5);
    EXPECT_EQ(page_of(h.panel->ffmpeg_download_button), 6);
}

TEST(OptionsPanelFrame, StatusGroupsStartWithDashes) {
    PanelHarness h;
    struct Row {
        QLabel* label;
        const char* caption;
        QString text;
        const char* style;
    } rows[] = {
        {h.panel->config_model_label, "Model:", kDash, "font-weight: bold;"},
        {h.panel->config_resolution_label, "Resolution:", kDash, ""},
        {h.panel->config_orientation_label, "Orientation:", kDash, ""},
        {h.panel->config_codec_label, "Codec:", kDash, ""},
        {h.panel->config_options_label, "Options:", "Standard settings", "color: grey; font-size: 9pt;"},
        {h.panel->encoder_label, "Encoder:", kDash, "color: grey;"},
        {h.panel->fps_label, "Speed:", kDash, "color: grey;"},
        {h.panel->eta_total_label, "Batch ETA:", kDash, "color: grey;"},
        {h.panel->current_file_label, "Current:", kDash, "color: grey; font-style: italic;"},
    };
    // The caption serves twice, as the expected row label and as the name of the row in failure
    // messages. Styles are compared as exact strings, so spacing and property order count.
    for (const auto& r : rows) {
        EXPECT_EQ(r.label->text(), r.text) << r.caption;
        EXPECT_EQ(r.label->styleSheet(), r.style) << r.caption;
        EXPECT_EQ(row_caption(r.label), r.caption);
        // QFormLayout::spacing() returns a value only when horizontal and vertical spacing agree,
        // and -1 otherwise, so 3 confirms both.
        EXPECT_EQ(qobject_cast<QFormLayout*>(r.label->parentWidget()->layout())->spacing(), 3);
    }
}

TEST(OptionsPanelFrame, ModelTabWidgetsAndTheirCallbacks) {
    PanelHarness h;
    OptionsPanel& p = *h.panel;
    ASSERT_EQ(p.size_dropdown->count(), 3);
    EXPECT_EQ(p.size_dropdown->itemText(1), "QVR-27inch-Portrait");
    // The Down key pressed later starts from this index, which is why it logs "model:1".
    EXPECT_EQ(p.size_dropdown->currentIndex(), 0);
    EXPECT_FALSE(p.size_dropdown->isEditable());
    // Equal minimum and maximum sizes pin the preview to 150 by 150, whatever the layout offers.
    EXPECT_EQ(p.image_label->minimumSize(), QSize(150, 150));
    EXPECT_EQ(p.image_label->maximumSize(), QSize(150, 150));
    EXPECT_FALSE(p.image_label->hasScaledContents());
    EXPECT_EQ(p.image_label->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(p.image_label->text().isEmpty());
    EXPECT_EQ(p.model_specs_label->text(), QString::fromUtf8("Resolution: \u2014\nOrientation: \u2014\nCodec: \u2014"));
    EXPECT_EQ(p.config_file_label->text(), "config.json");
    EXPECT_EQ(p.config_browse_button->text(), "Browse...");
    EXPECT_EQ(p.rotation_disable_checkbox->text(), "Disable Auto-Rotation");
    EXPECT_EQ(p.flipped_checkbox->text(), QString::fromUtf8("Flip 180\u00B0"));
    EXPECT_EQ(p.fps30_checkbox->text(), "Force 30fps");
    for (QCheckBox* b : {p.rotation_disable_checkbox, p.flipped_checkbox, p.fps30_checkbox}) {
        EXPECT_FALSE(b->isChecked());
    }
    // The check boxes sit in a container widget that is the actual form field, so the caption is
    // looked up for the parent.
    EXPECT_EQ(row_caption(p.rotation_disable_checkbox->parentWidget()), "Orientation:");
    EXPECT_EQ(row_caption(p.fps30_checkbox->parentWidget()), "Framerate:");

    ASSERT_TRUE(h.show());
    test::click_box(p.flipped_checkbox);
    test::click_box(p.fps30_checkbox);
    test::click_box(p.rotation_disable_checkbox);
    QTest::mouseClick(p.config_browse_button, Qt::LeftButton);
    p.size_dropdown->setFocus();
    QTest::keyClick(p.size_dropdown, Qt::Key_Down);
    // Comparing the whole vector also proves that no "change" was sent and that filling the
    // dropdown did not report a model selection.
    EXPECT_EQ(h.log.calls, (std::vector<std::string>{"processing", "processing", "processing", "browse", "model:1"}));
    // The Model tab never reaches the settings model.
    const auto s = h.settings.get_current_settings();
    // All three boxes are checked on screen by now, yet the stored values stay false: this tab
    // reports through callbacks only.
    EXPECT_EQ(s["flip_180"], false);
    EXPECT_EQ(s["force_30fps"], false);
    EXPECT_EQ(s["disable_rotation"], false);
}

TEST(OptionsPanelFrame, EmptyModelListAndNoCallbacks) {
    test::FfmpegDir none;
    // Passing false hands over default-constructed callbacks, so nothing can write to the log;
    // what the clicks show is that the panel copes with unset callbacks.
    PanelHarness h(false, &none, {});
    EXPECT_EQ(h.panel->size_dropdown->count(), 0);
    // -1 is Qt's index for "no current item".
    EXPECT_EQ(h.panel->size_dropdown->currentIndex(), -1);
    ASSERT_TRUE(h.show());
    QTest::mouseClick(h.panel->config_browse_button, Qt::LeftButton);
    test::click_box(h.panel->flipped_checkbox);
    // The box keeps its own state even though nobody is told about the click.
    EXPECT_TRUE(h.panel->flipped_checkbox->isChecked());
    EXPECT_TRUE(h.log.calls.empty());
}

}  // namespace
}  // namespace qvr
