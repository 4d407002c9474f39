#include "provisioning/lgpl_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "provisioning/confined_fs.h"
#include "provisioning/mode_detect.h"
#include "provisioning/prov_platform.h"
#include "provisioning/strategies_support.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

fs::path backup_dir(const std::string& install_path) {
    return fs::path(install_path) / "ThirdParty" / "lgpl-build";
}

bool ends_with(const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// The regular file at rel below base, reached without a link that leads out of the
// installation; nullopt when nothing is there.
struct Source {
    confined::Fd fd;
    struct stat st {};
};
std::optional<Source> open_source(int base, const std::string& rel, const fs::path& shown) {
    auto fd = confined::open_below_if_present(base, rel, O_RDONLY | O_NONBLOCK, shown.string());
    if (!fd) return std::nullopt;
    Source s;
    s.fd = std::move(*fd);
    if (::fstat(s.fd.get(), &s.st) != 0) throw OSError(errno, shown.string());
    return s;
}

// Verification run of the restored ffmpeg; true when it offers libkvazaar.
bool verify_restored(const std::string& install_path, const std::string& exe_name) {
    std::cout << "\nVerifying restored LGPL FFmpeg has libkvazaar encoder..." << std::endl;
    const std::string exe = (fs::path(install_path) / exe_name).string();
    if (!path_exists(exe)) {
        std::cout << "ERROR: Restored FFmpeg executable not found at: " << exe << std::endl;
        return false;
    }
    try {
        ProcessOptions opts;
        opts.argv = {exe, "-hide_banner", "-encoders"};
        opts.stdin_mode = Stdio::Null;
        opts.die_with_parent = true;
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_mode = Stdio::Pipe;
        if (host().system == "Windows") {
            opts.creationflags = detail::creationflags();
            const char* old = std::getenv("PATH");
            opts.env_changes["PATH"] = install_path + ";" + (old ? old : "");
        }
        RunResult r = run_capture(opts, 10.0);
        if (r.returncode != 0) {
            std::cout << "ERROR: Restored FFmpeg returned error code " << r.returncode << "\n"
                      << "       stderr: " << detail::utf8_prefix(detail::utf8_drop_invalid(r.err), 300)
                      << std::endl;
            return false;
        }
        const std::string out = detail::utf8_drop_invalid(r.out);
        if (out.find("libkvazaar") == std::string::npos) {
            std::cout << "ERROR: Restored FFmpeg does NOT have libkvazaar encoder!\n"
                      << "       This means the wrong FFmpeg binaries are present.\n"
                      << "       Available encoders: " << detail::utf8_prefix(out, 500) << "..." << std::endl;
            return false;
        }
        std::cout << "[OK] Verification passed: libkvazaar encoder is available" << std::endl;
        return true;
    } catch (const TimeoutExpired&) {
        std::cout << "ERROR: FFmpeg verification timed out" << std::endl;
        return false;
    } catch (const std::exception& e) {
        std::cout << "ERROR: Failed to verify restored FFmpeg: " << e.what() << std::endl;
        print_traceback(e, "restore_lgpl_build");
        return false;
    }
}

}  // namespace

std::array<std::string, 2> host_executable_names() {
    if (host().system == "Windows") return {"ffmpeg.exe", "ffprobe.exe"};
    return {"ffmpeg", "ffprobe"};
}

std::string host_library_suffix() {
    const std::string sys = host().system;
    if (sys == "Windows") return ".dll";
    if (sys == "Darwin") return ".dylib";
    return ".so";
}

bool check_lgpl_backup_exists(const std::string& install_path) {
    try {
        const fs::path dir = backup_dir(install_path);
        std::error_code ec;
        if (!fs::exists(dir, ec)) return false;
        fs::directory_iterator it(dir, ec);
        if (ec) return false;
        return it != fs::directory_iterator();
    } catch (...) {
        return false;
    }
}

bool backup_lgpl_build(const std::string& install_path) {
    try {
        if (get_current_mode() != FFmpegMode::LGPL) {
            std::cout << "Current mode is not LGPL, skipping backup" << std::endl;
            return false;
        }
        const fs::path dir = backup_dir(install_path);
        std::error_code ec;
        fs::create_directories(install_path, ec);
        if (ec) throw OSError(ec.value(), install_path);
        // Files are read and written only inside the installation: no link leading out
        // of it is followed, and a link where a copy goes is replaced, not written through.
        const fs::path base(install_path);
        const confined::Fd base_fd = confined::open_folder(install_path);
        const confined::Fd third_fd = confined::ensure_folder(base_fd.get(), "ThirdParty", (base / "ThirdParty").string());
        const confined::Fd dir_fd = confined::ensure_folder(third_fd.get(), "lgpl-build", dir.string());

        auto save = [&](const std::string& name, const Source& src) {
            confined::copy_file_to(src.fd.get(), src.st, dir_fd.get(), name, src.st.st_mode & 07777, true,
                                   (dir / name).string());
        };
        int count = 0;
        for (const auto& name : host_executable_names()) {
            if (auto src = open_source(base_fd.get(), name, base / name)) {
                save(name, *src);
                std::cout << "Backed up: " << name << std::endl;
                ++count;
            }
        }
        const std::string suffix = host_library_suffix();
        for (const auto& name : confined::list_names(base_fd.get(), install_path)) {
            if (!ends_with(name, suffix)) continue;
            auto src = open_source(base_fd.get(), name, base / name);
            if (!src || !S_ISREG(src->st.st_mode)) continue;
            save(name, *src);
            std::cout << "Backed up: " << name << std::endl;
            ++count;
        }
        if (auto src = open_source(base_fd.get(), "ThirdParty/VERSION.txt", base / "ThirdParty" / "VERSION.txt")) {
            save("VERSION.txt", *src);
            std::cout << "Backed up: VERSION.txt" << std::endl;
            ++count;
        }
        if (count > 0) {
            std::cout << "LGPL build backed up to: " << dir.string() << " (" << count << " files)" << std::endl;
            return true;
        }
        std::cout << "No LGPL files found to backup" << std::endl;
        return false;
    } catch (const std::exception& e) {
        std::cout << "Error backing up LGPL build: " << e.what() << std::endl;
        return false;
    }
}

