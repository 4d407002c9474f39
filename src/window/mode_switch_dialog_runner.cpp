// Opens the FFmpeg mode-switch dialog for the window's prompts.
#include "window/mode_switch_hook.h"

#include <QDialog>

#include "gui/mode_switch_dialog.h"

namespace qvr::mode_switch_hook {

bool run_default_mode_switch_dialog(QWidget* parent, FFmpegMode target_mode, bool has_backup) {
    FFmpegModeSwitchDialog dialog(parent, target_mode, has_backup);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace qvr::mode_switch_hook
