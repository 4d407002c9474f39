// The options panel's entry points: create_ui_panel and the panel operations the settings
// object offers. Every widget starts from AdvancedSettings::DEFAULTS and is wired to a
// callback only after it holds its initial value, so building the panel reports no
// change; the panel's sections are built in the options_panel_*.cpp files (options_panel_widget.h).

#include "gui/options_panel.h"

#include "gui/options_panel_widget.h"
#include "presets/advanced_settings.h"

namespace qvr {

using json = nlohmann::ordered_json;
using options_panel::OptionsPanelWidget;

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
