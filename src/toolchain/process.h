#pragma once
// A small POSIX child-process class: spawn with an argument vector (never a shell),
// any of stdin/stdout/stderr piped, inherited or sent to /dev/null, a copy of the
// environment with changes, a working directory; poll, timed wait, terminate, kill.
// One thread may wait while another terminates or kills: the pid is never signalled
// once the child has been reaped.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/operation.h"

namespace qvr {

enum class Stdio { Inherit, Pipe, Null };

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program path (no PATH search when it holds a '/')
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    bool stderr_to_stdout = false;  // merge stderr into the stdout pipe
    // Environment changes applied to a copy of this process's environment;
    // a value of std::nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env_changes;
    std::string cwd;                 // "" = inherit
    unsigned long creationflags = 0; // Windows creation flags; carried, unused on POSIX
    // When set, the child's whole environment (env_changes are then applied on top).
    std::optional<std::map<std::string, std::string>> env;
    // Linux: the child is killed (SIGKILL) when the thread that started it ends, so that
    // it never outlives the program, even one killed outright. Start such a child on a
    // thread that lives at least as long as the child. Ignored elsewhere.
    bool die_with_parent = false;
};

// The program could not be started (missing file, not executable, ...).
// what() reads like "[Errno 2] No such file or directory: '<path>'".
class ProcessStartError : public std::runtime_error {
public:
    ProcessStartError(int err, const std::string& path);
    int error_number() const { return errno_; }
private:
    int errno_;
};

// wait() with a time-out that expired; the child keeps running.
class TimeoutExpired : public std::runtime_error {
public:
    TimeoutExpired(const std::string& cmd, double timeout_s);
};

// The control half of a started child: pid, status, wait and signals, shared between
// the Process that owns the pipes and anyone else who must stop the child (the
// process registry). Safe to use from several threads at once; the pid is never
// signalled once the child has been reaped.
class ChildHandle {
public:
    explicit ChildHandle(int pid, std::string cmd_text) : pid_(pid), cmd_text_(std::move(cmd_text)) {}
    int pid() const { return pid_; }
    std::optional<int> poll();
    int wait(std::optional<double> timeout_s = std::nullopt);
    void terminate();
    void kill();
    bool running() { return !poll().has_value(); }
    // True once the child's status has been collected (by poll, wait or a stop); asks
    // the system nothing.
    bool reaped();

    // Stops the child gracefully: terminate, wait up to grace_s seconds, kill when it is
    // still running, and reap. Returns the exit status (see Process::poll); never throws.
    int stop_gracefully(double grace_s, const std::function<void()>& before_kill = {});
    // The second half of a stop whose terminate was already sent: waits up to grace_s
    // seconds, then calls before_kill (when set) and kills a child still running, and
    // reaps it.
    int finish_stop(double grace_s, const std::function<void()>& before_kill = {});

private:
    std::optional<int> try_reap();  // under mutex_
    int pid_;
    std::string cmd_text_;
    std::mutex mutex_;
    std::optional<int> status_;
};

class Process {
public:
    static std::shared_ptr<Process> spawn(const ProcessOptions& opts);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    const std::vector<std::string>& args() const { return args_; }
    // The control half, shared (see ChildHandle).
    const std::shared_ptr<ChildHandle>& handle() const { return handle_; }

    // Exit status once ended (negative signal number when killed by a signal), else nullopt.
    std::optional<int> poll();
    // Waits for the end; timeout_s unset waits for ever. Throws TimeoutExpired.
    int wait(std::optional<double> timeout_s = std::nullopt);
    void terminate();  // SIGTERM, unless already reaped
    void kill();       // SIGKILL, unless already reaped
    bool running() { return !poll().has_value(); }
    // terminate, wait up to grace_s, kill, reap (see ChildHandle::stop_gracefully).
    int stop_gracefully(double grace_s = 1.5) { return handle_->stop_gracefully(grace_s); }

    // Pipe file descriptors (-1 when not piped or closed).
    int stdin_fd() const { return in_fd_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }

    // Writes all bytes to stdin; false on a closed pipe or any error (never SIGPIPE).
    bool write_stdin(const void* data, size_t size);
    void close_stdin();
    // Reads up to size bytes from stdout/stderr; 0 at end of stream, -1 on error.
    long read_stdout(void* buf, size_t size);
    long read_stderr(void* buf, size_t size);
    // Reads exactly size bytes from stdout unless the stream ends first; returns bytes read.
    size_t read_stdout_exact(void* buf, size_t size);
    // Reads one line (without the '\n') from stdout/stderr; nullopt at end of stream.
    std::optional<std::string> read_stdout_line();
    std::optional<std::string> read_stderr_line();
    void close_stdout();
    void close_stderr();

private:
    Process() = default;
    std::optional<std::string> read_line(int& fd, std::string& buffer);

    int pid_ = -1;
    std::vector<std::string> args_;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_buf_, err_buf_;
    std::shared_ptr<ChildHandle> handle_;
};

// Ignores SIGPIPE for the whole process (once): a write to a child's closed pipe is an
// error of that write, never the end of the program.
void ignore_sigpipe();

// Runs a child to its end, capturing stdout and stderr (read concurrently).
struct RunResult {
    int returncode = -1;
    std::string out;
    std::string err;
};
// With a time-out the child is killed and reaped when it expires, then TimeoutExpired
// is thrown. Throws ProcessStartError when the program cannot be started. A stop asked
// through `stop` kills the child at once; the run then gives its status (-SIGKILL) and
// what it wrote until then.
RunResult run_capture(const ProcessOptions& opts, std::optional<double> timeout_s = std::nullopt,
                      StopToken stop = {});

}  // namespace qvr
