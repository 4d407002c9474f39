#pragma once
// Runs one case of the running test program again as a child process, for behaviour
// that needs another environment (no display, a process that ends with state kept).

#include <map>
#include <optional>
#include <string>

namespace qvr::test {

struct OwnCaseRun {
    int returncode = -1;  // the exit status; negative: ended by that signal
    // Standard output and standard error, as they came, except that gtest's skip
    // marker reads "[  child skipped ]".
    std::string out;
};

// Runs "<this program> --gtest_filter=<case_name>" with `env_changes` applied to this
// process's environment (a value of nullopt removes the variable) and waits for it.
OwnCaseRun run_own_case(const std::string& case_name,
                        const std::map<std::string, std::optional<std::string>>& env_changes);

}  // namespace qvr::test
