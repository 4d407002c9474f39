/*
 * Registers a callback that runs a helper command through run_capture, with an empty standard
 * input and both output streams captured, and copies its return code and two texts into the
 * platform layer's result type.
 */
#include "presets/tool_runner.h"

#include "platform/utils.h"
#include "toolchain/process.h"

namespace qvr {

void install_platform_tool_runner() {
    utils::set_tool_runner([](const std::vector<std::string>& argv, double timeout_s) {
        ProcessOptions opts;
        opts.argv = argv;
        opts.stdin_mode = Stdio::Null;
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_mode = Stdio::Pipe;
        opts.creationflags = utils::get_creationflags();
        const RunResult r = run_capture(opts, timeout_s);
        utils::ToolRunResult out;
        out.returncode = r.returncode;
        out.out = r.out;
        out.err = r.err;
        return out;
    });
}

}  // namespace qvr
