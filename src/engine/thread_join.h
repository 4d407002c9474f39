#pragma once
// Named reader threads for ffmpeg children and their bounded joining.
//
// NamedThread is an ordinary (not detached) thread with a name and a body. Its
// wait can time out and leaves the object usable: it may be waited for again, or
// from two threads at the same time. A NamedThread destroyed while its body still
// runs lets the body finish on its own (the body owns what it uses).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvr {

class NamedThread {
public:
    NamedThread(std::string name, std::function<void()> body);
    ~NamedThread();
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    // Makes and starts a thread in one go.
    static std::shared_ptr<NamedThread> start_new(std::string name, std::function<void()> body);

    // Once; a second call does nothing. Throws ThreadStartError (platform/thread_start.h)
    // when no thread can be made; the body is then never run.
    void start();
    const std::string& name() const { return name_; }
    bool started() const;
    // True while the body runs (false before start and after the body returned).
    bool is_alive() const;
    // Waits until the body has returned or timeout_s passed (unset: no limit).
    // Returns true when the body has returned.
    bool join(std::optional<double> timeout_s = std::nullopt);

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool started = false;
        bool finished = false;
    };
    std::string name_;
    std::function<void()> body_;
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::mutex join_mutex_;  // guards thread_.join()
};

using NamedThreadPtr = std::shared_ptr<NamedThread>;

namespace ffmpegUtils {

// Joins each live thread in list order with at most `timeout` seconds; a thread
// still running afterwards is logged ("Warning: Thread <name> did not finish within
// 5.0s timeout") and left running. Null entries and ended threads are skipped.
// Never throws.
void _safe_join_threads(const std::vector<NamedThreadPtr>& threads, double timeout = 5.0);

}  // namespace ffmpegUtils
}  // namespace qvr
