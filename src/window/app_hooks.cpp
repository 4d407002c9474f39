/*
 * Stops the registered child processes on a termination signal, at process exit or on an uncaught
 * exception, with one shared flag that lets a single one of these paths do the work. A signal
 * travels from note_signal as a byte through g_pipe to SignalRelay::read_pipe, which calls
 * CleanupHooks::handle_signal on the Qt side, where output, locks and exceptions are allowed.
 * Exceptions that reach std::terminate go through the replaceable handler, which
 * install_exception_hook chains in front of the previous one. A separate time bound, started
 * inside the signal handler itself, covers the case that the event loop never gets to the byte.
 */
#include "window/app_hooks.h"

#include <QSocketNotifier>

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <typeinfo>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/forced_exit.h"
#include "platform/host.h"
#include "platform/pyformat.h"
#include "platform/replaceable.h"
#include "toolchain/process_registry.h"
#include "window/program_exit.h"

namespace qvr::app_hooks {

namespace {

// The signal pipe: [0] read by SignalRelay, [1] written by the asynchronous handler.
int g_pipe[2] = {-1, -1};
// Both register_signal_handlers and the SignalRelay constructor go through this flag, so either
// may run first and they share one pipe.
std::once_flag g_pipe_once;

void make_pipe() {
    // Both ends at -1 mean that there is no pipe; the handler, the registration and the relay each
    // test for it before using an end.
    if (::pipe(g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    // Close-on-exec keeps the ends out of programs started later. Non-blocking mode keeps write
    // from hanging in the signal handler when the pipe is full, and lets the loop in read_pipe
    // stop once the pipe is empty.
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

// Seconds a stop may take once it has begun; 0 while stops are not bounded.
std::atomic<unsigned> g_stop_bound{0};

// Runs in signal context, so it may only make async-signal-safe calls: no locks, allocation or
// streams. errno is put back at the end because the interrupted code may be about to read it.
extern "C" void note_signal(int signum) {
    const int saved = errno;
    // The main thread that does the signal's work may be the one that hangs.
    start_stop_bound();
    const unsigned char byte = static_cast<unsigned char>(signum);
    if (g_pipe[1] >= 0) {
        // If the pipe is full the byte is dropped; the unread bytes already there still wake the
        // relay.
        ssize_t r = ::write(g_pipe[1], &byte, 1);
        (void)r;
    }
    errno = saved;
}

Replaceable<ExceptionHandler>& installed_handler() {
    static Replaceable<ExceptionHandler> h;
    return h;
}

// A terminate handler must not return, hence the abort. current_exception is null when terminate
// was called without an exception, which default_exception_report handles.
void terminate_with_report() {
    report_uncaught(std::current_exception());
    std::abort();
}

std::string type_name_of(const std::type_info* ti) {
    if (!ti) return "unknown";
    return pyformat::demangled_name(*ti);
}

// A plain function because std::atexit takes no captures or arguments.
void run_exit_hook() {
    hooks().atexit_cleanup();
    // After a stop, a batch whose worker did not stop may still hold its hidden output,
    // and children that the registry does not know.
    if (forced_exit::armed()) forced_exit::leave_nothing();
}

}  // namespace

CleanupHooks::CleanupHooks()
    : cleanup([](double timeout) { ProcessRegistry::cleanup_all(timeout); }),
      end_program([](int status) { program_exit::end_program(status); }),
      out(&std::cout),
      err(&std::cerr) {}

// Tests and sets the flag under one lock, so two threads cannot both get true. Nothing here sets
// it back: a clean-up that threw is not tried again by a later hook.
bool CleanupHooks::take_shutdown() {
    std::lock_guard<std::mutex> lock(_shutdown_lock);
    if (_shutdown_in_progress) return false;
    _shutdown_in_progress = true;
    return true;
}

void CleanupHooks::handle_signal(int signum) {
    // A second signal during or after the clean-up stops here and does not call end_program again.
    if (!take_shutdown()) return;
    *out << "\n[shutdown] Received signal " << signal_name(signum) << ", cleaning up..." << std::endl;
    try {
        cleanup(3.0);
    } catch (const std::exception& e) {
        *err << "[shutdown] Error during process cleanup: " << e.what() << std::endl;
    }
    // Reached also after a failed clean-up that was reported above. The guard is already taken, so
    // the exit hook then skips its own clean-up.
    end_program(0);
}

void CleanupHooks::atexit_cleanup() {
    if (!take_shutdown()) return;
    *out << "[atexit] Cleaning up ffmpeg processes..." << std::endl;
    try {
        cleanup(2.0);
    } catch (const std::exception& e) {
        *err << "[atexit] Error during cleanup: " << e.what() << std::endl;
    }
}

void CleanupHooks::install_exception_hook() {
    // The current handler must be read before it is replaced. Call this once per object: a second
    // call would store the object's own handler as the previous one, and exception_handler would
    // then call itself endlessly. The lambda holds this, so the object must outlive its
    // installation.
    previous_exception_handler = current_exception_handler();
    set_exception_handler([this](std::exception_ptr exc) { exception_handler(exc); });
}

void CleanupHooks::exception_handler(std::exception_ptr exc) {
    *err << "\n[exception] Unhandled exception, cleaning up..." << std::endl;
    if (take_shutdown()) {
        try {
            cleanup(2.0);
        } catch (const std::exception& e) {
            *err << "[exception] Error during cleanup: " << e.what() << std::endl;
        }
    }
    // Outside the guard, so the exception is still reported when another hook has already done the
    // clean-up.
    if (previous_exception_handler) {
        previous_exception_handler(exc);
    } else {
        default_exception_report(exc);
    }
}

CleanupHooks& hooks() {
    // Never destroyed: the exit hook runs after the program's static objects are gone.
    static auto* h = new CleanupHooks();
    return *h;
}

std::string signal_name(int signum) {
    switch (signum) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
#ifdef SIGBREAK
        case SIGBREAK: return "SIGBREAK";
#endif
#ifdef SIGHUP
        case SIGHUP: return "SIGHUP";
#endif
        default: return std::to_string(signum);
    }
}

std::vector<int> termination_signals() {
    std::vector<int> s{SIGINT, SIGTERM};
#ifdef SIGBREAK
    s.push_back(SIGBREAK);
#endif
#ifdef SIGHUP
    s.push_back(SIGHUP);
#endif
    return s;
}

void register_signal_handlers(std::ostream& err) {
    std::call_once(g_pipe_once, make_pipe);
    for (int signum : termination_signals()) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART lets interrupted system calls that support it resume instead of failing with
        // EINTR.
        sa.sa_flags = SA_RESTART;
        // Without a pipe sigaction is not called, so the signal keeps its former action instead of
        // being caught and lost. errno would then say nothing about this failure, so EMFILE is
        // reported. One failure does not stop the loop.
        if (g_pipe[1] < 0 || ::sigaction(signum, &sa, nullptr) != 0) {
            const int e = g_pipe[1] < 0 ? EMFILE : errno;
            err << "[startup] Could not register handler for " << signum << ": " << std::strerror(e) << std::endl;
        }
    }
}

void hide_windows_console_for_gui_mode() {
    if (host().system != "Windows") return;
#ifdef _WIN32
    try {
        if (HWND console = GetConsoleWindow()) ShowWindow(console, 0);
    } catch (...) {
    }
#endif
}

void bound_stops(unsigned seconds) { g_stop_bound.store(seconds); }

void start_stop_bound() noexcept {
    const unsigned seconds = g_stop_bound.load();
    if (seconds > 0)
        forced_exit::arm(seconds, 0,
                         "[shutdown] The program had not ended in time; its children were killed and its partial "
                         "files removed\n");
}

void register_atexit() {
    // Everything the hook reaches exists before it is registered.
    hooks();
    // The result is not needed. Exit hooks and static destructors run in reverse order, so a
    // static object first built by this call outlives run_exit_hook.
    ProcessRegistry::size();
    std::atexit(run_exit_hook);
}

ExceptionHandler current_exception_handler() {
    // An empty stored handler stands for the default report, so callers get a function they can
    // call without a test.
    if (ExceptionHandler h = installed_handler().get()) return h;
    return ExceptionHandler(default_exception_report);
}

void set_exception_handler(ExceptionHandler handler) {
    static std::once_flag terminate_once;
    std::call_once(terminate_once, [] { std::set_terminate(terminate_with_report); });
    installed_handler().set(std::move(handler));
}

void report_uncaught(std::exception_ptr exc) { current_exception_handler()(exc); }

void default_exception_report(std::exception_ptr exc) {
    if (!exc) {
        std::cerr << "terminate called without an active exception" << std::endl;
        return;
    }
    try {
        // Rethrowing is the way to get at the object behind an exception_ptr. typeid on the
        // reference gives the dynamic type, so a std::runtime_error is named as such and not as
        // std::exception.
        std::rethrow_exception(exc);
    } catch (const std::exception& e) {
        std::cerr << "terminate called after throwing an instance of '" << type_name_of(&typeid(e)) << "'\n"
                  << "  what():  " << e.what() << std::endl;
    } catch (...) {
        // There is no object to ask here, so the type comes from the C++ runtime, which knows it
        // only while the exception is being handled.
        std::cerr << "terminate called after throwing an instance of '"
                  << type_name_of(abi::__cxa_current_exception_type()) << "'" << std::endl;
    }
}

SignalRelay::SignalRelay(CleanupHooks& hooks, QObject* parent) : QObject(parent), hooks_(hooks) {
    std::call_once(g_pipe_once, make_pipe);
    if (g_pipe[0] >= 0) {
        // Owned by this relay through the Qt parent. Bytes written before the notifier existed are
        // still in the pipe and are delivered once the event loop runs.
        notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { read_pipe(); });
    }
}

SignalRelay::~SignalRelay() = default;

void SignalRelay::read_pipe() {
    unsigned char byte = 0;
    // Every noted signal in turn; once one has ended the program the rest stay unread.
    while (::read(g_pipe[0], &byte, 1) == 1) {
        // The byte is the signal number itself: SIGTERM, 15 on Linux, arrives as 15.
        hooks_.handle_signal(byte);
    }
}

}  // namespace qvr::app_hooks
