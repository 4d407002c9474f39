#pragma once
// SIGINT, SIGTERM and SIGHUP during a console batch run: the first one calls `on_signal`
// on a thread of its own (never inside the signal handler), so that the batch can stop
// its encode and end in order; a second one ends the program the ordinary way for that
// signal. The previous handlers are back in force when the watch ends.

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
