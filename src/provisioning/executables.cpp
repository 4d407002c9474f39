/*
 * Reports whether the required tools are present, in one folder or along PATH, and adds execute
 * bits to installed ones. The two checks differ in strictness: in a folder an entry of the right
 * name is enough, while a PATH match must be a regular file this process may execute. Platform
 * differences follow host() at run time. Mode changes go through the confined functions, which
 * refuse links, and their failures end as a printed line and false.
 */
#include "provisioning/executables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include "provisioning/confined_fs.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/prov_platform.h"
#include "provisioning/strategies_support.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

std::vector<std::string> presence_names() {
    const auto names = host_executable_names();
    return {names.begin(), names.end()};
}

// Looks at the entry itself, so a dangling link counts as present. An error other than absence,
// such as a denied folder, counts as not there.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

bool is_tool_installed(const std::string& name) {
    const char* path_env = std::getenv("PATH");
    // Comes before the test for a slash, so an unset PATH gives false for a full path too.
    if (!path_env || name.empty()) return false;
    const bool windows = host().system == "Windows";
    const char sep = windows ? ';' : ':';
    // The empty extension comes first, so the name is tried as given before any suffix is added.
    std::vector<std::string> exts = {""};
    if (windows) {
        const char* pe = std::getenv("PATHEXT");
        std::string pathext = pe ? pe : ".COM;.EXE;.BAT;.CMD";
        size_t start = 0;
        while (start <= pathext.size()) {
            size_t end = pathext.find(';', start);
            if (end == std::string::npos) end = pathext.size();
            // Empty pieces are skipped: ".COM;;.EXE" adds .COM and .EXE. Another empty entry would
            // only repeat the bare name.
            if (end > start) exts.push_back(pathext.substr(start, end - start));
            start = end + 1;
        }
    }
    // A name with a slash is a path of its own: PATH is not searched and no extension is tried.
    if (name.find('/') != std::string::npos) {
        struct stat st {};
        return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.c_str(), X_OK) == 0;
    }
    std::string paths = path_env;
    size_t start = 0;
    // The <= lets an empty last segment count. For "/bin:" the second round starts at 5, the
    // string's length, and yields "", which stands for the current folder, as in a shell.
    while (start <= paths.size()) {
        size_t end = paths.find(sep, start);
        if (end == std::string::npos) end = paths.size();
        const std::string seg = paths.substr(start, end - start);
        const fs::path dir = seg.empty() ? fs::path(".") : fs::path(seg);
        for (const auto& ext : exts) {
            std::string candidate = (dir / (name + ext)).string();
            struct stat st {};
            // stat follows links, so a link to a program counts. The regular-file test is needed
            // because a folder can also pass X_OK.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

bool check_for_ffmpeg_executables_local(const std::optional<std::string>& dirpath) {
    const std::vector<std::string> names = presence_names();
    bool ok = true;
    if (dirpath) {
        std::cout << "Checking for FFmpeg executables in " << *dirpath << std::endl;
        for (const auto& name : names) {
            std::string p = (fs::path(*dirpath) / name).string();
            if (entry_exists(p)) {
                std::cout << "  [FOUND] " << p << std::endl;
            } else {
                std::cout << "  [MISSING] " << p << std::endl;
                // The loop goes on after a miss, so that one run lists each missing name.
                ok = false;
            }
        }
    } else {
        std::cout << "Checking for FFmpeg executables in the PATH" << std::endl;
        for (const auto& name : names) {
            // No line is printed per name here; only the summary below tells the result.
            if (!is_tool_installed(name)) ok = false;
        }
    }
    std::cout << "\n---" << std::endl;
    if (ok) {
        std::cout << "Success: All required FFmpeg executables were found." << std::endl;
    } else {
        std::cout << "Error: One or more required FFmpeg executables were not found.\n"
                  << "Please ensure the script is in the same directory as the FFmpeg files,\n"
                  << "or that the directory containing them is in your system's PATH." << std::endl;
    }
    return ok;
}

bool check_for_ffmpeg_executables() {
    return check_for_ffmpeg_executables_local(detail::ffmpeg_dir());
}

bool make_executable(const std::string& path) {
    // The file is changed only as the regular file it is: a link standing at that name
    // is refused, so that an installation can never change the mode of a file elsewhere.
    const fs::path p(path);
    // A bare "ffmpeg" has no parent path, and an empty folder name could not be opened, so the
    // current folder is used.
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const std::string name = p.filename().string();
    try {
        confined::Fd dir = confined::open_folder(folder.string());
        const auto st = confined::entry_status(dir.get(), name, path);
        if (!st) throw OSError(ENOENT, path);
        if (S_ISLNK(st->st_mode) || !S_ISREG(st->st_mode)) {
            // Called for its exception, which explains why the entry is refused; the bits passed
            // are the ones it already has.
            confined::chmod_regular(dir.get(), name, st->st_mode & 07777, path);  // throws the reason
        }
        const mode_t bits = st->st_mode & 07777;
        // Adds execute for owner, group and others and keeps the rest: 0644 becomes 0755, 0600
        // becomes 0711.
        const mode_t wanted = bits | 0111;
        // Leaving a correct mode alone lets a file owned by another user still count as a success,
        // where a chmod would be denied.
        if (wanted != bits) {
            confined::chmod_regular(dir.get(), name, wanted, path);
            std::cout << "Success: Made '" << path << "' executable." << std::endl;
            return true;
        }
        std::cout << "Info: '" << path << "' is already executable." << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error: Could not make '" << path << "' executable. " << e.what() << std::endl;
        return false;
    }
}

void fix_ffmpeg_executables_permissions(const std::string& target_dir) {
    // Windows has no such execute bits to set.
    if (host().system == "Windows") return;
    const std::string dir = target_dir.empty() ? detail::ffmpeg_dir() : target_dir;
    // The result is not used: a failure on the first name is printed and the second is still
    // tried.
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        make_executable((fs::path(dir) / name).string());
    }
}

}  // namespace qvr::ffmpegdl
