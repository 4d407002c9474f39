/*
 * Clears an FFmpeg installation out of a directory in a fixed order: executables, FFmpeg's shared
 * libraries, the ThirdParty folder and finally the command cache. The name test decides which
 * libraries belong to FFmpeg, so that others in the same directory are left alone. Each stage
 * catches its own errors and prints them, so a file that cannot be deleted does not keep the later
 * stages from running.
 */
#include "provisioning/removal.h"

#include "platform/host.h"
#include "provisioning/strategies.h"
#include "provisioning/strategies_support.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <vector>

namespace qvr::ffmpegdl {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap around for a name shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    // Needs no size test: compare() shortens the range to the text's length, so a text shorter
    // than the prefix is simply unequal.
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Strips the suffix and an optional "lib", then compares the rest with the families.
// "libswscale.8.dylib" becomes "swscale.8", where the family is followed by '.', so it matches;
// "avutilx.dll" leaves an 'x' after "avutil" and does not. The comparison is case-sensitive.
bool is_ffmpeg_library_name(const std::string& name, const std::string& suffix) {
    static const std::array<const char*, 8> families = {
        "avcodec", "avformat", "avutil", "avfilter", "avdevice", "swscale", "swresample", "postproc"};
    // An empty suffix is refused because every name would end with it, and files of any kind could
    // then match.
    if (suffix.empty() || !ends_with(name, suffix)) return false;
    std::string stem = name.substr(0, name.size() - suffix.size());
    if (starts_with(stem, "lib")) stem = stem.substr(3);
    for (const char* fam : families) {
        const std::string f(fam);
        if (!starts_with(stem, f)) continue;
        // The family name must end here or be followed by a version part
        // ("avcodec-61", "avcodec.61"), never by more letters ("avutilx").
        if (stem.size() == f.size()) return true;
        const char next = stem[f.size()];
        if (next == '.' || next == '-' || next == '_') return true;
    }
    return false;
}

bool remove_ffmpeg_binaries(const std::string& install_path, bool exclude_backup) {
    try {
        const std::string system = host().system;
        const std::vector<std::string> executables = _get_platform_executables();
        const std::string suffix = system == "Windows" ? ".dll" : system == "Linux" ? ".so" : ".dylib";
        // With an empty base the names below would be relative and would delete from the current
        // working directory. The exception goes to the outer handler, so the function returns
        // false with nothing removed.
        if (install_path.empty()) {
            throw std::invalid_argument("empty installation path");
        }
        const fs::path base(install_path);

        for (const auto& name : executables) {
            const fs::path p = base / name;
            if (!path_exists(p)) continue;
            // The try block is inside the loop so that one executable that cannot be removed does
            // not save the others.
            try {
                remove_file_entry(p);
                std::cout << "Removed: " << p.string() << std::endl;
            } catch (const std::exception& e) {
                std::cout << "Error removing " << p.string() << ": " << e.what() << std::endl;
            }
        }

        {
            std::error_code ec;
            fs::directory_iterator it(base, ec);
            if (ec) {
                std::cout << "Error listing directory: " << os_error_text(ec, base.string()) << std::endl;
            } else {
                // Matches are gathered before the first deletion. This keeps the directory
                // unchanged while it is being read, and a link to a library is still tested while
                // its target exists; with the target already gone it would fail the regular-file
                // test and stay behind.
                std::vector<fs::path> candidates;
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    const fs::path entry = it->path();
                    const std::string name = entry.filename().string();
                    if (!is_ffmpeg_library_name(name, suffix)) continue;
                    std::error_code sec;
                    if (!fs::is_regular_file(entry, sec)) continue;
                    candidates.push_back(entry);
                }
                // A failed increment ends the loop by making the iterator the end one. The matches
                // found up to then are still removed.
                if (ec) {
                    std::cout << "Error listing directory: " << os_error_text(ec, base.string()) << std::endl;
                }
                for (const auto& entry : candidates) {
                    try {
                        remove_file_entry(entry);
                        std::cout << "Removed: " << entry.string() << std::endl;
                    } catch (const std::exception& e) {
                        std::cout << "Error removing " << entry.string() << ": " << e.what() << std::endl;
                    }
                }
            }
        }

        const fs::path license_dir = base / "ThirdParty";
        const fs::path backup_dir = license_dir / "lgpl-build";
        struct stat license_st {};
        // lstat looks at the entry itself, so a link is told apart from a real folder and is found
        // even when its target is gone. If nothing is there, the stage is skipped without a
        // message.
        if (::lstat(license_dir.c_str(), &license_st) == 0) {
            try {
                if (S_ISLNK(license_st.st_mode)) {
                    // A link in place of the license folder goes, never what it points to.
                    remove_file_entry(license_dir);
                    std::cout << "Removed: " << license_dir.string() << std::endl;
                } else if (exclude_backup && path_exists(backup_dir)) {
                    std::error_code ec;
                    std::vector<fs::path> entries;
                    for (fs::directory_iterator it(license_dir, ec), end; !ec && it != end; it.increment(ec)) {
                        entries.push_back(it->path());
                    }
                    // Thrown before the first deletion, so a folder that could not be listed
                    // completely keeps all its entries.
                    if (ec) throw OSError(ec.value(), license_dir.string());
                    for (const auto& entry : entries) {
                        if (entry.filename() == "lgpl-build") continue;
                        std::error_code sec;
                        // Unlike the loops above, this one has no try block of its own: the first
                        // entry that cannot be removed ends the loop, and the entries after it
                        // stay.
                        if (fs::is_regular_file(entry, sec)) {
                            remove_file_entry(entry);
                            std::cout << "Removed: " << entry.string() << std::endl;
                        } else if (fs::is_directory(entry, sec)) {
                            remove_tree(entry);
                            std::cout << "Removed: " << entry.string() << std::endl;
                        }
                    }
                } else {
                    remove_tree(license_dir);
                    std::cout << "Removed: " << license_dir.string() << std::endl;
                }
            } catch (const std::exception& e) {
                std::cout << "Error removing ThirdParty directory: " << e.what() << std::endl;
            }
        }

        // Runs even when single removals failed, because the cache may still hold commands for
        // executables that are now gone.
        try {
            clear_command_cache();
        } catch (const std::exception& e) {
            std::cout << "Warning: Failed to clear command cache: " << e.what() << std::endl;
        }
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error in remove_ffmpeg_binaries: " << e.what() << std::endl;
        return false;
    }
}

}  // namespace qvr::ffmpegdl
