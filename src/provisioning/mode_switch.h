#pragma once
// The high-level FFmpeg mode switches: the console one behind the command line's
// installation and the two guided ones the mode-switch dialog runs with progress.

#include "platform/operation.h"
#include "toolchain/ffmpeg_mode.h"

#include <functional>
#include <string>
#include <utility>

namespace qvr::ffmpegdl {

// Console switch: compares the installed mode with requested_mode and installs,
// switches or confirms through the platform strategy, then writes the license files
// and clears the command cache. auto_confirm skips the strategy's download prompt.
// Here and in the guided switches, a detection without an answer (a failed or timed-out
// run) stops the switch before anything is changed, with unknown_mode_message.
// Lines go to standard output between banners. Errors of the strategy lookup, target
// directory, detection and executables check are not caught (they reach the caller).
bool switch_ffmpeg_mode(FFmpegMode requested_mode, bool auto_confirm = false);

// Called with a percentage (0..100, never decreasing within one switch, 100 last) and
// a status text, on the switching thread.
using SwitchProgressCallback = std::function<void(int, const std::string&)>;

// Result: (success, message), e.g. (true, "Successfully switched to GPL mode").
using SwitchResult = std::pair<bool, std::string>;

// Guided switch to the GPL build (no console questions) with progress reports.
SwitchResult switch_to_gpl(const SwitchProgressCallback& progress_callback = nullptr);
// Guided switch back to the LGPL build with progress reports.
SwitchResult switch_to_lgpl(const SwitchProgressCallback& progress_callback = nullptr);

// The same switches reporting to an observer: every report above as status(percent,
// text); during the GPL download also transfer(written, total) of every piece and
// status(31..89, "Downloading GPL FFmpeg...") as the download advances (the callback
// form keeps its percentage at 30 during the download). A stop asked through `stop`
// ends the download between pieces; the switch then fails ("Failed to switch to GPL
// mode").
SwitchResult switch_to_gpl(OperationObserver& observer, StopToken stop = {});
SwitchResult switch_to_lgpl(OperationObserver& observer, StopToken stop = {});

}  // namespace qvr::ffmpegdl
