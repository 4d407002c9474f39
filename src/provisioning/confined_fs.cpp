/*
 * Works on entries relative to an open folder descriptor, so a name is looked up from that folder
 * and not again from the root. A caller gets the first descriptor from open_folder, goes deeper
 * with open_below or ensure_folder, and hands the result as dirfd to the functions that write,
 * copy, change modes or list. Fd owns each descriptor, so a throw halfway through still closes it.
 * entry_status looks at an entry without following links, and its answer decides whether the entry
 * is replaced, refused or created. The shown argument is text for error messages and is not
 * opened.
 */
#include "provisioning/confined_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "provisioning/strategies_support.h"

namespace qvr::ffmpegdl::confined {

// Closes the descriptor held so far, then takes over o's, leaving o at -1 so that one owner closes
// it. Without the self-check, a move onto itself would close the descriptor and keep its dead
// number.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Drops empty and "." parts but keeps "..", which the walk below refuses: "a//./b/" gives a, b,
// while "a/../b" gives a, .., b.
std::vector<std::string> split(const std::string& rel) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : rel) {
        if (c == '/') {
            if (!cur.empty() && cur != ".") out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty() && cur != ".") out.push_back(cur);
    return out;
}

[[noreturn]] void link_leads_out(const std::string& shown) {
    throw std::runtime_error("'" + shown + "' is reached through a link that leads out of its folder");
}

// Without openat2: walk the path one component at a time and follow no link at all.
Fd open_below_walk(int dirfd, const std::string& rel, int flags, const std::string& shown) {
    const std::vector<std::string> parts = split(rel);
    // No parts, as for ".", means the folder itself. It is opened anew so that the caller owns a
    // descriptor separate from dirfd.
    if (parts.empty()) {
        int fd = ::openat(dirfd, ".", flags | O_CLOEXEC);
        if (fd < 0) throw OSError(errno, shown);
        return Fd(fd);
    }
    // cur owns the folder reached so far, while at only borrows its number. It starts as dirfd,
    // which belongs to the caller and is not closed here.
    Fd cur;
    int at = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") link_leads_out(shown);
        int fd = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // A link opened with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR just as a plain
            // file does, so the entry's status has to tell the two apart.
            if (errno == ELOOP || errno == ENOTDIR) {
                auto st = entry_status(at, parts[i], shown);
                if (st && S_ISLNK(st->st_mode)) link_leads_out(shown);
            }
            throw OSError(errno, shown);
        }
        // The assignment closes the previous folder, which is no longer needed once its child is
        // open; at must then be set to the new number.
        cur = Fd(fd);
        at = cur.get();
    }
    if (parts.back() == "..") link_leads_out(shown);
    // The mode 0600 matters only when flags ask for creation.
    int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) link_leads_out(shown);
        throw OSError(errno, shown);
    }
    return Fd(fd);
}

}  // namespace

Fd open_folder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
    return Fd(fd);
}

std::optional<struct stat> entry_status(int dirfd, const std::string& name, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    // Only ENOENT means absent. Other errors, such as a denied search, throw, so that callers do
    // not take an unreadable place for an empty one.
    if (errno == ENOENT) return std::nullopt;
    throw OSError(errno, shown);
}

Fd open_below(int dirfd, const std::string& rel, int flags, const std::string& shown) {
    // Zeroed because the kernel rejects a non-zero mode when no file is being created.
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH makes the kernel answer EXDEV when "..", an absolute path or a link would
    // leave dirfd; links that stay below are followed.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int err = errno;
    // The call may be unknown to the kernel, blocked by a sandbox filter, or given a larger struct
    // than the kernel supports. The walk is stricter: a link that stays inside is followed above
    // but refused there.
    if (err == ENOSYS || err == EPERM || err == E2BIG) return open_below_walk(dirfd, rel, flags, shown);
    if (err == EXDEV) link_leads_out(shown);
    throw OSError(err, shown);
}

std::optional<Fd> open_below_if_present(int dirfd, const std::string& rel, int flags, const std::string& shown) {
    try {
        return open_below(dirfd, rel, flags, shown);
    } catch (const OSError& e) {
        // A missing folder on the way gives nullopt as well as a missing last part. Other failures
        // pass through.
        if (e.error_number() == ENOENT) return std::nullopt;
        throw;
    }
}

Fd ensure_folder(int dirfd, const std::string& name, const std::string& shown) {
    auto st = entry_status(dirfd, name, shown);
    if (st && S_ISLNK(st->st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0) throw OSError(errno, shown);
        st.reset();
    }
    if (!st) {
        // EEXIST is tolerated because the folder may have appeared since the status check. The
        // open below decides whether it really is a folder, and fails on a link or file.
        if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) throw OSError(errno, shown);
    } else if (!S_ISDIR(st->st_mode)) {
        throw OSError(EEXIST, shown);
    }
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, shown);
    return Fd(fd);
}

