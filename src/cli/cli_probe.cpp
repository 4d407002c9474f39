/*
 * Implements the command line's file probe by calling ffmpeg::probe.
 */
#include "cli/cli_services.h"

#include "toolchain/ffmpeg_utils.h"

namespace qvr::cli {

nlohmann::ordered_json probe_file(const std::string& path) { return ffmpeg::probe(path); }

}  // namespace qvr::cli
