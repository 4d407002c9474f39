#include "platform/forced_exit.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qvr::forced_exit {

namespace {

constexpr std::size_t kChildSlots = 256;
constexpr std::size_t kFileSlots = 32;
// How long an end waits for its killed children to be gone, in milliseconds.
constexpr long kChildWaitMs = 2000;

std::atomic<int> g_children[kChildSlots];

// A file slot is free, being filled, noted, or taken by an end that removes its file.
enum FileState : int { kFree = 0, kFilling = 1, kNoted = 2, kRemoving = 3 };
struct FileSlot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
FileSlot g_files[kFileSlots];

std::atomic<bool> g_armed{false};
std::atomic<int> g_armed_status{1};
std::atomic<const char*> g_armed_line{nullptr};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "the record is read inside signal handlers");

long now_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether the child `pid` has not ended yet (its status is not asked for, so it stays
// the owner's to collect).
bool still_running(int pid) {
    siginfo_t info {};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid == 0;
}

void write_line(const char* line) {
    if (!line) return;
    std::size_t left = std::strlen(line);
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, line, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        line += w;
        left -= static_cast<std::size_t>(w);
    }
}

extern "C" void on_alarm(int) { end_now(g_armed_status.load(), g_armed_line.load()); }

}  // namespace

void leave_nothing() noexcept {
    int killed[kChildSlots];
    std::size_t n = 0;
    for (auto& slot : g_children) {
        const int pid = slot.load();
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) killed[n++] = pid;
    }
    // SIGKILL ends a child at once; a child stuck in the kernel is waited for a while,
    // so that it cannot write to a file after its name is gone.
    const long deadline = now_ms() + kChildWaitMs;
    for (;;) {
        bool waiting = false;
        for (std::size_t i = 0; i < n && !waiting; ++i) waiting = still_running(killed[i]);
        if (!waiting || now_ms() >= deadline) break;
        const struct timespec pause_for {0, 5 * 1000 * 1000};
        ::nanosleep(&pause_for, nullptr);
    }
    for (auto& slot : g_files) {
        int expected = kNoted;
        if (slot.state.compare_exchange_strong(expected, kRemoving)) ::unlink(slot.path);
    }
}

void note_child(int pid) noexcept {
    if (pid <= 0) return;
    for (auto& slot : g_children) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) return;
    }
}

void forget_child(int pid) noexcept {
    if (pid <= 0) return;
    for (auto& slot : g_children) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

int note_file(const std::string& path) noexcept {
    if (path.empty() || path.size() >= PATH_MAX) return -1;
    for (std::size_t i = 0; i < kFileSlots; ++i) {
        int expected = kFree;
        if (!g_files[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(g_files[i].path, path.c_str(), path.size() + 1);
        g_files[i].state.store(kNoted);
        return static_cast<int>(i);
    }
    return -1;
}

void forget_file(int slot) noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= kFileSlots) return;
    // A slot that an end has taken stays taken: the program is going.
    int expected = kNoted;
    g_files[slot].state.compare_exchange_strong(expected, kFree);
}

std::size_t children_noted() noexcept {
    std::size_t n = 0;
    for (const auto& slot : g_children) n += slot.load() > 0 ? 1 : 0;
    return n;
}

std::size_t files_noted() noexcept {
    std::size_t n = 0;
    for (const auto& slot : g_files) n += slot.state.load() == kNoted ? 1 : 0;
    return n;
}

void end_now(int status, const char* line) noexcept {
    leave_nothing();
    write_line(line);
    ::_exit(status);
}

void end_by_signal(int sig) noexcept {
    leave_nothing();
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    // Inside the signal's own handler the signal is blocked: let it through.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void arm(unsigned seconds, int status, const char* line) noexcept {
    if (g_armed.exchange(true)) return;
    g_armed_status.store(status);
    g_armed_line.store(line);
    struct sigaction sa {};
    sa.sa_handler = &on_alarm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(seconds > 0 ? seconds : 1);
}

bool armed() noexcept { return g_armed.load(); }

}  // namespace qvr::forced_exit