namespace {

// Prepares the destination of a restored file: a regular file there is made writable
// (a link's target is never changed) and the entry removed. Returns 0 or the errno of
// the removal.
int clear_destination(int base, const std::string& name, const fs::path& shown) {
    const auto st = confined::entry_status(base, name, shown.string());
    if (!st) return 0;
    if (S_ISREG(st->st_mode)) {
        try {
            confined::chmod_regular(base, name, 0600, shown.string());
        } catch (const std::exception&) {
            // a file that cannot be made writable may still be removable
        }
    }
    if (::unlinkat(base, name.c_str(), 0) == 0) return 0;
    return errno;
}

}  // namespace

bool restore_lgpl_build(const std::string& install_path) {
    try {
        const fs::path dir = backup_dir(install_path);
        const fs::path base(install_path);
        std::optional<confined::Fd> base_fd;
        try {
            base_fd = confined::open_folder(install_path);
        } catch (const OSError& e) {
            if (e.error_number() != ENOENT) throw;
        }
        std::optional<confined::Fd> dir_fd;
        if (base_fd) {
            dir_fd = confined::open_below_if_present(base_fd->get(), "ThirdParty/lgpl-build",
                                                     O_RDONLY | O_DIRECTORY, dir.string());
        }
        if (!dir_fd) {
            std::cout << "No LGPL backup found to restore" << std::endl;
            return false;
        }
        const bool windows = host().system == "Windows";
        const auto exes = host_executable_names();
        int count = 0;

        for (const auto& name : exes) {
            const fs::path dst = base / name;
            try {
                auto src = open_source(dir_fd->get(), name, dir / name);
                if (!src) continue;
                if (const int err = clear_destination(base_fd->get(), name, dst)) {
                    const std::string msg = os_error_text(err, dst.string());
                    if (err == EACCES || err == EPERM) {
                        std::cout << "ERROR: Cannot delete " << name << " - file may be in use: " << msg << "\n"
                                  << "       Please close any programs using " << name << " and try again"
                                  << std::endl;
                    } else {
                        std::cout << "ERROR: Failed to remove existing " << name << ": " << msg << std::endl;
                    }
                    return false;
                }
                confined::copy_file_to(src->fd.get(), src->st, base_fd->get(), name,
                                       windows ? (src->st.st_mode & 07777) : 0755, true, dst.string());
                std::cout << "Restored: " << name << std::endl;
                ++count;
            } catch (const std::exception& e) {
                std::cout << "ERROR: Failed to restore " << name << ": " << e.what() << std::endl;
                return false;
            }
        }

        const std::string suffix = host_library_suffix();
        for (const auto& name : confined::list_names(dir_fd->get(), dir.string())) {
            if (!ends_with(name, suffix)) continue;
            try {
                auto src = open_source(dir_fd->get(), name, dir / name);
                if (!src || !S_ISREG(src->st.st_mode)) continue;
                clear_destination(base_fd->get(), name, base / name);  // failure ignored
                confined::copy_file_to(src->fd.get(), src->st, base_fd->get(), name, src->st.st_mode & 07777, true,
                                       (base / name).string());
                std::cout << "Restored: " << name << std::endl;
                ++count;
            } catch (const std::exception& e) {
                std::cout << "WARNING: Failed to restore " << name << ": " << e.what() << std::endl;
            }
        }

        const fs::path third = base / "ThirdParty";
        const confined::Fd third_fd = confined::ensure_folder(base_fd->get(), "ThirdParty", third.string());
        for (const char* name : {"VERSION.txt", "LICENSE.txt", "SOURCES.txt"}) {
            std::optional<Source> src;
            try {
                src = open_source(dir_fd->get(), name, dir / name);
            } catch (const std::exception& e) {
                std::cout << "WARNING: Failed to restore " << name << ": " << e.what() << std::endl;
                continue;
            }
            if (src) {
                try {
                    confined::copy_file_to(src->fd.get(), src->st, third_fd.get(), name, src->st.st_mode & 07777,
                                           true, (third / name).string());
                    std::cout << "Restored: " << name << std::endl;
                    ++count;
                } catch (const std::exception& e) {
                    std::cout << "WARNING: Failed to restore " << name << ": " << e.what() << std::endl;
                }
            } else if (std::string(name) == "VERSION.txt") {
                std::cout << "WARNING: VERSION.txt not found in backup!" << std::endl;
            } else {
                std::cout << "INFO: " << name << " not found in backup (will be regenerated if needed)" << std::endl;
            }
        }

        if (count == 0) {
            std::cout << "No files found in LGPL backup to restore" << std::endl;
            return false;
        }
        if (!verify_restored(install_path, exes[0])) return false;
        std::cout << "\nLGPL build restored from: " << dir.string() << " (" << count << " files)" << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error restoring LGPL build: " << e.what() << std::endl;
        print_traceback(e, "restore_lgpl_build");
        return false;
    }
}

}  // namespace qvr::ffmpegdl
