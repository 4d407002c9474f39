/*
 * Carries a signal from its handler to a callback as one byte through a pipe, which a watcher
 * thread reads. The constructor makes the pipe, then the thread, then installs the handlers, so a
 * signal always finds a reader. The handler works on globals, so two watches must not be alive at
 * once.
 */
#include "cli/cli_interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/forced_exit.h"
#include "platform/thread_start.h"

namespace qvr::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_signalled{false};
struct sigaction g_previous[3];

constexpr const char* kForcedEndLine =
    "[stop] The run had not stopped 10 s after the signal; its children were killed and its partial files "
    "removed\n";

void on_interrupt(int sig) {
    // write() can change errno, which the interrupted code may be about to read.
    const int saved = errno;
    // exchange returns the old value, so just one delivery takes the else branch, even when two
    // signals arrive on different threads.
    if (g_signalled.exchange(true)) {
        // Asked twice: end now, as the signal would have without us, but leave nothing.
        forced_exit::end_by_signal(sig);
    } else {
        // Set before the watch's thread is woken: it may be the work that hangs.
        forced_exit::arm(forced_exit::kStopBoundSeconds, 1, kForcedEndLine);
        const int fd = g_write_fd.load();
        const unsigned char byte = static_cast<unsigned char>(sig);
        if (fd >= 0) {
            ssize_t w = ::write(fd, &byte, 1);
            (void)w;
        }
    }
    errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    try {
        watcher_ = start_thread([this] {
            unsigned char byte = 0;
            for (;;) {
                const ssize_t r = ::read(pipe_[0], &byte, 1);
                if (r < 0 && errno == EINTR) continue;
                // Byte 0 is the destructor's end mark; no signal has that number.
                if (r <= 0 || byte == 0) return;  // the watch ends
                if (on_signal_) on_signal_(byte);
            }
        });
    } catch (const ThreadStartError&) {
        // No watch without its thread: the run does not start unwatched.
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        throw;
    }
    g_signalled.store(false);
    g_write_fd.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
}

InterruptWatch::~InterruptWatch() {
    if (pipe_[1] < 0) return;
    // The old handlers return before the pipe closes, so that a later signal does not write to a
    // closed descriptor.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_write_fd.store(-1);
    const unsigned char end = 0;
    ssize_t w = ::write(pipe_[1], &end, 1);
    (void)w;
    if (watcher_.joinable()) watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

}  // namespace qvr::cli
