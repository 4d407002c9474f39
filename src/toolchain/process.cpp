/*
 * Starts child processes with fork and exec, passes data through their pipes, and waits for or
 * ends them. Process::spawn returns a Process that owns the parent's pipe ends and shares a
 * ChildHandle, which keeps the pid and the exit status behind a mutex. Reaping and signalling both
 * take that lock, so a signal cannot reach a pid that has been given to another process. A Process
 * destroyed before its child is reaped leaves the handle on a shared list that later spawns go
 * through. run_capture joins these steps into one call with a time limit and a stop.
 */
#include "toolchain/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/forced_exit.h"
#include "platform/pyformat.h"

extern char** environ;

namespace qvr {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Resetting the number to -1 makes a second call do nothing; a closed number may soon belong to
// another file.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}


std::string argv_repr(const std::vector<std::string>& argv) {
    std::string s = "[";
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) s += ", ";
        s += pyformat::quote(argv[i]);
    }
    return s + "]";
}

// Handles whose Process went away before the child was reaped; reaped on later spawns
// so no zombie is left behind.
std::mutex& orphans_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::shared_ptr<ChildHandle>>& orphans() {
    static std::vector<std::shared_ptr<ChildHandle>> v;
    return v;
}
void reap_orphans() {
    std::lock_guard<std::mutex> lock(orphans_mutex());
    auto& v = orphans();
    for (auto it = v.begin(); it != v.end();) {
        // poll collects the status of a child that has ended, so the call itself removes the
        // zombie; a running child stays listed.
        if ((*it)->poll().has_value()) {
            it = v.erase(it);
        } else {
            ++it;
        }
    }
}

// A descriptor that becomes readable when the child `pid` ends, or -1 where the
// kernel has none (Linux before 5.3, other systems).
int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // The descriptor is closed on exec.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    // A failed call falls through to -1, and ChildHandle::wait then uses its sleeping loop.
    if (fd >= 0) return static_cast<int>(fd);
#else
    (void)pid;
#endif
    return -1;
}

// An exit with status 3 gives 3, and an end by SIGKILL gives -9, so a negative result names the
// signal.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

ProcessStartError::ProcessStartError(int err, const std::string& path)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + errno_text(err) + ": " + pyformat::quote(path)),
      errno_(err) {}

namespace {
// Time-outs are mostly given in whole seconds; those read "5", others "0.3".
std::string seconds_text(double s) {
    // The checks for a finite value and for the size come before the cast, which is undefined for
    // values that long long cannot hold.
    if (std::isfinite(s) && s == std::floor(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
    return pyformat::float_repr(s);
}
}  // namespace

TimeoutExpired::TimeoutExpired(const std::string& cmd, double timeout_s)
    : std::runtime_error("Command '" + cmd + "' timed out after " + seconds_text(timeout_s) + " seconds") {}

// By default, writing to a pipe whose reader has gone would end the whole program. With the signal
// ignored, the write fails with EPIPE and write_stdin returns false.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

// ------------------------------------------------------------------ ChildHandle

std::optional<int> ChildHandle::try_reap() {
    // The caller must hold mutex_. Once the status is stored, the pid is never used again, since
    // the system may reuse it.
    if (status_) return status_;
    // The forced end forgets the child before its status is collected, so that it never
    // signals a pid that may already name another process.
    siginfo_t info {};
    int w;
    do {
        // WNOWAIT leaves the ended child as a zombie, which keeps its pid reserved until
        // forget_child has run and waitpid collects it.
        w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (w < 0 && errno == EINTR);
    // With WNOHANG, waitid also returns 0 when nothing has ended. Only si_pid tells the two apart,
    // so info must start zeroed.
    if (w == 0 && info.si_pid == 0) return std::nullopt;  // still running
    forced_exit::forget_child(pid_);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = decode_status(st);
    } else if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere (should not happen); treat as ended so it is never signalled.
        status_ = -1;
    }
    return status_;
}

// Reads the stored status without asking the system: a child that has ended but was not yet
// collected still gives false.
bool ChildHandle::reaped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.has_value();
}

std::optional<int> ChildHandle::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return try_reap();
}

