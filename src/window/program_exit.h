#pragma once
// How the window and the clean-up hooks end the program: the ordinary exit with a
// status, so that the exit hook runs. Replaceable as a whole (an embedding program or a
// test may end differently); the handler must not return.

#include <functional>
#include <stdexcept>

namespace qvr::program_exit {

using Handler = std::function<void(int status)>;

// Installs the handler; an empty one restores the default (flush the console streams,
// then std::exit(status)).
void set_handler(Handler handler);

// Ends the program with `status` through the installed handler. Should a handler
// return, ProgramEnded is thrown so that the caller never goes on.
[[noreturn]] void end_program(int status);

// Thrown by end_program when the installed handler returned.
class ProgramEnded : public std::runtime_error {
public:
    explicit ProgramEnded(int status) : std::runtime_error("program ended"), status(status) {}
    int status;
};

}  // namespace qvr::program_exit
