// Opens the FFmpeg mode-switch dialog for the window's prompts. Until the dialog is part
// of the program, no switch can run: the request ends rejected and nothing is shown.
#include "window/mode_switch_hook.h"

namespace qvr::mode_switch_hook {

bool run_default_mode_switch_dialog(QWidget* parent, FFmpegMode target_mode, bool has_backup) {
    (void)parent;
    (void)target_mode;
    (void)has_backup;
    return false;
}

}  // namespace qvr::mode_switch_hook
