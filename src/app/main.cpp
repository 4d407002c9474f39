// QVREncoder's entry. With any argument the program is the command-line tool and ends
// with its status; no clean-up hooks are installed on that path. Without arguments it
// installs the clean-up hooks and runs the main window.
#include <QApplication>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "cli/cli_entry.h"
#include "platform/forced_exit.h"
#include "platform/host.h"
#include "presets/tool_runner.h"
#include "provisioning/mode_detect.h"
#include "toolchain/process.h"
#include "window/app_hooks.h"
#include "window/process_window.h"

int main(int argc, char** argv) {
    qvr::ignore_sigpipe();
    qvr::init_host(argc > 0 ? argv[0] : "");
    qvr::ffmpegdl::register_with_toolchain();
    qvr::install_platform_tool_runner();

    if (argc > 1) {
        // A console application object for the Qt parts of the command line; the batch
        // itself runs on this thread without an event loop.
        int qt_argc = 1;
        QCoreApplication app(qt_argc, argv);
        return qvr::run_command_line(argc, argv);
    }

    namespace hooks = qvr::app_hooks;
    std::cout << "[startup] Registering cleanup handlers..." << std::endl;
    hooks::register_signal_handlers(std::cerr);
    hooks::bound_stops(qvr::forced_exit::kStopBoundSeconds);
    hooks::register_atexit();
    hooks::hooks().install_exception_hook();
    std::cout << "[startup] Cleanup handlers registered successfully" << std::endl;
    hooks::hide_windows_console_for_gui_mode();

    try {
        QApplication app(argc, argv);
        hooks::SignalRelay relay(hooks::hooks());
        qvr::ProcessWindow window;
        window.show();
        return app.exec();
    } catch (...) {
        hooks::report_uncaught(std::current_exception());
        return 1;
    }
}
