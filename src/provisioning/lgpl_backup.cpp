#include "provisioning/lgpl_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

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

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies content, permission bits and access/modification times, replacing dst.
// A link at dst is replaced rather than written through.
void copy_with_metadata(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) throw OSError(errno, src.string());
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, src.string());
    if (fs::is_symlink(fs::symlink_status(dst, ec))) remove_file_entry(dst);
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) throw OSError(ec.value(), ec.value() == EISDIR ? dst.string() : src.string());
    if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw OSError(errno, dst.string());
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw OSError(errno, dst.string());
}

std::vector<std::string> listing_names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) throw OSError(ec.value(), dir.string());
    for (; it != end; it.increment(ec)) {
        if (ec) throw OSError(ec.value(), dir.string());
        out.push_back(it->path().filename().string());
    }
    return out;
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
        fs::create_directories(dir, ec);
        if (ec) throw OSError(ec.value(), dir.string());

        const fs::path base(install_path);
        int count = 0;
        for (const auto& name : host_executable_names()) {
            if (path_exists(base / name)) {
                copy_with_metadata(base / name, dir / name);
                std::cout << "Backed up: " << name << std::endl;
                ++count;
            }
        }
        const std::string suffix = host_library_suffix();
        for (const auto& name : listing_names(base)) {
            if (ends_with(name, suffix) && is_regular(base / name)) {
                copy_with_metadata(base / name, dir / name);
                std::cout << "Backed up: " << name << std::endl;
                ++count;
            }
        }
        const fs::path version = base / "ThirdParty" / "VERSION.txt";
        if (path_exists(version)) {
            copy_with_metadata(version, dir / "VERSION.txt");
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

bool restore_lgpl_build(const std::string& install_path) {
    try {
        const fs::path dir = backup_dir(install_path);
        if (!path_exists(dir)) {
            std::cout << "No LGPL backup found to restore" << std::endl;
            return false;
        }
        const fs::path base(install_path);
        const bool windows = host().system == "Windows";
        const auto exes = host_executable_names();
        int count = 0;

        for (const auto& name : exes) {
            const fs::path src = dir / name;
            if (!path_exists(src)) continue;
            const fs::path dst = base / name;
            try {
                std::error_code ec;
                if (fs::symlink_status(dst, ec).type() != fs::file_type::not_found) {
                    ::chmod(dst.c_str(), 0600);  // failure ignored
                    if (::unlink(dst.c_str()) != 0) {
                        int err = errno;
                        struct stat st {};
                        if (err == EPERM && ::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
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
                }
                copy_with_metadata(src, dst);
                if (!windows && ::chmod(dst.c_str(), 0755) != 0) throw OSError(errno, dst.string());
                std::cout << "Restored: " << name << std::endl;
                ++count;
            } catch (const std::exception& e) {
                std::cout << "ERROR: Failed to restore " << name << ": " << e.what() << std::endl;
                return false;
            }
        }

        const std::string suffix = host_library_suffix();
        for (const auto& name : listing_names(dir)) {
            if (!ends_with(name, suffix) || !is_regular(dir / name)) continue;
            try {
                const fs::path dst = base / name;
                std::error_code ec;
                if (fs::symlink_status(dst, ec).type() != fs::file_type::not_found) {
                    ::chmod(dst.c_str(), 0600);
                    ::unlink(dst.c_str());
                }
                copy_with_metadata(dir / name, dst);
                std::cout << "Restored: " << name << std::endl;
                ++count;
            } catch (const std::exception& e) {
                std::cout << "WARNING: Failed to restore " << name << ": " << e.what() << std::endl;
            }
        }

        const fs::path third = base / "ThirdParty";
        std::error_code ec;
        fs::create_directories(third, ec);
        if (ec) throw OSError(ec.value(), third.string());
        for (const char* name : {"VERSION.txt", "LICENSE.txt", "SOURCES.txt"}) {
            if (path_exists(dir / name)) {
                try {
                    copy_with_metadata(dir / name, third / name);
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
