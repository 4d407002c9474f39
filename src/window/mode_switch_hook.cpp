#include "window/mode_switch_hook.h"

#include <mutex>

namespace qvr::mode_switch_hook {

namespace {

std::mutex& runner_mutex() {
    static std::mutex m;
    return m;
}
Runner& installed() {
    static Runner r;
    return r;
}

}  // namespace

void set_runner(Runner runner) {
    std::lock_guard<std::mutex> lock(runner_mutex());
    installed() = std::move(runner);
}

bool run_mode_switch_dialog(QWidget* parent, FFmpegMode target_mode, bool has_backup) {
    Runner r;
    {
        std::lock_guard<std::mutex> lock(runner_mutex());
        r = installed();
    }
    if (r) return r(parent, target_mode, has_backup);
    return run_default_mode_switch_dialog(parent, target_mode, has_backup);
}

}  // namespace qvr::mode_switch_hook
