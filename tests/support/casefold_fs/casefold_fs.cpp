// qvr_casefold_fs BACKING MOUNTPOINT [--exfat-names] [--overlong-letters] [--opendir-errno=N]
// [--fsyncdir-errno=N] [--write-delay-ms=N] [fuse options]: a pass-through FUSE file
// system over the folder BACKING that looks names up without regard to letter case, as
// the FAT and exFAT of memory cards do: "é.mp4" finds an entry "É.mp4", a new file
// whose name meets an existing entry's is that entry. Names meet when their nameFold
// keys are equal, the same comparison the program makes. Tests mount it where they need
// a case-blind folder without the right to mount a real one. Run in the foreground
// (-f), it prints "mounted" once the folder answers.
//
// With --exfat-names a name is as long as exFAT counts it: up to 255 UTF-16 units,
// whatever its length in UTF-8 bytes ("é" is 2 bytes and 1 unit, an emoji 4 bytes and
// 2 units); a longer one is refused with ENAMETOOLONG. Names that the backing folder
// cannot hold (more than NAME_MAX bytes) are kept there under a short stand-in name,
// and shown under their own. statfs still tells the backing folder's byte limit, as
// exFAT drivers do.
//
// With --overlong-letters the folder compares names otherwise than the program does,
// as exfat-fuse does: an overlong two-byte sequence (C1 81) is read as the letter it
// spells ("A") before names are compared, so "\xC1\x81.mp4" meets "a.mp4".
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/name_fold.h"

namespace {

std::string g_backing;
bool g_exfat_names = false;
bool g_overlong_letters = false;

// The key under which the folder takes two names for one.
std::string name_key(const std::string& name) {
    if (!g_overlong_letters) return qvr::nameFold::fold(name);
    std::string read;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if ((c == 0xC0 || c == 0xC1) && (next & 0xC0) == 0x80) {
            read.push_back(static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F)));
            ++i;
        } else {
            read.push_back(name[i]);
        }
    }
    return qvr::nameFold::fold(read);
}

// exFAT's limit, in UTF-16 units.
constexpr std::size_t kExfatNameUnits = 255;

// The UTF-16 units of a UTF-8 name: one per character, two for one beyond U+FFFF.
std::size_t utf16_units(const std::string& name) {
    std::size_t units = 0;
    for (const unsigned char c : name) {
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Names too long for the backing folder, by the stand-in name they are kept under.
std::mutex g_long_mutex;
std::map<std::string, std::string> g_long_names;

// The name an entry is kept under in the backing folder.
std::string stored_name(const std::string& name) {
    if (name.size() <= NAME_MAX) return name;
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "~long-%016llx", static_cast<unsigned long long>(h));
    std::lock_guard<std::mutex> lk(g_long_mutex);
    g_long_names[buf] = name;
    return buf;
}

// The name a backing entry is shown under.
std::string shown_name(const char* stored) {
    std::lock_guard<std::mutex> lk(g_long_mutex);
    const auto it = g_long_names.find(stored);
    return it == g_long_names.end() ? std::string(stored) : it->second;
}

// The backing path of a path of the mount: each component is the existing entry whose
// name meets it (the exact name first), or the name as given when none does. 0, or
// -ENAMETOOLONG for a component longer than the file system takes.
int resolve(const char* path, std::string& real) {
    real = g_backing;
    const std::string p(path);
    std::size_t at = 0;
    while (at < p.size()) {
        while (at < p.size() && p[at] == '/') ++at;
        if (at >= p.size()) break;
        const std::size_t end = p.find('/', at);
        const std::string part = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? p.size() : end;
        if (g_exfat_names ? utf16_units(part) > kExfatNameUnits : part.size() > NAME_MAX) return -ENAMETOOLONG;
        std::string chosen = stored_name(part);
        struct stat st;
        if (::lstat((real + "/" + chosen).c_str(), &st) != 0) {
            const std::string key = name_key(part);
            if (DIR* d = ::opendir(real.c_str())) {
                while (const dirent* e = ::readdir(d)) {
                    if (name_key(shown_name(e->d_name)) == key) {
                        chosen = e->d_name;
                        break;
                    }
                }
                ::closedir(d);
            }
        }
        real += "/" + chosen;
    }
    return 0;
}

// Declares `real`, the backing path of `path`, or returns the error of its lookup.
#define RESOLVE(real, path)                         \
    std::string real;                               \
    if (const int rc_ = resolve((path), real); rc_) \
    return rc_

int result(int rc) { return rc < 0 ? -errno : 0; }

void* cf_init(fuse_conn_info*, fuse_config* cfg) {
    // Every lookup asks again: the kernel must not remember one spelling's answer.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    cfg->use_ino = 0;
    // The kernel has handed over the first request: the folder is in use from here on.
    std::printf("mounted\n");
    std::fflush(stdout);
    return nullptr;
}

int cf_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi) return result(::fstat(static_cast<int>(fi->fh), st));
    RESOLVE(real, path);
    return result(::lstat(real.c_str(), st));
}

int cf_access(const char* path, int mask) {
    RESOLVE(real, path);
    return result(::access(real.c_str(), mask));
}

