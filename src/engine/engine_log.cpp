/*
 * Sends engine messages through the same process-manager log that prints the probes' lines.
 */
#include "engine/engine_log.h"

#include "toolchain/process_registry.h"

namespace qvr {
void engine_log(const std::string& msg) { ffmpeg_process_manager::_log(msg); }
}  // namespace qvr