// Returns the decoded status, or throws TimeoutExpired and leaves the child running; ending it is
// up to the caller. Several threads may wait at once, because the blocking is done without the
// lock.
int ChildHandle::wait(std::optional<double> timeout_s) {
    if (!timeout_s) {
        // Block until the child is ready to be reaped without reaping it, so a
        // concurrent terminate/kill still signals a live (or zombie) pid, never a
        // recycled one; the reap itself happens under the lock.
        for (;;) {
            if (auto s = poll()) return *s;
            siginfo_t info {};
            int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
            if (r < 0 && errno != EINTR) {
                // waitid fails when another thread has collected the child, and poll then returns
                // the status that thread stored. The short sleep keeps the loop from spinning if
                // there is still no answer.
                if (auto s = poll()) return *s;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    // A steady clock is not moved by changes to the system time. A time-out of 0 still looks at
    // the child, because the status is checked before the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*timeout_s);
    // Where the kernel offers a descriptor of the child, the wait blocks on it and
    // returns as soon as the child ends.
    int pidfd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto s = try_reap()) return *s;
        pidfd = open_pidfd(pid_);  // not reaped yet: the pid is still this child
    }
    if (pidfd >= 0) {
        // Closes the descriptor on each way out of the loop, the TimeoutExpired throw included.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{pidfd};
        for (;;) {
            if (auto s = poll()) return *s;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) throw TimeoutExpired(cmd_text_, *timeout_s);
            // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin
            // until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            struct pollfd pfd = {pidfd, POLLIN, 0};
            // The cap keeps the value within an int. It is about 12 days; a longer wait simply
            // goes round the loop again.
            const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (r > 0) {
                // Ended: the status is there to be reaped (waitid returns at once).
                siginfo_t info {};
                while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
                }
            }
        }
    }
    // The pauses grow from 0.5 ms through 1, 2, 4 and 8 to 16 ms, where doubling stops. A
    // short-lived child is noticed quickly and a long one costs few wake-ups.
    auto step = std::chrono::microseconds(500);
    for (;;) {
        if (auto s = poll()) return *s;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) throw TimeoutExpired(cmd_text_, *timeout_s);
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(step, left));
        if (step < std::chrono::milliseconds(10)) step *= 2;
    }
}

void ChildHandle::terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A child that has already ended is reaped here and not signalled. Holding the lock up to the
    // signal stops another thread from reaping it in between.
    if (try_reap()) return;
    ::kill(pid_, SIGTERM);
}

void ChildHandle::kill() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (try_reap()) return;
    ::kill(pid_, SIGKILL);
}

// Asks with SIGTERM, then leaves the waiting and the SIGKILL to finish_stop. Errors are swallowed
// so that the second step runs anyway.
int ChildHandle::stop_gracefully(double grace_s, const std::function<void()>& before_kill) {
    try {
        terminate();
    } catch (...) {
    }
    return finish_stop(grace_s, before_kill);
}

int ChildHandle::finish_stop(double grace_s, const std::function<void()>& before_kill) {
    try {
        // A negative grace counts as 0. TimeoutExpired is the ordinary way on to the forced end
        // below.
        return wait(std::max(0.0, grace_s));
    } catch (...) {
    }
    try {
        if (!poll().has_value()) {
            // The callback runs only if the child is still alive after the grace time, and without
            // the lock held, so it may use this handle itself.
            if (before_kill) before_kill();
            kill();
        }
    } catch (...) {
    }
    // SIGKILL cannot be ignored: the end follows at once (a child stuck in the kernel
    // is waited for a while, never for ever).
    try {
        return wait(5.0);
    } catch (...) {
    }
    // -9 is what decode_status gives for SIGKILL; it is also the answer when the child could not
    // be reaped within the 5 seconds.
    return poll().value_or(-9);
}

// ------------------------------------------------------------------ Process

