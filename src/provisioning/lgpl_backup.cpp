/*
 * Copies an installed LGPL FFmpeg into a backup folder inside the installation and can later put
 * it back. A backup goes ahead when the detected mode is LGPL, gathers its copies in a staging
 * folder, carries over what else an earlier backup held, and then swaps folder names, so that a
 * failure can be unwound. A restore keeps a RestoreJournal of its changes, runs the restored
 * ffmpeg, and then either drops the files it moved aside or puts them back. Both work through
 * folder descriptors and the confined helpers, and both record a failure's cause in one
 * mutex-guarded string that outlives the call.
 */
#include "provisioning/lgpl_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "provisioning/confined_fs.h"
#include "provisioning/mode_detect.h"
#include "provisioning/prov_platform.h"
#include "provisioning/strategies_support.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace qvr::ffmpegdl {

namespace {

// The descriptor-based opens further down spell the same location as "ThirdParty" and "lgpl-build"
// themselves, so a change of folder has to be made there as well.
fs::path backup_dir(const std::string& install_path) {
    return fs::path(install_path) / "ThirdParty" / "lgpl-build";
}

// The length test comes first because the unsigned subtraction would wrap for a name shorter than
// the suffix. For "avcodec.dll" and ".dll" the comparison starts at 11 - 4 = 7.
bool ends_with(const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// The regular file at rel below base, reached without a link that leads out of the
// installation; nullopt when nothing is there.
struct Source {
    confined::Fd fd;
    struct stat st {};
};
// The status is read from the opened descriptor, not from a second look at the path, so type, mode
// and contents belong to one file even when the name is replaced meanwhile. O_NONBLOCK keeps the
// open from waiting for a writer when the name turns out to be a FIFO; callers that need a regular
// file test st_mode.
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
        std::map<std::string, std::string> env;
        // The installation goes in front of the inherited PATH so that Windows looks for the
        // restored DLLs there before any other PATH folder. An unset PATH counts as empty, since a
        // null pointer cannot be appended to a string.
        if (host().system == "Windows") {
            const char* old = std::getenv("PATH");
            env["PATH"] = install_path + ";" + (old ? old : "");
        }
        RunResult r = run_encoder_listing(exe, 10.0, env);
        if (r.returncode != 0) {
            std::cout << "ERROR: Restored FFmpeg returned error code " << r.returncode << "\n"
                      << "       stderr: " << detail::utf8_prefix(detail::utf8_drop_invalid(r.err), 300)
                      << std::endl;
            return false;
        }
        const std::string out = detail::utf8_drop_invalid(r.out);
        // A build that starts and exits with 0 can still be the wrong one, so the encoder's name
        // has to appear in the listing. The first part of the listing is printed to show what the
        // binary offers instead.
        if (out.find("libkvazaar") == std::string::npos) {
            std::cout << "ERROR: Restored FFmpeg does NOT have libkvazaar encoder!\n"
                      << "       This means the wrong FFmpeg binaries are present.\n"
                      << "       Available encoders: " << detail::utf8_prefix(out, 500) << "..." << std::endl;
            return false;
        }
        std::cout << "[OK] Verification passed: libkvazaar encoder is available" << std::endl;
        // The handlers turn every standard exception of the run into false, so the caller has a
        // single failure path, which ends in the journal's undo.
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

// ffmpeg has to stay first: restore_steps takes element 0 as the program to verify.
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
        // An iterator that equals the end iterator at once means an empty folder, which counts as
        // no backup. A folder that cannot be read gives false too.
        return it != fs::directory_iterator();
    } catch (...) {
        return false;
    }
}

namespace {

std::mutex g_failure_mutex;
std::string g_last_failure;

// The caller's string is written without the lock, as only the shared copy is seen by other
// threads. Backup and restore start by calling this with "" and a null `why`: that clears the
// cause of an earlier run but leaves the caller's string alone, so after a success *why still
// holds what it held before.
void note_failure(const std::string& cause, std::string* why) {
    if (why) *why = cause;
    std::lock_guard<std::mutex> lk(g_failure_mutex);
    g_last_failure = cause;
}

// The process id separates processes and the counter separates calls within one, also across
// threads. In process 4321 a first backup could stage in ".lgpl-build.partial-4321-0" and move the
// earlier one to ".lgpl-build.old-4321-1".
std::string unique_tag() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Removes the files named in `names` from dirfd and then the folder `folder` in parent;
// what cannot be removed is left.
void remove_written(int parent, const std::string& folder, int dirfd, const std::vector<std::string>& names) {
    // AT_REMOVEDIR removes a folder only when it is empty, so the files have to go first, and a
    // folder that still holds something unlisted survives.
    for (const auto& name : names) ::unlinkat(dirfd, name.c_str(), 0);
    ::unlinkat(parent, folder.c_str(), AT_REMOVEDIR);
}

}  // namespace

