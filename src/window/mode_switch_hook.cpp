/*
 * Sends a mode switch to the runner given to set_runner, or to the program's own dialog while that
 * runner is empty; one function-local static holds it for all callers.
 */
#include "window/mode_switch_hook.h"

#include "platform/replaceable.h"

namespace qvr::mode_switch_hook {

namespace {

Replaceable<Runner>& installed() {
    static Replaceable<Runner> r;
    return r;
}

}  // namespace

void set_runner(Runner runner) {
    installed().set(std::move(runner));
}

bool run_mode_switch_dialog(QWidget* parent, FFmpegMode target_mode, bool has_backup) {
    const Runner r = installed().get();
    if (r) return r(parent, target_mode, has_backup);
    return run_default_mode_switch_dialog(parent, target_mode, has_backup);
}

}  // namespace qvr::mode_switch_hook
