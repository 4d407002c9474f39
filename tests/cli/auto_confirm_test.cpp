// The console FFmpeg installation asks before downloading only when no CI variable is
// set and standard input is a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "cli/qvr_encoder_cli.h"

namespace {

qvr::CliEnvironment env_of(std::map<std::string, std::string> vars, bool tty) {
    qvr::CliEnvironment env;
    env.getenv = [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.stdin_is_terminal = [tty] { return tty; };
    return env;
}

TEST(CliAutoConfirm, CiVariablesAndTerminal) {
    struct Case {
        std::map<std::string, std::string> vars;
        bool tty;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{}, true, false},                                  // a person at a terminal is asked
        {{}, false, true},                                  // piped or redirected input
        {{{"CI", "false"}}, true, true},                    // any non-empty value counts
        {{{"CI", "0"}}, true, true},
        {{{"CI", ""}}, true, false},                        // empty counts as unset
        {{{"CI", ""}, {"GITHUB_ACTIONS", "true"}}, true, true},
        {{{"JENKINS_HOME", "/var/jenkins"}}, true, true},
        {{{"GITLAB_CI", "yes"}}, true, true},
        {{{"CIRCLECI", "1"}}, true, true},
        {{{"TRAVIS", "true"}}, true, false},                // not one of the five
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [k, v] : c.vars) label += k + "=" + v + " ";
        EXPECT_EQ(qvr::cli::auto_confirm(env_of(c.vars, c.tty)), c.expected) << label << " tty=" << c.tty;
    }
}

TEST(CliAutoConfirm, InjectedEnvironmentIsTheOneInForce) {
    qvr::set_cli_environment(env_of({{"CIRCLECI", "x"}}, true));
    EXPECT_TRUE(qvr::cli::auto_confirm(qvr::cli_environment()));
    qvr::set_cli_environment(env_of({}, true));
    EXPECT_FALSE(qvr::cli::auto_confirm(qvr::cli_environment()));
    qvr::set_cli_environment({});
}

// Without an injected environment the program's own variables and standard input decide.
TEST(CliAutoConfirm, DefaultEnvironmentReadsTheProcessAndItsStandardInput) {
    qvr::set_cli_environment({});
    const qvr::CliEnvironment env = qvr::cli_environment();
    ::setenv("QVR_AUTO_CONFIRM_PROBE", "from the process", 1);
    EXPECT_EQ(env.getenv("QVR_AUTO_CONFIRM_PROBE"), std::optional<std::string>("from the process"));
    ::unsetenv("QVR_AUTO_CONFIRM_PROBE");
    EXPECT_EQ(env.getenv("QVR_AUTO_CONFIRM_PROBE"), std::nullopt);
    EXPECT_EQ(env.stdin_is_terminal(), ::isatty(STDIN_FILENO) == 1);

    // Standard input from /dev/null is no terminal.
    const int saved = ::dup(STDIN_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    ::dup2(null_fd, STDIN_FILENO);
    const bool tty_then = env.stdin_is_terminal();
    // A CI variable of the real environment is seen as well.
    const char* old_ci = std::getenv("CI");
    const std::optional<std::string> kept_ci = old_ci ? std::optional<std::string>(old_ci) : std::nullopt;
    ::setenv("CI", "1", 1);
    const bool ci_confirms = qvr::cli::auto_confirm(qvr::cli_environment());
    if (kept_ci) ::setenv("CI", kept_ci->c_str(), 1);
    else ::unsetenv("CI");
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(null_fd);
    EXPECT_FALSE(tty_then);
    EXPECT_TRUE(ci_confirms);
}

}  // namespace
