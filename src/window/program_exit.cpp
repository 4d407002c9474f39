#include "window/program_exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace qvr::program_exit {

namespace {

std::mutex& handler_mutex() {
    static std::mutex m;
    return m;
}
Handler& installed() {
    static Handler h;
    return h;
}

}  // namespace

void set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(handler_mutex());
    installed() = std::move(handler);
}

void end_program(int status) {
    Handler h;
    {
        std::lock_guard<std::mutex> lock(handler_mutex());
        h = installed();
    }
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
