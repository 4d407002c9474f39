#pragma once
// A process-wide function that an embedding program or a test may replace. Setting and
// reading are safe from any thread; callers run their own copy, outside the lock, so a
// replacement may itself replace the function. An empty function means "the default".

#include <mutex>
#include <utility>

namespace qvr {

template <class Fn>
class Replaceable {
public:
    void set(Fn fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = std::move(fn);
    }
    Fn get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn_;
    }

private:
    mutable std::mutex mutex_;
    Fn fn_;
};

}  // namespace qvr
