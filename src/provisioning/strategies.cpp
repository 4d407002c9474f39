/*
 * Installs, switches and removes FFmpeg builds, with one strategy class for each kind of
 * installation. The strategy methods are thin: they pass their directory, the inherited operation_
 * hooks and a name for the failure trace to shared helpers. The macOS strategy downloads GPL files
 * into a separate directory and deletes them to go back, while the other two share the local_
 * helpers, which back up the LGPL build before a switch and restore it afterwards. Downloads from
 * a URL list go through _download_gpl_list_to_directory, whose exceptions are caught in
 * macos_download and local_download. _choose_strategy picks the class from the host system and the
 * packaging answer.
 */
#include "provisioning/strategies.h"

#include "platform/host.h"
#include "provisioning/strategies_platform.h"
#include "provisioning/download.h"
#include "provisioning/http_download.h"
#include "provisioning/executables.h"
#include "provisioning/ffmpeg_builds.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/mode_detect.h"
#include "provisioning/strategies_support.h"

#include <filesystem>
#include <iostream>

namespace qvr {

namespace fs = std::filesystem;

namespace {

bool starts_with_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

}  // namespace

namespace ffmpegdl {

bool _download_gpl_list_to_directory(const std::vector<std::string>& urls, const std::string& version,
                                     const std::string& target_dir, bool auto_confirm,
                                     const OperationHooks& operation) {
    // The marker counts only when it is the sole entry. In a longer list "local-build" is treated
    // as an address and fails check_download_list.
    if (urls.size() == 1 && urls.front() == "local-build") {
        std::cout << "GPL mode requires downloading from external source" << std::endl;
        return false;
    }
    std::cout << "Platform: " << host().system << "\n"
              << "Version: " << version << "\n"
              << "Files to download:" << "\n";
    for (const auto& url : urls) std::cout << "  - " << url << "\n";
    std::cout << std::endl;

    if (!auto_confirm && !ffmpegdl::confirm_download_prompt()) return false;

    fs::create_directories(target_dir);

    // Every entry is checked before anything is fetched: an unusable entry would leave
    // an incomplete build that still looked installed.
    if (!ffmpegdl::check_download_list(urls)) return false;

    ArchiveListObserver list(operation.observer, static_cast<int>(urls.size()));
    for (size_t i = 0; i < urls.size(); ++i) {
        list.begin_archive(static_cast<int>(i));
        // The first failure ends the run. If the second of three archives fails, the first stays
        // unpacked, the third is not requested, and neither the permission step nor the success
        // line is reached.
        if (!ffmpegdl::download_and_extract(urls[i], target_dir, list, operation.stop)) {
            std::cout << "ERROR: Failed to download " << urls[i] << std::endl;
            return false;
        }
    }

    std::cout << "Setting execute permissions..." << std::endl;
    ffmpegdl::fix_ffmpeg_executables_permissions(target_dir);
    std::cout << "[OK] GPL FFmpeg downloaded successfully" << std::endl;
    return true;
}

}  // namespace ffmpegdl

namespace {

// Both sources end in the same list procedure: the row's own list when it has one, otherwise a
// list of one made from info.download_url. A list that is present but empty does not fall back to
// that address; check_download_list then rejects it.
bool macos_download(const std::string& target_dir, bool auto_confirm, const OperationHooks& op) {
    try {
        const auto info = ffmpegdl::get_build_info(FFmpegMode::GPL);
        auto list = ffmpegdl::gpl_row_download_urls(host().system);
        std::vector<std::string> urls = list ? *list : std::vector<std::string>{info.download_url};
        return ffmpegdl::_download_gpl_list_to_directory(urls, info.version, target_dir, auto_confirm, op);
    } catch (const std::exception& e) {
        std::cout << "ERROR: Failed to download GPL FFmpeg: " << e.what() << std::endl;
        ffmpegdl::print_traceback(e, "MacOSCompiledStrategy._download_gpl_to_directory");
        return false;
    }
}

// The GPL download of the packaged Windows/Linux and development strategies.
bool local_download(const std::string& target_dir, bool auto_confirm, const char* where, const OperationHooks& op) {
    // Covers the catalogue lookups, the prompt and the file work alike. Ended console input
    // (EOFError) or an unsupported system therefore comes back as a printed error and false, not
    // as an exception.
    try {
        const auto info = ffmpegdl::get_build_info(FFmpegMode::GPL);
        const std::string platform = host().system;
        // A row with a list is handed over completely, including prompt and success line. The rest
        // of this function serves rows that have a single address.
        if (auto list = ffmpegdl::gpl_row_download_urls(platform)) {
            return ffmpegdl::_download_gpl_list_to_directory(*list, info.version, target_dir, auto_confirm, op);
        }
        const std::string url = info.download_url;
        if (url == "local-build") {
            std::cout << "GPL mode requires downloading from external source" << std::endl;
            return false;
        }
        std::cout << "Platform: " << platform << "\n"
                  << "Version: " << info.version << "\n"
                  << "Download URL: " << url << "\n"
                  << std::endl;
        if (!auto_confirm && !ffmpegdl::confirm_download_prompt()) return false;
        // Tested before the directory is created, so a bad address leaves no new folder behind.
        if (!starts_with_https(url)) {
            std::cout << "ERROR: Invalid URL '" << url << "'" << std::endl;
            return false;
        }
        fs::create_directories(target_dir);
        ffmpegdl::ArchiveListObserver one(op.observer, 1);
        if (!ffmpegdl::download_and_extract(url, target_dir, one, op.stop)) {
            std::cout << "ERROR: Failed to download " << url << std::endl;
            return false;
        }
        if (platform == "Darwin" || platform == "Linux") {
            std::cout << "Setting execute permissions..." << std::endl;
            ffmpegdl::fix_ffmpeg_executables_permissions(target_dir);
        }
        std::cout << "[OK] GPL FFmpeg downloaded successfully" << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "ERROR: Failed to download GPL FFmpeg: " << e.what() << std::endl;
        ffmpegdl::print_traceback(e, where);
        return false;
    }
}

// The order is the protection: target_dir is where the GPL files will be written, so the LGPL copy
// has to exist before the download starts. Running local_download first would leave the backup
// step with GPL files to copy.
bool local_switch_to_gpl(const std::string& target_dir, bool auto_confirm, const char* where,
                         const OperationHooks& op) {
    std::cout << "Step 1: Backing up LGPL build..." << std::endl;
    if (!ffmpegdl::backup_lgpl_build(target_dir)) {
        // The LGPL build is made locally and cannot be fetched again: without its copy
        // nothing may be overwritten, unless the build is known not to be that one.
        const ffmpegdl::ModeDetection detected = ffmpegdl::detect_current_mode(std::cout);
        // After a failed backup there are three outcomes. An unknown mode stops, since the files
        // might be the LGPL build; a detected LGPL build stops as well; a build known to be
        // something else, such as GPL already in place, gets a warning and goes on. The unknown
        // case must be tested first, because the mode field is relied on only once known() holds.
        if (!detected.known()) {
            std::cout << "ERROR: " << ffmpegdl::unknown_mode_message(detected) << std::endl;
            return false;
        }
        if (detected.mode == FFmpegMode::LGPL) {
            std::cout << "ERROR: Failed to backup LGPL build - stopping before anything is "
                         "downloaded, the LGPL build cannot be downloaded again"
                      << std::endl;
            return false;
        }
        std::cout << "WARNING: Failed to backup LGPL build (continuing anyway)" << std::endl;
    }
    std::cout << "\n" << "Step 2: Downloading GPL FFmpeg..." << std::endl;
    return local_download(target_dir, auto_confirm, where, op);
}

// Depends on the backup made by an earlier switch to GPL. Nothing is downloaded, and the result is
// that of the restore.
bool local_switch_to_lgpl(const std::string& target_dir) {
    std::cout << "Restoring LGPL from backup..." << std::endl;
    return ffmpegdl::restore_lgpl_build(target_dir);
}

// Makes no backup, unlike local_switch_to_gpl. Code that may meet an existing LGPL build in
// target_dir has to take the switch route.
bool local_install_gpl(const std::string& target_dir, bool auto_confirm, const char* where,
                       const OperationHooks& op) {
    std::cout << "Downloading GPL FFmpeg..." << std::endl;
    return local_download(target_dir, auto_confirm, where, op);
}

// Checks for binaries without installing them. The search takes no directory, so the target_dir
// given to the strategies' install_lgpl has no influence on the answer.
bool local_install_lgpl() {
    if (ffmpegdl::check_for_ffmpeg_executables()) {
        std::cout << "LGPL FFmpeg binaries found (local build)" << std::endl;
        return true;
    }
    std::cout << "No LGPL FFmpeg binaries found" << "\n"
              << "LGPL mode requires local build from source" << std::endl;
    return false;
}

}  // namespace

// --- MacOSCompiledStrategy -------------------------------------------------------

std::string MacOSCompiledStrategy::get_target_directory() {
    return ffmpegdl::strategy_platform::app_support_dir();
}

// No backup is needed because the download goes to the application-support directory and leaves
// the bundled LGPL build unchanged.
bool MacOSCompiledStrategy::switch_to_gpl(const std::string& target_dir, bool auto_confirm) {
    std::cout << "Note: macOS compiled build - LGPL is bundled, skipping backup" << "\n"
              << "\n"
              << "Downloading GPL FFmpeg..." << std::endl;
    return _download_gpl_to_directory(target_dir, auto_confirm);
}

// Going back means deleting the downloaded copy, not restoring one. The closing message depends on
// a complete deletion, since leftover GPL files could still be in use.
bool MacOSCompiledStrategy::switch_to_lgpl(const std::string& target_dir) {
    std::cout << "macOS compiled build - removing GPL to use bundled LGPL..." << std::endl;
    const bool ok = ffmpegdl::_delete_gpl_files(target_dir);
    if (ok) {
        std::cout << "\n" << "The app will now use the bundled LGPL FFmpeg" << std::endl;
    }
    return ok;
}

bool MacOSCompiledStrategy::install_gpl(const std::string& target_dir, bool auto_confirm) {
    std::cout << "Downloading GPL FFmpeg..." << std::endl;
    return _download_gpl_to_directory(target_dir, auto_confirm);
}

// Succeeds without looking at the disk. It does not remove GPL files downloaded earlier;
// switch_to_lgpl does that.
bool MacOSCompiledStrategy::install_lgpl(const std::string& /*target_dir*/) {
    std::cout << "LGPL FFmpeg is bundled with this macOS application" << "\n"
              << "No download required - using bundled LGPL version" << std::endl;
    return true;
}

bool MacOSCompiledStrategy::_download_gpl_to_directory(const std::string& target_dir, bool auto_confirm) {
    return macos_download(target_dir, auto_confirm, operation_);
}

// --- WindowsLinuxCompiledStrategy ------------------------------------------------

std::string WindowsLinuxCompiledStrategy::get_target_directory() {
    // The same directory the FFmpeg path resolver uses for packaged builds: the one
    // holding the running executable as the operating system reports it.
    const HostInfo h = host();
    // The path from the operating system comes first because argv0 is merely what the caller
    // typed. As a fallback argv0 is resolved against the working directory: "/opt/app" and
    // "./bin/tool" give "/opt/app/bin". An absolute argv0 replaces the working directory in the
    // join.
    if (!h.executable_path.empty()) return fs::path(h.executable_path).parent_path().string();
    return (fs::path(h.current_dir()) / h.argv0).lexically_normal().parent_path().string();
}

bool WindowsLinuxCompiledStrategy::switch_to_gpl(const std::string& target_dir, bool auto_confirm) {
    // The quoted name is used only as the location in the failure trace. It has to be kept in step
    // by hand if the method is renamed.
    return local_switch_to_gpl(target_dir, auto_confirm, "WindowsLinuxCompiledStrategy._download_gpl_to_directory", operation_);
}
bool WindowsLinuxCompiledStrategy::switch_to_lgpl(const std::string& target_dir) {
    return local_switch_to_lgpl(target_dir);
}
bool WindowsLinuxCompiledStrategy::install_gpl(const std::string& target_dir, bool auto_confirm) {
    return local_install_gpl(target_dir, auto_confirm, "WindowsLinuxCompiledStrategy._download_gpl_to_directory", operation_);
}
bool WindowsLinuxCompiledStrategy::install_lgpl(const std::string& /*target_dir*/) { return local_install_lgpl(); }
// Runs the bare download, without the backup of switch_to_gpl or the heading of install_gpl.
bool WindowsLinuxCompiledStrategy::_download_gpl_to_directory(const std::string& target_dir, bool auto_confirm) {
    return local_download(target_dir, auto_confirm, "WindowsLinuxCompiledStrategy._download_gpl_to_directory", operation_);
}

// --- HostrunDevStrategy -----------------------------------------------------------

std::string HostrunDevStrategy::get_target_directory() { return ffmpegdl::strategy_platform::ffmpeg_path(); }

bool HostrunDevStrategy::switch_to_gpl(const std::string& target_dir, bool auto_confirm) {
    return local_switch_to_gpl(target_dir, auto_confirm, "HostrunDevStrategy._download_gpl_to_directory", operation_);
}
// Shares the restore with the packaged Windows and Linux strategy, so both expect the same backup
// layout below target_dir.
bool HostrunDevStrategy::switch_to_lgpl(const std::string& target_dir) { return local_switch_to_lgpl(target_dir); }
bool HostrunDevStrategy::install_gpl(const std::string& target_dir, bool auto_confirm) {
    return local_install_gpl(target_dir, auto_confirm, "HostrunDevStrategy._download_gpl_to_directory", operation_);
}
bool HostrunDevStrategy::install_lgpl(const std::string& /*target_dir*/) { return local_install_lgpl(); }
bool HostrunDevStrategy::_download_gpl_to_directory(const std::string& target_dir, bool auto_confirm) {
    return local_download(target_dir, auto_confirm, "HostrunDevStrategy._download_gpl_to_directory", operation_);
}

// --- module functions -------------------------------------------------------------

namespace ffmpegdl {

StrategyChoice _choose_strategy(bool packaged) {
    StrategyChoice c;
    // The macOS case is settled first, because a packaged macOS program would also satisfy the
    // plain packaged test. An unpackaged run on "Darwin" gives false here and ends up with
    // HostrunDevStrategy.
    c.macos_packaged = host().system == "Darwin" && packaged;
    if (c.macos_packaged) {
        c.strategy = std::make_unique<MacOSCompiledStrategy>();
        c.name = "MacOSCompiledStrategy";
    } else if (packaged) {
        c.strategy = std::make_unique<WindowsLinuxCompiledStrategy>();
        c.name = "WindowsLinuxCompiledStrategy";
    } else {
        c.strategy = std::make_unique<HostrunDevStrategy>();
        c.name = "HostrunDevStrategy";
    }
    return c;
}

// Moves the strategy out of the temporary choice, so the caller owns a fresh object and the name
// is dropped.
std::unique_ptr<FFmpegSwitchStrategy> _get_platform_strategy() {
    return _choose_strategy(ffmpegdl::strategy_platform::compiled()).strategy;
}

std::vector<std::string> _get_platform_executables() {
    if (host().system == "Windows") return {"ffmpeg.exe", "ffprobe.exe", "ffplay.exe"};
    return {"ffmpeg", "ffprobe", "ffplay"};
}

// Absent entries are skipped, so a second call on the same directory also returns true. A failure
// part way leaves the earlier removals in effect, and calling again picks up what remains.
bool _delete_gpl_files(const std::string& target_dir) {
    try {
        const fs::path base(target_dir);
        for (const auto& name : _get_platform_executables()) {
            const fs::path p = base / name;
            if (path_exists(p)) {
                remove_file_entry(p);
                std::cout << "Removed: " << name << std::endl;
            }
        }
        // This folder is also where the local strategies keep their LGPL copy
        // (ThirdParty/lgpl-build). Calling this function on one of their directories would delete
        // that copy, after which switch_to_lgpl has nothing to restore.
        const fs::path third = base / "ThirdParty";
        if (path_exists(third)) {
            remove_tree(third);
            std::cout << "Removed: ThirdParty directory" << std::endl;
        }
        return true;
    } catch (const std::exception& e) {
        std::cout << "ERROR: Failed to delete GPL files: " << e.what() << std::endl;
        return false;
    }
}

}  // namespace ffmpegdl
}  // namespace qvr
