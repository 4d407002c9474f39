/*
 * Holds one process-wide set of environment hooks behind a mutex and tells from them whether the
 * run is unattended.
 */
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "cli/qvr_encoder_cli.h"

namespace qvr {

namespace {
std::mutex g_env_mutex;
CliEnvironment g_env;
}  // namespace

CliEnvironment cli_environment() {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    CliEnvironment env = g_env;
    // Gaps are filled in the copy only, so g_env keeps its empty hooks.
    if (!env.getenv) {
        env.getenv = [](const std::string& name) -> std::optional<std::string> {
            const char* v = std::getenv(name.c_str());
            if (!v) return std::nullopt;
            return std::string(v);
        };
    }
    if (!env.stdin_is_terminal) env.stdin_is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
    return env;
}

void set_cli_environment(CliEnvironment env) {
    std::lock_guard<std::mutex> lock(g_env_mutex);
    g_env = std::move(env);
}

bool cli::auto_confirm(const CliEnvironment& env) {
    for (const char* name : {"CI", "GITHUB_ACTIONS", "JENKINS_HOME", "GITLAB_CI", "CIRCLECI"}) {
        auto v = env.getenv(name);
        // A variable that is set but empty does not count: with CI= and a terminal on stdin the
        // result is false.
        if (v && !v->empty()) return true;
    }
    return !env.stdin_is_terminal();
}

}  // namespace qvr