std::shared_ptr<Process> Process::spawn(const ProcessOptions& opts) {
    ignore_sigpipe();
    reap_orphans();
    // argv[0] is read without a check further down, so an empty list has to be refused first.
    if (opts.argv.empty()) throw ProcessStartError(EINVAL, "");

    // Everything the child needs is prepared before fork: only async-signal-safe calls
    // happen between fork and exec.
    std::vector<std::string> env_strings;
    {
        std::map<std::string, std::string> env;
        // A given map replaces the inherited environment completely, even when it is empty.
        // env_changes are then applied to either one, and a change without a value removes the
        // variable.
        if (opts.env) {
            env = *opts.env;
        } else {
            for (char** e = environ; e && *e; ++e) {
                std::string kv(*e);
                auto eq = kv.find('=');
                if (eq == std::string::npos) continue;
                env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
            }
        }
        for (const auto& [k, v] : opts.env_changes) {
            if (v) {
                env[k] = *v;
            } else {
                env.erase(k);
            }
        }
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    }
    // These pointers lead into env_strings, which must be complete by now: a later push_back could
    // move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = opts.argv;
    std::vector<char*> argvp;
    for (auto& s : argv_copy) argvp.push_back(s.data());
    argvp.push_back(nullptr);
    // A name with a slash is tried as it stands. If it is relative, it counts from opts.cwd, since
    // the child changes directory before the exec.
    const bool search_path = opts.argv[0].find('/') == std::string::npos;
    std::string search_dirs;
    if (search_path) {
        // The search uses this process's PATH, not the one in the environment made for the child.
        const char* p = ::getenv("PATH");
        search_dirs = p ? p : "/usr/local/bin:/usr/bin:/bin";
    }
    std::vector<std::string> candidates;
    if (search_path) {
        size_t start = 0;
        // The <= lets a trailing colon yield its empty element, which means the current directory.
        // For "x", "/a::/b" gives "/a/x", "./x" and "/b/x".
        while (start <= search_dirs.size()) {
            size_t end = search_dirs.find(':', start);
            if (end == std::string::npos) end = search_dirs.size();
            std::string d = search_dirs.substr(start, end - start);
            if (d.empty()) d = ".";
            candidates.push_back(d + "/" + opts.argv[0]);
            start = end + 1;
        }
    } else {
        candidates.push_back(opts.argv[0]);
    }

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    auto make_pipe = [&](int p[2]) {
        // O_CLOEXEC is set in the same call that makes the pipe. Otherwise a child started by
        // another thread could inherit a write end, and the reader here would not see the end of
        // the data.
        if (::pipe2(p, O_CLOEXEC) != 0) {
            // Saved first, because the closes in close_all may overwrite errno.
            int e = errno;
            close_all();
            throw ProcessStartError(e, opts.argv[0]);
        }
    };
    if (opts.stdin_mode == Stdio::Pipe) make_pipe(in_pipe);
    // Merging needs a pipe on stdout whatever stdout_mode says, since both outputs are read
    // through it.
    const bool want_out = opts.stdout_mode == Stdio::Pipe || opts.stderr_to_stdout;
    if (want_out) make_pipe(out_pipe);
    if (opts.stderr_mode == Stdio::Pipe && !opts.stderr_to_stdout) make_pipe(err_pipe);
    // This pipe tells the parent how the exec went: success closes the child's end through
    // close-on-exec, while a failure writes a message into it first.
    make_pipe(exec_pipe);

    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    const bool null_in = opts.stdin_mode == Stdio::Null;
    const bool null_out = !want_out && opts.stdout_mode == Stdio::Null;
    const bool null_err = !opts.stderr_to_stdout && opts.stderr_mode == Stdio::Null;
    const bool merge = opts.stderr_to_stdout;
    const bool die_with_parent = opts.die_with_parent;
    // Taken before the fork, so the child can tell whether its parent is still the one that
    // started it.
    const pid_t parent_pid = ::getpid();
    std::vector<const char*> cand_ptrs;
    for (auto& c : candidates) cand_ptrs.push_back(c.c_str());

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_all();
        throw ProcessStartError(e, opts.argv[0]);
    }
    if (pid == 0) {
        // Child.
        // Reports {stage, errno} to the parent: stage 1 is the change of directory.
        int stage = 0;
        // _exit leaves without running exit handlers or flushing stdio buffers, both of which are
        // copies of the parent's.
        auto fail = [&](int e) {
            int msg[2] = {stage, e};
            ssize_t w = ::write(exec_pipe[1], msg, sizeof msg);
            (void)w;
            ::_exit(127);
        };
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        // An ignored signal stays ignored across exec, so the SIGPIPE setting made by
        // ignore_sigpipe would otherwise pass to the new program. The signal mask is inherited too
        // and is cleared below.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(sig, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef __linux__
        if (die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The starting thread may have ended before the request took effect.
            if (::getppid() != parent_pid) ::_exit(127);
        }
#endif

        // dup2 gives the target a descriptor that survives exec, but does nothing when both
        // numbers are equal. In that case the close-on-exec flag must be removed by hand.
        auto dup_to = [&](int fd, int target) {
            if (fd == target) {
                int flags = ::fcntl(fd, F_GETFD);
                ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
            } else if (::dup2(fd, target) < 0) {
                fail(errno);
            }
        };
        auto dup_null = [&](int target, int mode) {
            int fd = ::open("/dev/null", mode | O_CLOEXEC);
            if (fd < 0) fail(errno);
            dup_to(fd, target);
        };
        if (in_pipe[0] >= 0) dup_to(in_pipe[0], 0);
        else if (null_in) dup_null(0, O_RDONLY);
        if (out_pipe[1] >= 0) dup_to(out_pipe[1], 1);
        else if (null_out) dup_null(1, O_WRONLY);
        // Must come after stdout is in place: descriptor 2 copies whatever 1 refers to at this
        // moment.
        if (merge) dup_to(1, 2);
        else if (err_pipe[1] >= 0) dup_to(err_pipe[1], 2);
        else if (null_err) dup_null(2, O_WRONLY);
#ifdef SYS_close_range
        ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
        // The stage is 1 only around chdir, so that the parent names the directory in its error
        // and not the program.
        stage = 1;
        if (cwd && ::chdir(cwd) != 0) fail(errno);
        stage = 0;
        int last = ENOENT;
        for (const char* c : cand_ptrs) {
            ::execve(c, argvp.data(), envp.data());
            // execve returns only on failure. A more telling error outlasts "not found": EACCES
            // followed by ENOENT reports EACCES, and ENOENT is reported only if each candidate
            // gave it.
            if (errno != ENOENT || last == ENOENT) last = errno;
        }
        fail(last);
    }

    // Parent. The child is on the forced end's record until it is reaped.
    forced_exit::note_child(pid);
    // The parent's copies of the child's ends must go. With exec_pipe[1] open the read below would
    // never end, and with out_pipe[1] open the child's output would never reach its end.
    close_fd(exec_pipe[1]);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    int msg[2] = {0, 0};
    ssize_t n;
    do {
        // Blocks until the exec succeeds or the child ends. Zero bytes mean that no failure was
        // reported; a full message holds the stage and the errno.
        n = ::read(exec_pipe[0], msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    close_fd(exec_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof msg)) {
        const int child_errno = msg[1];
        forced_exit::forget_child(pid);
        int st;
        // No ChildHandle exists yet, so the failed child is reaped here. It exits right after its
        // message, so the wait is short.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        throw ProcessStartError(child_errno, msg[0] == 1 ? opts.cwd : opts.argv[0]);
    }

    std::shared_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->args_ = opts.argv;
    p->in_fd_ = in_pipe[1];
    p->out_fd_ = out_pipe[0];
    p->err_fd_ = err_pipe[0];
    // The handle is shared because it may outlive the Process, on the orphan list or in a stop
    // callback.
    p->handle_ = std::make_shared<ChildHandle>(pid, argv_repr(opts.argv));
    return p;
}

