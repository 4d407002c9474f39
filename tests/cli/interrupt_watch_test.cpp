// The console's interrupt watch where no thread can be made: an error that names the
// refusal, with no handler left installed (a run never goes on unwatched, nor aborts).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli_interrupt.h"
#include "platform/thread_start.h"
#include "support/task_limit.h"

namespace {

void (*handler_of(int sig))(int) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// The exit status is the number of failed checks, each told on standard error.
int refused_watch_is_an_error() {
    int failed = 0;
    auto check = [&failed](bool ok, const std::string& what) {
        if (ok) return;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++failed;
    };
    const auto before = handler_of(SIGINT);
    qvr::test::refuse_new_tasks();
    std::string error = "none";
    try {
        qvr::cli::InterruptWatch watch([](int) {});
    } catch (const qvr::ThreadStartError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = std::string("other error: ") + e.what();
    }
    check(error == "cannot start a thread: Resource temporarily unavailable", "the watch: " + error);
    check(handler_of(SIGINT) == before, "a handler of SIGINT was left installed");
    return failed;
}

TEST(InterruptWatchLimit, AWatchWithoutItsThreadIsAnErrorThatNamesTheRefusal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(refused_watch_is_an_error()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
