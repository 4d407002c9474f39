#pragma once
// The window's way into the FFmpeg mode-switch dialog: shows the dialog for
// `target_mode` with the backup flag, modally over `parent`, and answers whether it
// ended accepted (the switch succeeded). The prompts of the window decide which mode to
// offer; this runs the switch itself.

#include <functional>

#include "toolchain/ffmpeg_mode.h"

class QWidget;

namespace qvr::mode_switch_hook {

using Runner = std::function<bool(QWidget* parent, FFmpegMode target_mode, bool has_backup)>;

// Replaces the runner; an empty one restores the program's own dialog.
void set_runner(Runner runner);

// Runs the installed runner, or the program's own dialog.
bool run_mode_switch_dialog(QWidget* parent, FFmpegMode target_mode, bool has_backup);

// The program's own dialog (mode_switch_dialog_runner.cpp).
bool run_default_mode_switch_dialog(QWidget* parent, FFmpegMode target_mode, bool has_backup);

}  // namespace qvr::mode_switch_hook
