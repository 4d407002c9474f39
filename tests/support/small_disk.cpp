/*
 * Mounts a tmpfs of a given size on a temporary folder and fills it to leave a chosen amount free,
 * so that a test can run out of space without touching the real disk. A failed mount is recorded,
 * not thrown, so callers check mounted() before they use the disk.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qvr::test {

SmallDisk::SmallDisk(std::uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
        mounted_ = true;
        // The guard is made only after a successful mount, so there is something for it to undo.
        guard_ = std::make_unique<MountGuard>(dir_.path().string(), std::vector<std::string>{dir_.path().string()});
    } else {
        why_not_ = std::string("cannot mount a small tmpfs for a full disk here (") + std::strerror(errno) + ")";
    }
}

SmallDisk::~SmallDisk() {
    // The unmount must come before dir_ is destroyed, which happens after this body. MNT_DETACH
    // lets it succeed while a file on the disk is still open.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    guard_.reset();
}

std::uint64_t SmallDisk::free_bytes() const {
    struct statvfs st {};
    if (::statvfs(dir_.path().c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::leave_free(std::uint64_t bytes) {
    const std::filesystem::path filler = dir_ / "filler";
    // An earlier filler would count as used space and falsify the measurement, so repeated calls
    // start afresh.
    std::filesystem::remove(filler);
    const std::uint64_t now = free_bytes();
    if (now < bytes) throw std::runtime_error("the disk has less free space than asked for");
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create the filler");
    std::vector<char> block(4096, 'f');
    std::uint64_t left = now - bytes;
    while (left > 0) {
        const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        const ssize_t w = ::write(fd, block.data(), n);
        if (w < 0 && errno == EINTR) continue;
        // A full disk ends the loop without an error; the check after it decides whether enough
        // was filled.
        if (w <= 0) break;
        left -= static_cast<std::uint64_t>(w);
    }
    ::close(fd);
    // The file system counts whole pages: what is left is within a page of the wish.
    if (free_bytes() > bytes + 4096) throw std::runtime_error("the disk could not be filled as asked");
}

}  // namespace qvr::test
