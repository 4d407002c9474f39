#pragma once
// The clean-up hooks of window mode: on a termination signal, at the process's exit and
// on an uncaught exception the registered FFmpeg children are stopped, at most once per
// process: the first hook that takes the shutdown guard does it.
//
// A signal is only noted by its asynchronous handler (one byte into a pipe); its work
// (output, clean-up, exit) runs on the main thread when SignalRelay reads the pipe from
// the Qt event loop, also from a modal box's nested loop.

#include <QObject>

#include <exception>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class QSocketNotifier;

namespace qvr::app_hooks {

// How uncaught exceptions are reported; the default writes the runtime's report
// ("terminate called after throwing an instance of '<type>'" and its what()) to
// standard error.
using ExceptionHandler = std::function<void(std::exception_ptr)>;

class CleanupHooks {
public:
    CleanupHooks();

    // The registry clean-up with its time-out in seconds (ProcessRegistry::cleanup_all).
    std::function<void(double timeout)> cleanup;
    // Ends the program with a status (program_exit::end_program).
    std::function<void(int status)> end_program;
    std::ostream* out;
    std::ostream* err;

    // The shutdown guard: true for the one caller that takes the clean-up.
    bool take_shutdown();

    // The work of a termination signal, on the main thread.
    void handle_signal(int signum);
    // The exit hook.
    void atexit_cleanup();
    // Keeps the process's current handler of uncaught exceptions and puts this
    // object's exception_handler in its place.
    void install_exception_hook();
    void exception_handler(std::exception_ptr exc);

    bool _shutdown_in_progress = false;
    std::mutex _shutdown_lock;
    ExceptionHandler previous_exception_handler;
};

// The process-wide hooks of window mode.
CleanupHooks& hooks();

// "SIGINT", "SIGTERM", "SIGHUP" (and "SIGBREAK" where it exists); the number otherwise.
std::string signal_name(int signum);

// The handled termination signals, in installation order: SIGINT, SIGTERM, then SIGBREAK
// and SIGHUP where the platform defines them.
std::vector<int> termination_signals();

// Installs the asynchronous handler for the termination signals, writing failures as
// "[startup] Could not register handler for <n>: <error>" to `err`.
void register_signal_handlers(std::ostream& err);

// Bounds every stop of window mode from here on: once a termination signal has come, or
// a close has been confirmed while a batch runs (start_stop_bound), the program ends
// within `seconds` with status 0, as those stops end it, even when its work does not
// stop; its children are killed and its partial files removed (forced_exit). The entry
// sets it; a process that does not (the window's tests) bounds nothing.
void bound_stops(unsigned seconds);
// Starts the bound when stops are bounded; does nothing otherwise. Async-signal-safe.
void start_stop_bound() noexcept;

// Registers hooks().atexit_cleanup with the process's exit hooks, followed, once a stop
// has started the bound, by forced_exit::leave_nothing for the work of a batch that
// never stopped.
void register_atexit();

// Hides the console window of a window-mode start on Windows; nothing elsewhere. Errors
// are ignored.
void hide_windows_console_for_gui_mode();

// The process-wide handler of uncaught exceptions, and its replacement. The first call
// of set_exception_handler also installs the terminate handler that reports an
// exception nobody caught (for instance one escaping a thread) through it.
ExceptionHandler current_exception_handler();
void set_exception_handler(ExceptionHandler handler);
// Reports an uncaught exception through the current handler.
void report_uncaught(std::exception_ptr exc);
// The runtime's own report of an exception.
void default_exception_report(std::exception_ptr exc);

// Reads the signal pipe on the thread that creates it (the main thread) and hands every
// signal to hooks.handle_signal. Create it once the Qt application object exists.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    explicit SignalRelay(CleanupHooks& hooks, QObject* parent = nullptr);
    ~SignalRelay() override;

private:
    void read_pipe();
    CleanupHooks& hooks_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace qvr::app_hooks
