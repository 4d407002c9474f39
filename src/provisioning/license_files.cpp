/*
 * Records which FFmpeg build is installed and under which license, as three text files next to it.
 * The build's catalogue entry supplies all the values, and each file is written whole through a
 * descriptor of the ThirdParty folder. Failures are printed and not passed on, so the caller
 * cannot tell from the call whether the files were written.
 */
#include "provisioning/license_files.h"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "provisioning/confined_fs.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/strategies_support.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

void write_license_files(FFmpegMode mode, const std::string& install_path) {
    try {
        const FFmpegBuildInfo info = get_build_info(mode);
        // The entry's own mode decides the license name and link, not the argument, so these
        // always agree with the mode line written from the same entry.
        const bool gpl = info.mode == FFmpegMode::GPL;
        const std::string license_type = gpl ? "GPL v3.0" : "LGPL v2.1";
        const std::string& doc_url = gpl ? GPL_LICENSE_DOC_URL : LGPL_LICENSE_DOC_URL;

        const fs::path third = fs::path(install_path) / "ThirdParty";
        std::error_code ec;
        fs::create_directories(install_path, ec);
        if (ec) throw OSError(ec.value(), install_path);
        // Inside the installation no link is followed: a link named ThirdParty or like
        // one of the files is replaced, so nothing is written outside the folder.
        const confined::Fd base = confined::open_folder(install_path);
        // `base` is needed to reach ThirdParty without leaving the installation; the writes below
        // then go through `dir`, so both stay open until the function ends.
        const confined::Fd dir = confined::ensure_folder(base.get(), "ThirdParty", third.string());
        auto write_whole = [&](const char* name, const std::string& text) {
            confined::write_whole_file(dir.get(), name, text, (third / name).string());
        };

        // One key=value pair a line, each ended by a newline. The files are written in turn, so an
        // error at a later one leaves the earlier ones in place. backup_lgpl_build saves this file
        // along with the binaries.
        write_whole("VERSION.txt",
                    "mode=" + mode_value(info.mode) + "\n" +
                    "version=" + info.version + "\n" +
                    "build_date=" + info.build_date + "\n" +
                    "platform=" + info.platform + "\n" +
                    "download_url=" + info.download_url + "\n" +
                    "source_url=" + info.source_url + "\n" +
                    "license_type=" + license_type + "\n");
        write_whole("LICENSE.txt", info.license_text);
        // The std::string of 60 equals signs draws the rule and also makes the + chain work, as
        // two string literals cannot be added.
        write_whole("SOURCES.txt",
                    "FFmpeg Build Information\n" + std::string(60, '=') + "\n" + "\n" +
                    "License Mode: " + license_type + "\n" +
                    "Version: " + info.version + "\n" +
                    "Platform: " + info.platform + "\n" + "\n" +
                    "Download Source:\n" + info.download_url + "\n" + "\n" +
                    "FFmpeg Source Code:\n" + FFMPEG_SOURCE_URL + "\n" + "\n" +
                    "Build Scripts Source:\n" + info.source_url + "\n" + "\n" +
                    "License Information:\n" +
                    "License Text Source: " + doc_url + "\n" +
                    "See LICENSE.txt in this directory for the complete license text.\n");
        std::cout << "License files written to " << third.string() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "Error writing license files: " << e.what() << std::endl;
    }
}

}  // namespace qvr::ffmpegdl
