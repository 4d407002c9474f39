#pragma once
// The catalogue of FFmpeg builds per platform and mode, the license text locations,
// and the description of one build for the running platform.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "toolchain/ffmpeg_mode.h"

namespace qvr {

// One catalogue row, keys in this order: "version", "build_date", then either
// "download_url" (text: the single archive, or "local-build") or "download_urls"
// (list of archive locations, installed in that order), "source_url", then
// "kvazaar_version", "kvazaar_source", "build_script" (LGPL rows) or
// "ffmpeg_source" (GPL rows).
using FFmpegBuildRecord = nlohmann::ordered_json;

// Platform name ("Windows", "Linux", "Darwin") -> mode -> row.
using FFmpegBuildCatalogue = std::map<std::string, std::map<FFmpegMode, FFmpegBuildRecord>>;

// Description of one build on the running platform.
struct FFmpegBuildInfo {
    FFmpegMode mode;
    std::string version;
    std::string download_url;  // "" when the row lists download_urls instead
    std::string source_url;
    std::string build_date;    // YYYY-MM-DD
    std::string platform;      // "Windows", "Linux" or "Darwin"
    std::string license_text;

    // {"mode": "gpl"/"lgpl", "version", "download_url", "source_url", "build_date",
    //  "platform"} in this order; the license text is left out.
    nlohmann::ordered_json to_dict() const;

    bool operator==(const FFmpegBuildInfo&) const = default;
};

namespace ffmpegdl {

using qvr::FFmpegMode;

// The catalogue, fixed at build time.
extern const FFmpegBuildCatalogue FFMPEG_BUILDS;

// The marker of rows that are built locally and never downloaded.
inline const std::string LOCAL_BUILD = "local-build";

// Raw license texts and their web pages, pinned to fixed revisions of FFmpeg's sources.
extern const std::string LGPL_LICENSE_URL;
extern const std::string GPL_LICENSE_URL;
extern const std::string LGPL_LICENSE_DOC_URL;
extern const std::string GPL_LICENSE_DOC_URL;
// FFmpeg's public source code repository.
extern const std::string FFMPEG_SOURCE_URL;

// The provider's published SHA-256 (lower-case hex) for an archive location of the
// catalogue, "" when none is known. A download of such an archive must match it.
std::string published_sha256(const std::string& archive_url);

// One GET (30 s time-out) through the process-wide HTTP client (http_client.h).
// On a failed request prints "Warning: Failed to download license from <url>: <error>"
// and returns the six-line fallback text. Other errors propagate.
std::string download_license_text(const std::string& url);

// Build information for the running platform (host().system) and the mode.
// Throws std::invalid_argument "Unsupported platform: <name>" or
// "Mode <value> not available for <name>" before any request. The license text is
// fetched on every call; if fetching throws, prints
// "Warning: Could not download license text: <msg>" and uses
// "License available at: <url>".
FFmpegBuildInfo get_build_info(FFmpegMode mode = FFmpegMode::LGPL);
// The same against a given catalogue and platform name.
FFmpegBuildInfo get_build_info(FFmpegMode mode, const FFmpegBuildCatalogue& catalogue,
                               const std::string& platform);

}  // namespace ffmpegdl
}  // namespace qvr
