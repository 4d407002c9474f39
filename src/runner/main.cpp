// The developer runner's entry: a console program of its own, with no Qt application
// object; it ends with the status of the run.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host.h"
#include "presets/tool_runner.h"
#include "provisioning/mode_detect.h"
#include "runner/runner.h"
#include "toolchain/process.h"

int main(int argc, char** argv) {
    qvr::ignore_sigpipe();
    qvr::init_host(argc > 0 ? argv[0] : "");
    qvr::ffmpegdl::register_with_toolchain();
    qvr::install_platform_tool_runner();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "qvr_runner";
    return qvr::runner::main(args, prog.empty() ? "qvr_runner" : prog);
}
