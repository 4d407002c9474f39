// The console FFmpeg installation asks before downloading only when no CI variable is
// set and standard input is a terminal.
#include <gtest/gtest.h>

#include <map>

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
    EXPECT_TRUE(qvr::cli_environment().getenv && qvr::cli_environment().stdin_is_terminal);
}

}  // namespace
