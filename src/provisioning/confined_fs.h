#pragma once
// File operations confined to one folder: the folder itself is opened as the caller
// names it, but nothing below it is reached through a link that leads out of it, no
// write goes through a link, and no mode change ever reaches a link's target.
// Every failure throws OSError (strategies_support.h) naming the path and its cause.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace qvr::ffmpegdl::confined {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_ = -1;
};

// Opens the caller's folder (links in its own path are followed).
Fd open_folder(const std::string& path);

// The entry's status without following a link; nullopt when nothing is there.
std::optional<struct stat> entry_status(int dirfd, const std::string& name, const std::string& shown);

// Opens rel (a relative path, "a/b/c") below dirfd. Links are followed only while they
// stay below dirfd; one that leads out fails with ELOOP-like text naming `shown`.
Fd open_below(int dirfd, const std::string& rel, int flags, const std::string& shown);

// open_below, but nullopt when nothing is at rel.
std::optional<Fd> open_below_if_present(int dirfd, const std::string& rel, int flags, const std::string& shown);

// Opens the folder `name` directly in dirfd, creating it when missing. A link standing
// at that name is replaced by a real folder (the link's target is left alone); any
// other entry there fails with "[Errno 17] File exists".
Fd ensure_folder(int dirfd, const std::string& name, const std::string& shown);

// Writes `content` as the whole file `name` in dirfd (mode 0644 for a new file). A link
// at that name is replaced by the new file, never written through.
void write_whole_file(int dirfd, const std::string& name, const std::string& content, const std::string& shown);

// Copies the open regular file src to `name` in dst_dir as a new regular file, replacing
// any non-folder entry of that name (a link is removed, not followed). Carries the
// permission bits `mode` and, when times is true, src's access and modification times.
void copy_file_to(int src, const struct stat& src_st, int dst_dir, const std::string& name, mode_t mode,
                  bool times, const std::string& shown);

// Sets the mode of the regular file `name` in dirfd. A link is refused (its target is
// never changed), as is anything that is not a regular file.
void chmod_regular(int dirfd, const std::string& name, mode_t mode, const std::string& shown);

// Names of the folder's entries in listing order.
std::vector<std::string> list_names(int dirfd, const std::string& shown);

}  // namespace qvr::ffmpegdl::confined
