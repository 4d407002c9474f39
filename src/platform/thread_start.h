#pragma once
// Starting a thread where the process may be refused one (a limit on its processes and
// threads, as container pid limits and systemd's TasksMax set): the refusal is an error
// with a text that names it, never an abort.

#include <system_error>
#include <thread>
#include <utility>

namespace qvr {

// A thread that could not be made: "cannot start a thread: Resource temporarily unavailable".
class ThreadStartError : public std::system_error {
public:
    explicit ThreadStartError(std::error_code code) : std::system_error(code, "cannot start a thread") {}
};

// std::thread(body), with a refusal thrown as ThreadStartError.
template <class Body>
std::thread start_thread(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& e) {
        throw ThreadStartError(e.code());
    }
}

}  // namespace qvr
