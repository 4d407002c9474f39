// QVREncoder's entry. With any argument the program is the command-line tool and ends
// with its status; no clean-up hooks are installed on that path.
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

#include "cli/cli_entry.h"
#include "cli/cli_options.h"
#include "platform/host.h"
#include "presets/tool_runner.h"
#include "provisioning/mode_detect.h"
#include "toolchain/process.h"

int main(int argc, char** argv) {
    qvr::ignore_sigpipe();
    qvr::init_host(argc > 0 ? argv[0] : "");
    qvr::ffmpegdl::register_with_toolchain();
    qvr::install_platform_tool_runner();

    if (argc > 1) {
        // The console batch run waits for its worker inside this application's loop.
        int qt_argc = 1;
        QCoreApplication app(qt_argc, argv);
        return qvr::run_command_line(argc, argv);
    }

    // Window mode is not part of this build yet: show how to use the command line.
    std::fputs(qvr::cli::format_usage(qvr::cli::help_width()).c_str(), stdout);
    std::fflush(stdout);
    return 1;
}
