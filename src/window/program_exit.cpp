/*
 * Ends the process through one shared, replaceable handler, falling back to std::exit when none is
 * set.
 */
#include "window/program_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/replaceable.h"

namespace qvr::program_exit {

namespace {

Replaceable<Handler>& installed() {
    static Replaceable<Handler> h;
    return h;
}

}  // namespace

void set_handler(Handler handler) {
    installed().set(std::move(handler));
}

void end_program(int status) {
    // The handler is called through this local copy, so replacing the installed one meanwhile
    // leaves the running call intact.
    const Handler h = installed().get();
    if (h) {
        h(status);
        throw ProgramEnded(status);
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace qvr::program_exit
