#include "support/own_case.h"

#include "toolchain/process.h"

#include <unistd.h>

#include <stdexcept>

namespace qvr::test {

OwnCaseRun run_own_case(const std::string& case_name,
                        const std::map<std::string, std::optional<std::string>>& env_changes) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    ProcessOptions o;
    o.argv = {std::string(buf, static_cast<size_t>(n)), "--gtest_filter=" + case_name};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_to_stdout = true;
    o.env_changes = env_changes;
    RunResult r = run_capture(o, 120.0);
    std::string out = r.out + r.err;
    // ctest counts a test whose output shows gtest's skip marker as skipped, even when it
    // failed: the child's own marker, printed with a failure of the caller, must not
    // hide that failure.
    const std::string marker = "[  SKIPPED ]", renamed = "[  child skipped ]";
    for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + renamed.size()))
        out.replace(at, marker.size(), renamed);
    return {r.returncode, out};
}

}  // namespace qvr::test
