/*
 * Runs a function on a named thread and lets others wait for its end with a time limit, which
 * std::thread itself cannot do. The new thread sets a finished flag in a shared state block and
 * wakes the waiters; join() waits on that flag first and only then reaps the OS thread. One mutex
 * guards the flags, another the reaping. The list helper logs stragglers and exceptions instead of
 * passing them on.
 */
#include "engine/thread_join.h"

#include "engine/engine_log.h"
#include "platform/pyformat.h"
#include "platform/thread_start.h"

#include <pthread.h>

#include <chrono>
#include <exception>

namespace qvr {

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), body_(std::move(body)), state_(std::make_shared<State>()) {}

NamedThread::~NamedThread() {
    std::lock_guard<std::mutex> lk(join_mutex_);
    if (!thread_.joinable()) return;
    bool done;
    {
        std::lock_guard<std::mutex> sl(state_->m);
        done = state_->finished;
    }
    // The flag is set just before the thread ends, so this join is brief; a joinable std::thread
    // left as it is would terminate the process.
    if (done) {
        thread_.join();
    } else {
        // The body holds its own state; let it finish on its own.
        thread_.detach();
    }
}

std::shared_ptr<NamedThread> NamedThread::start_new(std::string name, std::function<void()> body) {
    auto t = std::make_shared<NamedThread>(std::move(name), std::move(body));
    t->start();
    return t;
}

void NamedThread::start() {
    {
        std::lock_guard<std::mutex> sl(state_->m);
        if (state_->started) return;
        state_->started = true;
    }
    // The thread gets its own reference to the state and never touches this object, which may be
    // destroyed first.
    auto state = state_;
    auto run = [state, body = std::move(body_), name = name_]() {
        // Linux keeps at most 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
            if (body) body();
        } catch (...) {
            // A reader's failure ends the reader only.
        }
        {
            std::lock_guard<std::mutex> sl(state->m);
            state->finished = true;
        }
        state->cv.notify_all();
    };
    try {
        thread_ = start_thread(std::move(run));
    } catch (const ThreadStartError&) {
        // Never started: nothing to wait for.
        std::lock_guard<std::mutex> sl(state_->m);
        // Left true, an unlimited join() would wait forever for a finished flag that nobody sets.
        state_->started = false;
        throw;
    }
}

bool NamedThread::started() const {
    std::lock_guard<std::mutex> sl(state_->m);
    return state_->started;
}

bool NamedThread::is_alive() const {
    std::lock_guard<std::mutex> sl(state_->m);
    return state_->started && !state_->finished;
}

bool NamedThread::join(std::optional<double> timeout_s) {
    {
        std::unique_lock<std::mutex> sl(state_->m);
        if (!state_->started) return true;
        if (timeout_s) {
            // A negative timeout becomes 0, which only polls the flag.
            auto dur = std::chrono::duration<double>(*timeout_s < 0 ? 0.0 : *timeout_s);
            state_->cv.wait_for(sl, std::chrono::duration_cast<std::chrono::steady_clock::duration>(dur),
                                [&] { return state_->finished; });
        } else {
            state_->cv.wait(sl, [&] { return state_->finished; });
        }
        if (!state_->finished) return false;
    }
    // The body has returned; reap the OS thread (once, whoever gets here first).
    std::lock_guard<std::mutex> lk(join_mutex_);
    // Of two waiters, the second finds the thread no longer joinable; a thread joining itself
    // would raise an error.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    return true;
}

namespace ffmpegUtils {

// The timeout applies per thread: three stuck threads at 5.0 hold the caller for about 15 seconds.
void _safe_join_threads(const std::vector<NamedThreadPtr>& threads, double timeout) {
    for (const auto& t : threads) {
        if (!t) continue;
        try {
            if (!t->is_alive()) continue;
            t->join(timeout);
            if (t->is_alive()) {
                engine_log("Warning: Thread " + t->name() + " did not finish within " +
                           pyformat::float_repr(timeout) + "s timeout");
            }
        } catch (const std::exception& e) {
            engine_log("Error joining thread " + t->name() + ": " + e.what());
        } catch (...) {
            engine_log("Error joining thread " + t->name() + ": unknown error");
        }
    }
}

}  // namespace ffmpegUtils
}  // namespace qvr
