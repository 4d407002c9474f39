#include "support/mount_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qvr::test {

MountGuard::MountGuard(std::string mount_point, std::vector<std::string> remove_after) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the mount guard's pipe");
    // Everything the guard needs is ready before the fork: between fork and exit it
    // makes system calls only (this process may have other threads).
    std::vector<const char*> removals;
    for (const auto& path : remove_after) removals.push_back(path.c_str());
    const char* mount_path = mount_point.c_str();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int last_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    const pid_t first = ::fork();
    if (first < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("cannot start the mount guard");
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
            // The test process ended without taking the mount down.
            ::umount2(mount_path, MNT_DETACH);
            for (const char* path : removals)
                if (::unlink(path) != 0) ::rmdir(path);
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    fd_ = fds[1];
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
}

MountGuard::~MountGuard() {
    if (fd_ < 0) return;
    // Taken down here: the guard may go without doing anything.
    const char done = 'd';
    [[maybe_unused]] const ssize_t n = ::write(fd_, &done, 1);
    ::close(fd_);
}

}  // namespace qvr::test
