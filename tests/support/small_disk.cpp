#include "support/small_disk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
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
        start_guard();
    } else {
        why_not_ = std::string("cannot mount a small tmpfs for a full disk here (") + std::strerror(errno) + ")";
    }
}

SmallDisk::~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    if (guard_fd_ >= 0) {
        // Unmounted here: the guard may go without doing anything.
        const char done = 'd';
        [[maybe_unused]] const ssize_t n = ::write(guard_fd_, &done, 1);
        ::close(guard_fd_);
    }
}

void SmallDisk::start_guard() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the small disk's guard pipe");
    // Everything the guard needs is ready before the fork: between fork and exit it
    // makes system calls only (this process may have other threads).
    const std::string folder = dir_.path().string();
    const char* path = folder.c_str();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int last_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    const pid_t first = ::fork();
    if (first < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("cannot start the small disk's guard");
    }
    if (first == 0) {
        // A session of its own and a parent that ends at once: ctest's kill of the test's
        // process tree and of its group does not reach the guard.
        ::setsid();
        const pid_t guard = ::fork();
        if (guard != 0) ::_exit(guard < 0 ? 1 : 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
        const int null_fd = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
        if (::close_range(3, static_cast<unsigned>(fds[0]) - 1, 0) != 0 ||
            ::close_range(static_cast<unsigned>(fds[0]) + 1, ~0U, 0) != 0) {
            for (int fd = 3; fd < last_fd; ++fd)
                if (fd != fds[0]) ::close(fd);
        }
        char word = 0;
        ssize_t n;
        do {
            n = ::read(fds[0], &word, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            // The test process ended without unmounting.
            ::umount2(path, MNT_DETACH);
            ::rmdir(path);
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    guard_fd_ = fds[1];
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
}

std::uint64_t SmallDisk::free_bytes() const {
    struct statvfs st {};
    if (::statvfs(dir_.path().c_str(), &st) != 0) throw std::runtime_error("statvfs failed");
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::leave_free(std::uint64_t bytes) {
    const std::filesystem::path filler = dir_ / "filler";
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
        if (w <= 0) break;
        left -= static_cast<std::uint64_t>(w);
    }
    ::close(fd);
    // The file system counts whole pages: what is left is within a page of the wish.
    if (free_bytes() > bytes + 4096) throw std::runtime_error("the disk could not be filled as asked");
}

}  // namespace qvr::test
