/*
 * Fits a copy of the settings to the command line's choices before the shared planning builds the
 * task.
 */
#include "cli/cli_planning.h"

namespace qvr::cli {

using json = nlohmann::ordered_json;

json build_task(const TaskPlan& p, const json& settings) {
    json s = settings.is_object() ? settings : json::object();
    s["audio_samplerate"] = p.audio_samplerate;
    // The next line needs an object to write into.
    if (!s.contains("filters") || !s["filters"].is_object()) s["filters"] = json::object();
    s["filters"]["enabled"] = p.enable_filters;
    return planning::build_task(p, s);
}

}  // namespace qvr::cli
