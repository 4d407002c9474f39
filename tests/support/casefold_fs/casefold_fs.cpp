// qvr_casefold_fs BACKING MOUNTPOINT [--opendir-errno=N] [--fsyncdir-errno=N] [fuse
// options]: a pass-through FUSE file system
// over the folder BACKING that looks names up without regard to letter case, as the
// FAT and exFAT of memory cards do: "é.mp4" finds an entry "É.mp4", a new file whose
// name meets an existing entry's is that entry. Names meet when their nameFold keys
// are equal, the same comparison the program makes. Tests mount it where they need a
// case-blind folder without the right to mount a real one. Run in the foreground (-f),
// it prints "mounted" once the folder answers.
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
#include <string>
#include <utility>

#include "platform/name_fold.h"

namespace {

std::string g_backing;

// The backing path of a path of the mount: each component is the existing entry whose
// name meets it (the exact name first), or the name as given when none does.
std::string resolve(const char* path) {
    std::string real = g_backing;
    const std::string p(path);
    std::size_t at = 0;
    while (at < p.size()) {
        while (at < p.size() && p[at] == '/') ++at;
        if (at >= p.size()) break;
        const std::size_t end = p.find('/', at);
        const std::string part = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? p.size() : end;
        std::string chosen = part;
        struct stat st;
        if (::lstat((real + "/" + part).c_str(), &st) != 0) {
            const std::string key = qvr::nameFold::fold(part);
            if (DIR* d = ::opendir(real.c_str())) {
                while (const dirent* e = ::readdir(d)) {
                    if (qvr::nameFold::fold(e->d_name) == key) {
                        chosen = e->d_name;
                        break;
                    }
                }
                ::closedir(d);
            }
        }
        real += "/" + chosen;
    }
    return real;
}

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
    return result(::lstat(resolve(path).c_str(), st));
}

int cf_access(const char* path, int mask) { return result(::access(resolve(path).c_str(), mask)); }

int cf_readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(resolve(path).c_str(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int cf_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* d = ::opendir(resolve(path).c_str());
    if (!d) return -errno;
    while (const dirent* e = ::readdir(d)) filler(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    ::closedir(d);
    return 0;
}

int cf_mkdir(const char* path, mode_t mode) { return result(::mkdir(resolve(path).c_str(), mode)); }
int cf_unlink(const char* path) { return result(::unlink(resolve(path).c_str())); }
int cf_rmdir(const char* path) { return result(::rmdir(resolve(path).c_str())); }
int cf_symlink(const char* to, const char* path) { return result(::symlink(to, resolve(path).c_str())); }

int cf_rename(const char* from, const char* to, unsigned int flags) {
    const std::string a = resolve(from), b = resolve(to);
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    struct stat st;
    if ((flags & RENAME_NOREPLACE) && ::lstat(b.c_str(), &st) == 0) return -EEXIST;
    return result(::rename(a.c_str(), b.c_str()));
}

int cf_chmod(const char* path, mode_t mode, fuse_file_info*) { return result(::chmod(resolve(path).c_str(), mode)); }

int cf_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return result(::lchown(resolve(path).c_str(), uid, gid));
}

int cf_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi) return result(::ftruncate(static_cast<int>(fi->fh), size));
    return result(::truncate(resolve(path).c_str(), size));
}

int cf_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    if (fi) return result(::futimens(static_cast<int>(fi->fh), tv));
    return result(::utimensat(AT_FDCWD, resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int cf_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::open(resolve(path).c_str(), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_open(const char* path, fuse_file_info* fi) {
    const int fd = ::open(resolve(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int cf_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int cf_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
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

// Takes "--opendir-errno=N" and "--fsyncdir-errno=N" out of the arguments after the
// mount point; true when each was a number.
bool take_fault_options(int& argc, char* argv[]) {
    int kept = 3;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        int* slot = nullptr;
        std::string value;
        for (const auto& [name, target] : {std::pair<std::string, int*>{"--opendir-errno=", &g_opendir_errno},
                                           std::pair<std::string, int*>{"--fsyncdir-errno=", &g_fsyncdir_errno}}) {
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--opendir-errno=N] [--fsyncdir-errno=N] [fuse options]\n", argv[0]);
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