namespace {

void write_all(int fd, const char* data, size_t size, const std::string& shown) {
    // write may take fewer bytes than asked: after 4096 of 65536, data moves on and 61440 remain.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, shown);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Removes a link or file standing at name; a folder stays and fails the later create.
void clear_non_folder(int dirfd, const std::string& name, const std::string& shown) {
    auto st = entry_status(dirfd, name, shown);
    if (st && !S_ISDIR(st->st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0) throw OSError(errno, shown);
    }
}

}  // namespace

void write_whole_file(int dirfd, const std::string& name, const std::string& content, const std::string& shown) {
    auto st = entry_status(dirfd, name, shown);
    // The link goes first, since O_NOFOLLOW would make the open fail on it. An existing regular
    // file is instead truncated in place and keeps its mode.
    if (st && S_ISLNK(st->st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0) throw OSError(errno, shown);
    }
    int raw = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (raw < 0) throw OSError(errno, shown);
    Fd fd(raw);
    write_all(fd.get(), content.data(), content.size(), shown);
    // Closed by hand because a delayed write error may surface only here and the destructor would
    // drop it. release comes first so that the descriptor is not closed twice.
    if (::close(fd.release()) != 0) throw OSError(errno, shown);
}

void copy_file_to(int src, const struct stat& src_st, int dst_dir, const std::string& name, mode_t mode, bool times,
                  const std::string& shown) {
    // Checked before the destination is touched, so an unsuitable source does not cost the entry
    // already there.
    if (!S_ISREG(src_st.st_mode)) throw OSError(S_ISDIR(src_st.st_mode) ? EISDIR : EINVAL, shown);
    clear_non_folder(dst_dir, name, shown);
    // O_EXCL guarantees a newly made file; a folder left at that name fails here with EEXIST. The
    // content stays private to the owner until the final mode is set.
    int raw = ::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) throw OSError(errno, shown);
    Fd out(raw);
    // The caller may have read from src already; rewinding makes the copy start at byte 0.
    if (::lseek(src, 0, SEEK_SET) < 0) throw OSError(errno, shown);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno, shown);
        }
        if (n == 0) break;
        write_all(out.get(), buf, static_cast<size_t>(n), shown);
    }
    // Set on the handle, so the umask does not reduce it. The mask drops the file type: 0100755
    // becomes 0755.
    if (::fchmod(out.get(), mode & 07777) != 0) throw OSError(errno, shown);
    // The times come after the last write, which would otherwise set the modification time to now.
    if (times) {
        struct timespec ts[2] = {src_st.st_atim, src_st.st_mtim};
        if (::futimens(out.get(), ts) != 0) throw OSError(errno, shown);
    }
    if (::close(out.release()) != 0) throw OSError(errno, shown);
}

void chmod_regular(int dirfd, const std::string& name, mode_t mode, const std::string& shown) {
    auto st = entry_status(dirfd, name, shown);
    if (!st) throw OSError(ENOENT, shown);
    if (S_ISLNK(st->st_mode)) {
        throw std::runtime_error("'" + shown + "' is a link; the mode of its target is not changed");
    }
    if (!S_ISREG(st->st_mode)) throw OSError(S_ISDIR(st->st_mode) ? EISDIR : EINVAL, shown);
    // Open the entry itself (never through a link) and change the mode on that handle.
    int raw = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) throw OSError(errno, shown);
    Fd fd(raw);
    // Checked again on the handle, since the name may have been given to another entry after the
    // first check.
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) throw OSError(errno, shown);
    if (!S_ISREG(now.st_mode)) throw OSError(EINVAL, shown);
    // fchmod does not accept an O_PATH descriptor, so the mode is changed through its /proc entry,
    // which leads to the very file opened.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(proc.c_str(), mode & 07777) == 0) return;
    if (errno != ENOENT) throw OSError(errno, shown);
    // No /proc: the entry was checked above to be a regular file, not a link.
    if (::fchmodat(dirfd, name.c_str(), mode & 07777, 0) != 0) throw OSError(errno, shown);
}

std::vector<std::string> list_names(int dirfd, const std::string& shown) {
    // A fresh open has its own read position, so listing starts at the first entry and leaves
    // dirfd's position alone. The stream takes over this descriptor, and closedir closes it.
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) throw OSError(errno, shown);
    DIR* d = ::fdopendir(dup);
    if (!d) {
        int err = errno;
        ::close(dup);
        throw OSError(err, shown);
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) throw OSError(err, shown);
    return out;
}

}  // namespace qvr::ffmpegdl::confined