// Returns a copy made under the lock, so the caller can keep it while another run changes the
// cause. It is empty again once a later run has started and not failed.
std::string last_lgpl_backup_failure() {
    std::lock_guard<std::mutex> lk(g_failure_mutex);
    return g_last_failure;
}

bool backup_lgpl_build(const std::string& install_path, std::string* why) {
    note_failure("", nullptr);
    try {
        // Skipped only for a build known not to be LGPL: a detection without an answer
        // could be hiding the very build this copy is for.
        const ModeDetection detected = detect_current_mode(std::cout);
        if (!detected.known()) {
            const std::string cause = "cannot tell the installed FFmpeg mode (" + detected.failure + ")";
            std::cout << "ERROR: Not backing up: " << cause << std::endl;
            note_failure(cause, why);
            return false;
        }
        // An empty mode is unequal to LGPL as well, so only a build reported as LGPL gets past
        // this test.
        if (detected.mode != FFmpegMode::LGPL) {
            std::cout << "Current mode is not LGPL, skipping backup" << std::endl;
            note_failure("the installed FFmpeg is not the LGPL build", why);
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
        // Has to be asked before ensure_folder creates the folder; afterwards nobody could tell
        // whether a failed backup should remove ThirdParty again.
        const bool had_third = confined::entry_status(base_fd.get(), "ThirdParty", (base / "ThirdParty").string()).has_value();
        const fs::path third = base / "ThirdParty";
        const confined::Fd third_fd = confined::ensure_folder(base_fd.get(), "ThirdParty", third.string());
        // The copies go to a folder of their own, which becomes lgpl-build only when all
        // of them are written: a backup that fails leaves the folders as they were.
        const std::string staging = ".lgpl-build.partial-" + unique_tag();
        if (::mkdirat(third_fd.get(), staging.c_str(), 0755) != 0) {
            // errno is saved at once because the clean-up call may overwrite it.
            const int err = errno;
            if (!had_third) ::unlinkat(base_fd.get(), "ThirdParty", AT_REMOVEDIR);
            throw OSError(err, (third / staging).string());
        }
        // Everything placed in the staging folder as a file, copied or linked; undo removes
        // exactly these names.
        std::vector<std::string> written;
        std::optional<confined::Fd> staging_fd;
        std::optional<confined::Fd> earlier_fd;
        std::vector<std::string> moved_folders;  // from the earlier backup into the new one
        // Moved folders go back first, since the staging folder can be removed only when empty and
        // they exist nowhere else. Removing a linked file here drops just the new link, and the
        // earlier backup keeps its own. If the staging folder was never opened it is still empty,
        // so removing it by name is enough. ThirdParty goes only if this backup created it, and
        // even then only when empty.
        auto undo = [&] {
            if (staging_fd && earlier_fd) {
                for (const auto& name : moved_folders)
                    ::renameat(staging_fd->get(), name.c_str(), earlier_fd->get(), name.c_str());
            }
            if (staging_fd) remove_written(third_fd.get(), staging, staging_fd->get(), written);
            else ::unlinkat(third_fd.get(), staging.c_str(), AT_REMOVEDIR);
            if (!had_third) ::unlinkat(base_fd.get(), "ThirdParty", AT_REMOVEDIR);
        };
        int count = 0;
        try {
            staging_fd = confined::open_below(third_fd.get(), staging, O_RDONLY | O_DIRECTORY, (third / staging).string());
            auto save = [&](const std::string& name, const Source& src) {
                // Listed before the copy starts, so that a copy breaking off half way is removed
                // by undo too. The mask 07777 keeps the permission, set-id and sticky bits and
                // drops the file type: 0100755 becomes 0755.
                written.push_back(name);
                confined::copy_file_to(src.fd.get(), src.st, staging_fd->get(), name, src.st.st_mode & 07777, true,
                                       (dir / name).string());
            };
            for (const auto& name : host_executable_names()) {
                if (auto src = open_source(base_fd.get(), name, base / name)) {
                    save(name, *src);
                    std::cout << "Backed up: " << name << std::endl;
                    ++count;
                }
            }
            const std::string suffix = host_library_suffix();
            // Only names directly in the installation are looked at. A folder or device whose name
            // ends in the suffix is passed over by the S_ISREG test, without failing the backup.
            for (const auto& name : confined::list_names(base_fd.get(), install_path)) {
                if (!ends_with(name, suffix)) continue;
                auto src = open_source(base_fd.get(), name, base / name);
                if (!src || !S_ISREG(src->st.st_mode)) continue;
                save(name, *src);
                std::cout << "Backed up: " << name << std::endl;
                ++count;
            }
            if (auto src = open_source(base_fd.get(), "ThirdParty/VERSION.txt", third / "VERSION.txt")) {
                save("VERSION.txt", *src);
                std::cout << "Backed up: VERSION.txt" << std::endl;
                ++count;
            }
            // Tested before the earlier backup is touched, so entries carried over from it never
            // count as files saved now. The way out is a plain return, which the catch block below
            // does not see, hence the undo call here.
            if (count == 0) {
                undo();
                std::cout << "No LGPL files found to backup" << std::endl;
                note_failure("no LGPL files found to back up", why);
                return false;
            }
            // The entries of an earlier backup that this one does not rewrite are kept:
            // files are linked into the new backup, folders moved (and moved back when
            // the backup fails).
            const auto earlier_st = confined::entry_status(third_fd.get(), "lgpl-build", dir.string());
            if (earlier_st && S_ISDIR(earlier_st->st_mode)) {
                earlier_fd = confined::open_below(third_fd.get(), "lgpl-build", O_RDONLY | O_DIRECTORY, dir.string());
                // A snapshot of the names copied so far, because the loop itself adds to
                // `written`. If the earlier backup holds ffmpeg, notes.txt and a folder doc, and
                // this run copied ffmpeg, then notes.txt is linked, doc is moved and the old
                // ffmpeg is left behind to be deleted with its folder.
                const std::set<std::string> rewritten(written.begin(), written.end());
                for (const auto& name : confined::list_names(earlier_fd->get(), dir.string())) {
                    if (rewritten.count(name)) continue;
                    const auto st = confined::entry_status(earlier_fd->get(), name, (dir / name).string());
                    // The entry vanished after the names were listed, so there is nothing to keep.
                    if (!st) continue;
                    // A folder cannot be hard-linked, so it has to be moved, and it is noted only
                    // after the move has worked; undo would otherwise try to return a folder that
                    // never left.
                    if (S_ISDIR(st->st_mode)) {
                        if (::renameat(earlier_fd->get(), name.c_str(), staging_fd->get(), name.c_str()) != 0)
                            throw OSError(errno, (dir / name).string());
                        moved_folders.push_back(name);
                    } else {
                        // A hard link leaves the earlier backup complete until the swap and costs
                        // no copying. With flags 0 a symbolic link is linked as itself and not
                        // followed.
                        if (::linkat(earlier_fd->get(), name.c_str(), staging_fd->get(), name.c_str(), 0) != 0)
                            throw OSError(errno, (dir / name).string());
                        written.push_back(name);
                    }
                }
            }
            // An earlier backup steps aside until the new one has its name.
            std::optional<std::string> earlier;
            // Two renames are needed because a rename cannot replace a folder that has entries. If
            // the second fails, the earlier backup gets its name back before the exception leads
            // to undo, whose open descriptors stay valid through the renames.
            if (auto st = earlier_st) {
                earlier = ".lgpl-build.old-" + unique_tag();
                if (::renameat(third_fd.get(), "lgpl-build", third_fd.get(), earlier->c_str()) != 0)
                    throw OSError(errno, dir.string());
                if (::renameat(third_fd.get(), staging.c_str(), third_fd.get(), "lgpl-build") != 0) {
                    const int err = errno;
                    ::renameat(third_fd.get(), earlier->c_str(), third_fd.get(), "lgpl-build");
                    throw OSError(err, dir.string());
                }
                // The new backup already has its name, so a failure to delete the old one is
                // ignored. Linked files survive this through their second link, and moved folders
                // are no longer inside.
                std::error_code rec;
                if (S_ISDIR(st->st_mode)) fs::remove_all(third / *earlier, rec);
                else ::unlinkat(third_fd.get(), earlier->c_str(), 0);
            } else if (::renameat(third_fd.get(), staging.c_str(), third_fd.get(), "lgpl-build") != 0) {
                throw OSError(errno, dir.string());
            }
        } catch (...) {
            // Catches everything, so the folders are put back for any kind of exception; the outer
            // handler then reports the standard ones.
            undo();
            throw;
        }
        std::cout << "LGPL build backed up to: " << dir.string() << " (" << count << " files)" << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cout << "Error backing up LGPL build: " << e.what() << std::endl;
        note_failure(e.what(), why);
        return false;
    }
}

namespace {

// What a restore changed, so that a restore that fails can be undone: each file it
// writes, and what stood at that name before (moved aside, not removed, until the
// restore has succeeded).
class RestoreJournal {
public:
    RestoreJournal() = default;
    RestoreJournal(const RestoreJournal&) = delete;
    RestoreJournal& operator=(const RestoreJournal&) = delete;
    ~RestoreJournal() {
        for (auto& e : entries_) ::close(e.dirfd);
    }

    // Makes room for a restored file `name` in dirfd: a file there is moved aside. 0 or
    // the errno of the move.
    int make_room(int dirfd, const std::string& name, const fs::path& shown) {
        Entry e;
        // The journal needs a descriptor of its own: restore_steps closes its folders on return,
        // while undo and keep run after that in restore_lgpl_build. Close-on-exec keeps it out of
        // the ffmpeg process started for the check.
        e.dirfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (e.dirfd < 0) return errno;
        e.name = name;
        const auto st = confined::entry_status(dirfd, name, shown.string());
        if (st && S_ISDIR(st->st_mode)) {
            ::close(e.dirfd);
            return EISDIR;  // a folder is never replaced by a restored file
        }
        if (st) {
            // The number of entries so far makes the name unique within this restore: ffmpeg as
            // the first file becomes ".ffmpeg.lgpl-restore-4321-0". Staying in the same folder
            // makes the move a plain rename, with the old file kept whole.
            const std::string aside = "." + name + ".lgpl-restore-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(entries_.size());
            if (::renameat(dirfd, name.c_str(), dirfd, aside.c_str()) != 0) {
                const int err = errno;
                ::close(e.dirfd);
                return err;
            }
            e.aside = aside;
        }
        // Recorded only once the name is free. An entry for a failed move would make undo delete
        // the file that was there all along. A name where nothing stood is recorded too, so that
        // undo removes the new file.
        entries_.push_back(std::move(e));
        return 0;
    }

    // Puts back what stood there before, in reverse order.
    void undo() {
        // The restored file is unlinked before the old one takes its name back. An entry without
        // `aside` had no predecessor and just loses its file. Errors are passed over so that one
        // stubborn file does not stop the others from being put back; unlinking a file that was
        // never written simply fails.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            ::unlinkat(it->dirfd, it->name.c_str(), 0);
            if (it->aside) ::renameat(it->dirfd, it->aside->c_str(), it->dirfd, it->name.c_str());
        }
        entries_.clear();
    }

    // Drops what was moved aside.
    void keep() {
        // Runs after the check has passed, so a file that cannot be removed here stays behind
        // under its aside name and the restore still succeeds.
        for (auto& e : entries_)
            if (e.aside) ::unlinkat(e.dirfd, e.aside->c_str(), 0);
    }

private:
    struct Entry {
        int dirfd = -1;
        std::string name;
        // Empty when nothing stood at `name` before the restore.
        std::optional<std::string> aside;
    };
    std::vector<Entry> entries_;
};

// Does the restore's work and leaves the clean-up to restore_lgpl_build: false comes with `cause`
// filled in, and other errors leave as exceptions. A failing executable ends the restore, while a
// failing library or text file gives a warning and the loop goes on, as the check at the end
// judges the result.
bool restore_steps(const std::string& install_path, RestoreJournal& journal, std::string& cause) {
    const fs::path dir = backup_dir(install_path);
    const fs::path base(install_path);
    std::optional<confined::Fd> base_fd;
    try {
        base_fd = confined::open_folder(install_path);
    } catch (const OSError& e) {
        // A missing installation folder is treated like a missing backup; any other error goes to
        // the caller.
        if (e.error_number() != ENOENT) throw;
    }
    std::optional<confined::Fd> dir_fd;
    if (base_fd) {
        dir_fd = confined::open_below_if_present(base_fd->get(), "ThirdParty/lgpl-build", O_RDONLY | O_DIRECTORY,
                                                 dir.string());
    }
    if (!dir_fd) {
        std::cout << "No LGPL backup found to restore" << std::endl;
        cause = "no LGPL backup found to restore";
        return false;
    }
    const bool windows = host().system == "Windows";
    const auto exes = host_executable_names();
    int count = 0;

    for (const auto& name : exes) {
        const fs::path dst = base / name;
        try {
            // The saved file is opened before room is made, so an executable missing from the
            // backup leaves the installed one where it is.
            auto src = open_source(dir_fd->get(), name, dir / name);
            if (!src) continue;
            if (const int err = journal.make_room(base_fd->get(), name, dst)) {
                const std::string msg = os_error_text(err, dst.string());
                // These two codes are told apart because the user can act on them by closing the
                // program that holds the file.
                if (err == EACCES || err == EPERM) {
                    std::cout << "ERROR: Cannot delete " << name << " - file may be in use: " << msg << "\n"
                              << "       Please close any programs using " << name << " and try again" << std::endl;
                    cause = "cannot replace " + name + " - file may be in use: " + msg;
                } else {
                    std::cout << "ERROR: Failed to remove existing " << name << ": " << msg << std::endl;
                    cause = "failed to remove existing " + name + ": " + msg;
                }
                return false;
            }
            confined::copy_file_to(src->fd.get(), src->st, base_fd->get(), name,
                                   windows ? (src->st.st_mode & 07777) : 0755, true, dst.string());
            std::cout << "Restored: " << name << std::endl;
            ++count;
        } catch (const std::exception& e) {
            std::cout << "ERROR: Failed to restore " << name << ": " << e.what() << std::endl;
            cause = "failed to restore " + name + ": " + e.what();
            return false;
        }
    }

    const std::string suffix = host_library_suffix();
    for (const auto& name : confined::list_names(dir_fd->get(), dir.string())) {
        if (!ends_with(name, suffix)) continue;
        try {
            auto src = open_source(dir_fd->get(), name, dir / name);
            if (!src || !S_ISREG(src->st.st_mode)) continue;
            // A library that cannot be moved aside is replaced as it stands.
            journal.make_room(base_fd->get(), name, base / name);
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
        // This open has its own try so that a file that cannot be read is reported as a failure
        // and not, further down, as absent from the backup.
        try {
            src = open_source(dir_fd->get(), name, dir / name);
        } catch (const std::exception& e) {
            std::cout << "WARNING: Failed to restore " << name << ": " << e.what() << std::endl;
            continue;
        }
        if (src) {
            try {
                journal.make_room(third_fd.get(), name, third / name);
                confined::copy_file_to(src->fd.get(), src->st, third_fd.get(), name, src->st.st_mode & 07777, true,
                                       (third / name).string());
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

    // Without this test an empty backup would lead to a check of whatever ffmpeg was installed
    // already, which could pass and be reported as a restore.
    if (count == 0) {
        std::cout << "No files found in LGPL backup to restore" << std::endl;
        cause = "no files found in the LGPL backup to restore";
        return false;
    }
    // The files moved aside still exist at this point, so a build that fails the check can be
    // exchanged for the previous one.
    if (!verify_restored(install_path, exes[0])) {
        cause = "the restored FFmpeg did not pass its check (see the lines above)";
        return false;
    }
    std::cout << "\nLGPL build restored from: " << dir.string() << " (" << count << " files)" << std::endl;
    return true;
}

}  // namespace

bool restore_lgpl_build(const std::string& install_path, std::string* why) {
    note_failure("", nullptr);
    // Declared outside the try block so that the handler can still undo the changes after an
    // exception.
    RestoreJournal journal;
    try {
        std::string cause;
        if (restore_steps(install_path, journal, cause)) {
            // Only a verified restore gets here; from this call on the previous files are gone.
            journal.keep();
            return true;
        }
        // What this restore changed is put back as it was.
        journal.undo();
        note_failure(cause, why);
        return false;
    } catch (const std::exception& e) {
        journal.undo();
        std::cout << "Error restoring LGPL build: " << e.what() << std::endl;
        print_traceback(e, "restore_lgpl_build");
        note_failure(e.what(), why);
        return false;
    }
}

}  // namespace qvr::ffmpegdl
