/*
 * Keeps a shared list of child processes, each with an optional watchdog thread, and empties it
 * when a googletest test ends. reap_at_test_end adds an entry; the end-of-test listener calls
 * reap_test_children, which takes the whole list, wakes and joins the watchdogs, then kills and
 * reaps what still runs. One mutex guards both the list and the ending flag that tells the
 * watchdogs to leave.
 */
#include "support/child_reaper.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvr::test {

namespace {

struct Kept {
    std::shared_ptr<Process> process;
    bool whole_group = false;
    std::thread watchdog;
};

std::mutex& kept_mutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& test_ended() {
    static std::condition_variable cv;
    return cv;
}
std::vector<Kept>& kept() {
    static std::vector<Kept> k;
    return k;
}
bool& ending() {
    static bool e = false;
    return e;
}

// SIGKILL to a child not yet reaped (its pid, and its group, are still its own).
void kill_now(Process& child, bool whole_group) {
    if (child.poll()) return;
    ::kill(whole_group ? -child.pid() : child.pid(), SIGKILL);
}

class EndOfTestReaper : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { reap_test_children(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndOfTestReaper);
    return true;
}();

}  // namespace

std::shared_ptr<Process> reap_at_test_end(std::shared_ptr<Process> p, bool whole_group,
                                          std::optional<double> limit_s) {
    (void)registered;
    if (!p) return p;
    std::lock_guard<std::mutex> lock(kept_mutex());
    Kept k;
    k.process = p;
    k.whole_group = whole_group;
    if (limit_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(*limit_s);
        k.watchdog = std::thread([p, whole_group, deadline, limit = *limit_s] {
            std::unique_lock<std::mutex> wait(kept_mutex());
            // The flag is checked under the mutex before waiting, so a test end that comes before
            // this thread gets here is not missed. A false result means the deadline passed first.
            if (test_ended().wait_until(wait, deadline, [] { return ending(); })) return;
            wait.unlock();
            ADD_FAILURE() << "child " << p->pid() << " still running after its limit of " << limit
                          << " s: killed";
            kill_now(*p, whole_group);
        });
    }
    kept().push_back(std::move(k));
    return p;
}

void reap_test_children() {
    std::vector<Kept> now;
    {
        std::lock_guard<std::mutex> lock(kept_mutex());
        now.swap(kept());
        ending() = true;
    }
    test_ended().notify_all();
    // Joined without the mutex, because a woken watchdog must take it again to leave its wait.
    // ending stays true until the last one is gone.
    for (Kept& k : now)
        if (k.watchdog.joinable()) k.watchdog.join();
    {
        std::lock_guard<std::mutex> lock(kept_mutex());
        ending() = false;
    }
    for (Kept& k : now) {
        kill_now(*k.process, k.whole_group);
        try {
            k.process->wait(10.0);
        } catch (...) {
        }
    }
}

bool pid_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The command name may itself hold spaces or ')', so only the last ')' ends it. The state
    // letter is two characters on: in "7 (a b) S 1" the ')' is at 6 and the S at 8.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

}  // namespace qvr::test