// Neither kills nor waits for the child. Closing the pipes first gives a child that reads stdin
// its end of input; if it is still running after that, its handle goes to the orphans.
Process::~Process() {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (handle_ && !handle_->poll().has_value()) {
        std::lock_guard<std::mutex> lock(orphans_mutex());
        orphans().push_back(handle_);
    }
}

std::optional<int> Process::poll() { return handle_->poll(); }
int Process::wait(std::optional<double> timeout_s) { return handle_->wait(timeout_s); }
void Process::terminate() { handle_->terminate(); }
void Process::kill() { handle_->kill(); }

// A pipe may take only part of the data, so the loop goes on from where the last write stopped,
// blocking while the pipe is full. After a false, some of the data may already have been
// delivered.
bool Process::write_stdin(const void* data, size_t size) {
    if (in_fd_ < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t w = ::write(in_fd_, p, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

void Process::close_stdin() { close_fd(in_fd_); }
void Process::close_stdout() { close_fd(out_fd_); }
void Process::close_stderr() { close_fd(err_fd_); }

namespace {
// Gives 0 at the end of the data and -1 for an error or a closed descriptor; an interrupted read
// is repeated.
long read_fd(int fd, void* buf, size_t size) {
    if (fd < 0) return -1;
    for (;;) {
        ssize_t r = ::read(fd, buf, size);
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}
}  // namespace

long Process::read_stdout(void* buf, size_t size) {
    // read_line may have fetched more than its line. Those bytes come first, so line and block
    // reads can be mixed without losing or reordering data. The result may be shorter than size.
    if (!out_buf_.empty()) {
        size_t n = std::min(size, out_buf_.size());
        std::memcpy(buf, out_buf_.data(), n);
        out_buf_.erase(0, n);
        return static_cast<long>(n);
    }
    return read_fd(out_fd_, buf, size);
}

long Process::read_stderr(void* buf, size_t size) {
    if (!err_buf_.empty()) {
        size_t n = std::min(size, err_buf_.size());
        std::memcpy(buf, err_buf_.data(), n);
        err_buf_.erase(0, n);
        return static_cast<long>(n);
    }
    return read_fd(err_fd_, buf, size);
}

// One read returns what the pipe holds at that moment, so reads are repeated until size is
// reached. A smaller result means that the data ended or a read failed.
size_t Process::read_stdout_exact(void* buf, size_t size) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < size) {
        long r = read_stdout(p + got, size - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Returns the line without its LF but keeps a CR before it. A last line without a break is still
// returned, and nullopt comes only when the buffer is empty and nothing more can be read.
std::optional<std::string> Process::read_line(int& fd, std::string& buffer) {
    for (;;) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        if (fd < 0) break;
        char chunk[4096];
        long r = read_fd(fd, chunk, sizeof chunk);
        if (r <= 0) break;
        buffer.append(chunk, static_cast<size_t>(r));
    }
    if (!buffer.empty()) {
        std::string line = std::move(buffer);
        // A moved-from string has no specified content, so it is cleared before the next call
        // looks at it.
        buffer.clear();
        return line;
    }
    return std::nullopt;
}

std::optional<std::string> Process::read_stdout_line() { return read_line(out_fd_, out_buf_); }
std::optional<std::string> Process::read_stderr_line() { return read_line(err_fd_, err_buf_); }

// ------------------------------------------------------------------ run_capture

RunResult run_capture(const ProcessOptions& opts_in, std::optional<double> timeout_s, StopToken stop) {
    ProcessOptions opts = opts_in;
    // Both outputs are always captured, whatever the caller's modes say. With stderr merged, spawn
    // makes the single pipe and res.err stays empty.
    if (opts.stdout_mode != Stdio::Pipe && !opts.stderr_to_stdout) opts.stdout_mode = Stdio::Pipe;
    if (!opts.stderr_to_stdout && opts.stderr_mode != Stdio::Pipe) opts.stderr_mode = Stdio::Pipe;
    // Nobody writes to the child here, so with a piped stdin it could wait for input without end.
    if (opts.stdin_mode == Stdio::Pipe) opts.stdin_mode = Stdio::Null;
    auto proc = Process::spawn(opts);
    // A stop ends the child; its pipes then close and it is reaped below as ever.
    StopCallback on_stop(stop, [handle = proc->handle()] { handle->kill(); });

    RunResult res;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::chrono::steady_clock::time_point> deadline =
        timeout_s ? std::optional(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(*timeout_s)))
                  : std::nullopt;
    int out_fd = proc->stdout_fd();
    int err_fd = proc->stderr_fd();
    bool out_open = out_fd >= 0, err_open = err_fd >= 0;
    char buf[65536];
    bool timed_out = false;
    // Both pipes are watched together. Reading one to its end first could block for ever once the
    // child fills the other and stops.
    while (out_open || err_open) {
        struct pollfd fds[2];
        nfds_t n = 0;
        int out_idx = -1, err_idx = -1;
        if (out_open) {
            fds[n] = {out_fd, POLLIN, 0};
            out_idx = static_cast<int>(n++);
        }
        if (err_open) {
            fds[n] = {err_fd, POLLIN, 0};
            err_idx = static_cast<int>(n++);
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            // The count was cut to whole milliseconds, so one is added: 2.7 ms left becomes 2 and
            // waits 3, which avoids waking just before the deadline.
            wait_ms = static_cast<int>(left.count()) + 1;
        }
        int r = ::poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        auto drain = [&](int idx, int fd, bool& open, std::string& into) {
            // A hang-up can be reported while data is still in the pipe, so it leads to a read and
            // not to a close; only a read of 0 bytes marks the end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                into.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // Only stops the watching; the descriptor itself belongs to proc, which closes it.
                open = false;
            }
        };
        drain(out_idx, out_fd, out_open, res.out);
        drain(err_idx, err_fd, err_open, res.err);
    }
    if (!timed_out) {
        try {
            double left = 0.0;
            if (deadline) {
                left = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
                // A child can close its outputs before it ends, so the wait gets the time that is
                // left. With none left, the 0 still picks up a child that has already ended.
                res.returncode = proc->wait(std::max(left, 0.0));
            } else {
                res.returncode = proc->wait();
            }
            return res;
        } catch (const TimeoutExpired&) {
            timed_out = true;
        }
    }
    // Out of time: the child is killed and reaped, never left running or a zombie.
    proc->kill();
    try {
        proc->wait(5.0);
    } catch (...) {
    }
    // timeout_s has a value here, since only a deadline can set timed_out. The output read so far
    // is discarded.
    throw TimeoutExpired(argv_repr(opts.argv), *timeout_s);
}

}  // namespace qvr
