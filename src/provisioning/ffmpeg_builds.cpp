/*
 * Builds a table of FFmpeg builds for three platforms and two modes at start-up, then answers
 * lookups in it. get_build_info picks a row by platform and mode, fetches the matching license
 * text through http_client(), and copies both into an FFmpegBuildInfo. A failed lookup throws,
 * while a failed license request only changes the text. The string constants feed the table, so
 * they have to be initialised before it.
 */
#include "provisioning/ffmpeg_builds.h"

#include <iostream>
#include <stdexcept>

#include "platform/host.h"
#include "provisioning/http_client.h"

namespace qvr {

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json FFmpegBuildInfo::to_dict() const {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    d["mode"] = mode_value(mode);
    d["version"] = version;
    d["download_url"] = download_url;
    d["source_url"] = source_url;
    d["build_date"] = build_date;
    d["platform"] = platform;
    return d;
}

namespace ffmpegdl {

// Globals of one source file are initialised in the order they are defined. make_catalogue()
// copies this string while FFMPEG_BUILDS is initialised, so moving it below that table would mean
// reading a string that isn't constructed yet.
const std::string FFMPEG_SOURCE_URL = "https://git.ffmpeg.org/ffmpeg.git";
const std::string LGPL_LICENSE_URL =
    "https://raw.githubusercontent.com/FFmpeg/FFmpeg/9c93070155/COPYING.LGPLv2.1";
const std::string GPL_LICENSE_URL =
    "https://raw.githubusercontent.com/FFmpeg/FFmpeg/b08d7969c550a804a59511c7b83f2dd8cc0499b8/COPYING.GPLv3";
const std::string LGPL_LICENSE_DOC_URL =
    "https://github.com/FFmpeg/FFmpeg/blob/9c93070155/COPYING.LGPLv2.1";
const std::string GPL_LICENSE_DOC_URL =
    "https://github.com/FFmpeg/FFmpeg/blob/b08d7969c550a804a59511c7b83f2dd8cc0499b8/COPYING.GPLv3";

namespace {

const char* const kKvazaarSource = "https://github.com/ultravideo/kvazaar";

// The LGPL rows differ between platforms only in date and script. LOCAL_BUILD takes the place of
// an archive location, so code reading download_url has to test for that marker before using it as
// an address.
FFmpegBuildRecord lgpl_row(const std::string& date, const std::string& script) {
    FFmpegBuildRecord r = FFmpegBuildRecord::object();
    r["version"] = "8.0.1";
    r["build_date"] = date;
    r["download_url"] = LOCAL_BUILD;
    r["source_url"] = FFMPEG_SOURCE_URL;
    r["kvazaar_version"] = "2.3.2";
    r["kvazaar_source"] = kKvazaarSource;
    r["build_script"] = script;
    return r;
}

FFmpegBuildCatalogue make_catalogue() {
    FFmpegBuildCatalogue c;

    FFmpegBuildRecord win_gpl = FFmpegBuildRecord::object();
    win_gpl["version"] = "7.1";
    win_gpl["build_date"] = "2024-12-01";
    win_gpl["download_url"] = "https://www.gyan.dev/ffmpeg/builds/ffmpeg-release-essentials.zip";
    win_gpl["source_url"] = "https://www.gyan.dev/ffmpeg/builds/";
    win_gpl["ffmpeg_source"] = FFMPEG_SOURCE_URL;
    c["Windows"][FFmpegMode::LGPL] = lgpl_row("2025-12-19", "tests/build-lgpl-ffmpeg-windows.sh");
    c["Windows"][FFmpegMode::GPL] = win_gpl;

    FFmpegBuildRecord linux_gpl = FFmpegBuildRecord::object();
    linux_gpl["version"] = "8.0";
    linux_gpl["build_date"] = "2026-01-07";
    linux_gpl["download_url"] =
        "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/"
        "ffmpeg-n8.0-latest-linux64-gpl-8.0.tar.xz";
    linux_gpl["source_url"] = "https://github.com/BtbN/FFmpeg-Builds";
    linux_gpl["ffmpeg_source"] = FFMPEG_SOURCE_URL;
    c["Linux"][FFmpegMode::LGPL] = lgpl_row("2025-12-19", "tests/build-lgpl-ffmpeg-linux.sh");
    c["Linux"][FFmpegMode::GPL] = linux_gpl;

    const std::string mac_base = "https://ffmpeg.martin-riedl.de/download/macos/arm64/1741000090_7.1.1/";
    FFmpegBuildRecord mac_gpl = FFmpegBuildRecord::object();
    mac_gpl["version"] = "7.1.1";
    mac_gpl["build_date"] = "2024-11-01";
    // This build comes as one archive per program, so the row has a download_urls list and no
    // download_url. FFmpegBuildInfo::download_url is therefore empty for Darwin with GPL.
    mac_gpl["download_urls"] = nlohmann::ordered_json::array(
        {mac_base + "ffmpeg.zip", mac_base + "ffprobe.zip", mac_base + "ffplay.zip"});
    mac_gpl["source_url"] = "https://ffmpeg.martin-riedl.de/";
    mac_gpl["ffmpeg_source"] = FFMPEG_SOURCE_URL;
    c["Darwin"][FFmpegMode::LGPL] = lgpl_row("2025-12-17", "tests/build-lgpl-ffmpeg-macos.sh");
    c["Darwin"][FFmpegMode::GPL] = mac_gpl;
    return c;
}

// A missing key and a value that isn't a string both give an empty string, so the caller can't
// tell them apart.
std::string row_text(const FFmpegBuildRecord& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

}  // namespace

const FFmpegBuildCatalogue FFMPEG_BUILDS = make_catalogue();

// A location missing from the map gives an empty string, which fetch_to_file takes to mean that
// there is no digest to compare.
std::string published_sha256(const std::string& archive_url) {
    // The providers publish moving "latest"/"release" archives whose digests change
    // with every rebuild, so no fixed digest is recorded for them yet.
    static const std::map<std::string, std::string> known = {};
    auto it = known.find(archive_url);
    return it == known.end() ? std::string() : it->second;
}

// Only HttpError is turned into fallback text; other exceptions, such as std::bad_alloc, go up to
// get_build_info, which has its own handler.
std::string download_license_text(const std::string& url) {
    try {
        return http_client()->get_text(url, HttpClient::kTextTimeoutS);
    } catch (const HttpError& e) {
        std::cout << "Warning: Failed to download license from " << url << ": " << e.what() << std::endl;
        return std::string("License text could not be downloaded automatically.\n") + "\n" +
               "Please visit the following URL to view the complete license:\n" + url + "\n" + "\n" +
               "Download failed with error: " + e.what() + "\n";
    }
}

FFmpegBuildInfo get_build_info(FFmpegMode mode, const FFmpegBuildCatalogue& catalogue,
                               const std::string& platform) {
    auto p = catalogue.find(platform);
    // Both lookups come before the license request, so an unknown platform or mode fails without
    // touching the network.
    if (p == catalogue.end()) throw std::invalid_argument("Unsupported platform: " + platform);
    auto m = p->second.find(mode);
    if (m == p->second.end()) {
        throw std::invalid_argument("Mode " + mode_value(mode) + " not available for " + platform);
    }
    const FFmpegBuildRecord& row = m->second;
    const std::string& license_url = mode == FFmpegMode::GPL ? GPL_LICENSE_URL : LGPL_LICENSE_URL;
    std::string license;
    try {
        license = download_license_text(license_url);
    } catch (const std::exception& e) {
        std::cout << "Warning: Could not download license text: " << e.what() << std::endl;
        license = "License available at: " + license_url;
    }
    // The values are matched to the fields by position and most are plain strings, so a swapped
    // pair would still compile.
    return FFmpegBuildInfo{mode,
                           row_text(row, "version"),
                           row_text(row, "download_url"),
                           row_text(row, "source_url"),
                           row_text(row, "build_date"),
                           platform,
                           license};
}

FFmpegBuildInfo get_build_info(FFmpegMode mode) {
    return get_build_info(mode, FFMPEG_BUILDS, host().system);
}

}  // namespace ffmpegdl
}  // namespace qvr
