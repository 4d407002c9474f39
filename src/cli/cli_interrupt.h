#pragma once
// SIGINT, SIGTERM and SIGHUP during a console batch run: the first one calls `on_signal`
// on a thread of its own (never inside the signal handler), so that the batch can stop
// its encode and end in order. Should the program not have ended 10 s after that first
// signal, whatever it is stuck in, it ends with status 1, the status of a stopped run
// (forced_exit::arm). A second signal ends it at once, as that signal's default action
// does. Either way its children are killed and its partial files removed first. The
// previous handlers are back in force when the watch ends; the 10 s stay in force.

#include <functional>
#include <thread>

namespace qvr::cli {

class InterruptWatch {
public:
    // on_signal receives the signal number. Throws ThreadStartError (nothing installed)
    // when the watch's thread cannot be made.
    explicit InterruptWatch(std::function<void(int)> on_signal);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
    std::function<void(int)> on_signal_;
    int pipe_[2] = {-1, -1};
    std::thread watcher_;
};

}  // namespace qvr::cli
