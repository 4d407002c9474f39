#pragma once
// A settings object with its options panel, built with counting callbacks, inside an
// FFmpeg directory chosen by the test (an empty one unless a directory is given, so no
// ffmpeg runs while the panel is built).

#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>
#include <QtTest/QTest>

#include "gui/options_panel.h"
#include "presets/advanced_settings.h"
#include "provisioning/mode_detect.h"
#include "support/ffmpeg_fixture.h"

namespace qvr::test {

// Every call of a panel callback, in call order: "change", "model:<index>",
// "processing", "browse", "download".
struct CallLog {
    std::vector<std::string> calls;
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& c : calls) n += c == name;
        return n;
    }
};

inline OptionsPanelCallbacks logging_callbacks(CallLog& log) {
    OptionsPanelCallbacks cb;
    cb.on_change_callback = [&log] { log.calls.push_back("change"); };
    cb.on_model_selected_callback = [&log](int i) { log.calls.push_back("model:" + std::to_string(i)); };
    cb.on_processing_option_changed_callback = [&log] { log.calls.push_back("processing"); };
    cb.on_config_browse_callback = [&log] { log.calls.push_back("browse"); };
    cb.on_ffmpeg_download_callback = [&log] { log.calls.push_back("download"); };
    return cb;
}

inline const std::vector<std::string>& sample_models() {
    static const std::vector<std::string> m = {"QVR-15inch-Landscape", "QVR-27inch-Portrait", "QVR-32inch-Portrait"};
    return m;
}

// Clicks a check box on its indicator, as a user does (a wide box's centre may lie
// beside its text, outside the part that reacts).
inline void click_box(QCheckBox* box) {
    QStyleOptionButton opt;
    opt.initFrom(box);
    const QRect r = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, r.center());
}

class PanelHarness {
public:
    explicit PanelHarness(bool with_callbacks = true, const FfmpegDir* ffmpeg_dir = nullptr,
                          std::vector<std::string> models = sample_models())
        : scope_(ffmpeg_dir ? ffmpeg_dir->path() : empty_dir_.path()) {
        build(with_callbacks ? logging_callbacks(log) : OptionsPanelCallbacks{}, models);
    }
    // A panel built with the given callbacks.
    explicit PanelHarness(const OptionsPanelCallbacks& callbacks) : scope_(empty_dir_.path()) {
        build(callbacks, sample_models());
    }

    // Shows the panel and lets its layouts settle, so clicks land on the widgets.
    bool show(int tab = 0) {
        panel->tabs->setCurrentIndex(tab);
        panel->show();
        if (!QTest::qWaitForWindowExposed(panel.get())) return false;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        return true;
    }

    CallLog log;
    AdvancedSettings settings;
    std::unique_ptr<OptionsPanel> panel;

private:
    void build(const OptionsPanelCallbacks& cb, const std::vector<std::string>& models) {
        ffmpegdl::register_with_toolchain();
        panel.reset(create_ui_panel(settings, nullptr, nullptr, models, "config.json", cb));
        panel->resize(900, 600);
    }

    FfmpegDir empty_dir_;
    FfmpegDirScope scope_;
};

}  // namespace qvr::test