int cf_readlink(const char* path, char* buf, size_t size) {
    RESOLVE(real, path);
    const ssize_t n = ::readlink(real.c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int cf_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
    RESOLVE(real, path);
    DIR* d = ::opendir(real.c_str());
    if (!d) return -errno;
    while (const dirent* e = ::readdir(d))
        filler(buf, shown_name(e->d_name).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    ::closedir(d);
    return 0;
}

int cf_mkdir(const char* path, mode_t mode) {
    RESOLVE(real, path);
    return result(::mkdir(real.c_str(), mode));
}
int cf_unlink(const char* path) {
    RESOLVE(real, path);
    return result(::unlink(real.c_str()));
}
int cf_rmdir(const char* path) {
    RESOLVE(real, path);
    return result(::rmdir(real.c_str()));
}
int cf_symlink(const char* to, const char* path) {
    RESOLVE(real, path);
    return result(::symlink(to, real.c_str()));
}

int cf_rename(const char* from, const char* to, unsigned int flags) {
    RESOLVE(a, from);
    RESOLVE(b, to);
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    struct stat st;
    if ((flags & RENAME_NOREPLACE) && ::lstat(b.c_str(), &st) == 0) return -EEXIST;
    return result(::rename(a.c_str(), b.c_str()));
}

int cf_chmod(const char* path, mode_t mode, fuse_file_info*) {
    RESOLVE(real, path);
    return result(::chmod(real.c_str(), mode));
}

int cf_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    RESOLVE(real, path);
    return result(::lchown(real.c_str(), uid, gid));
}

int cf_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return result(::ftruncate(static_cast<int>(fi->fh), size));
    RESOLVE(real, path);
    return result(::truncate(real.c_str(), size));
}

int cf_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    if (fi) return result(::futimens(static_cast<int>(fi->fh), tv));
    RESOLVE(real, path);
    return result(::utimensat(AT_FDCWD, real.c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int cf_create(const char* path, mode_t mode, fuse_file_info* fi) {
    RESOLVE(real, path);
    const int fd = ::open(real.c_str(), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_open(const char* path, fuse_file_info* fi) {
    RESOLVE(real, path);
    const int fd = ::open(real.c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

// With --write-delay-ms=N every write is answered N ms late, as a slow card's is: its
// writer waits in the kernel all that time, also once it has been killed. Before it
// waits, the file "write-held" is made beside the backing folder.
int g_write_delay_ms = 0;

int cf_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    if (g_write_delay_ms > 0) {
        const std::string held = g_backing + "/../write-held";
        const int marker = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (marker >= 0) ::close(marker);
        ::usleep(static_cast<useconds_t>(g_write_delay_ms) * 1000);
    }
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int cf_statfs(const char*, struct statvfs* st) { return result(::statvfs(g_backing.c_str(), st)); }

int cf_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int cf_fsync(const char*, int datasync, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

// Faults a test may ask for (0: none): every folder open, or every folder flush, fails
// with that error number, as on a folder the user may not read, or on a file system
// that cannot flush folders (EINVAL).
int g_opendir_errno = 0;
int g_fsyncdir_errno = 0;

int cf_opendir(const char*, fuse_file_info*) { return -g_opendir_errno; }

int cf_fsyncdir(const char*, int, fuse_file_info*) { return -g_fsyncdir_errno; }

// Takes "--opendir-errno=N", "--fsyncdir-errno=N" and "--write-delay-ms=N" out of the
// arguments after the mount point; true when each was a number.
bool take_fault_options(int& argc, char* argv[]) {
    int kept = 3;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        int* slot = nullptr;
        std::string value;
        for (const auto& [name, target] : {std::pair<std::string, int*>{"--opendir-errno=", &g_opendir_errno},
                                           std::pair<std::string, int*>{"--fsyncdir-errno=", &g_fsyncdir_errno},
                                           std::pair<std::string, int*>{"--write-delay-ms=", &g_write_delay_ms}}) {
            if (arg.rfind(name, 0) == 0) {
                slot = target;
                value = arg.substr(name.size());
            }
        }
        if (!slot) {
            argv[kept++] = argv[i];
            continue;
        }
        char* end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 0 || n > 4095) return false;
        *slot = static_cast<int>(n);
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Our own option, taken out before FUSE reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exfat-names") == 0) g_exfat_names = true;
        else if (std::strcmp(argv[i], "--overlong-letters") == 0) g_overlong_letters = true;
        else argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--exfat-names] [--overlong-letters] [--opendir-errno=N] [--fsyncdir-errno=N] [--write-delay-ms=N] [fuse options]\n", argv[0]);
        return 2;
    }
    char real[PATH_MAX];
    if (!::realpath(argv[1], real)) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
        return 2;
    }
    g_backing = real;
    if (!take_fault_options(argc, argv)) {
        std::fprintf(stderr, "%s: a fault option needs an error number\n", argv[0]);
        return 2;
    }

    fuse_operations ops{};
    ops.init = cf_init;
    ops.getattr = cf_getattr;
    ops.access = cf_access;
    ops.readlink = cf_readlink;
    ops.readdir = cf_readdir;
    ops.mkdir = cf_mkdir;
    ops.unlink = cf_unlink;
    ops.rmdir = cf_rmdir;
    ops.symlink = cf_symlink;
    ops.rename = cf_rename;
    ops.chmod = cf_chmod;
    ops.chown = cf_chown;
    ops.truncate = cf_truncate;
    ops.utimens = cf_utimens;
    ops.create = cf_create;
    ops.open = cf_open;
    ops.read = cf_read;
    ops.write = cf_write;
    ops.statfs = cf_statfs;
    ops.release = cf_release;
    ops.fsync = cf_fsync;
    ops.opendir = cf_opendir;
    ops.fsyncdir = cf_fsyncdir;

    // fuse_main takes the mount point and the options; the backing folder is ours.
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &ops, nullptr);
}
