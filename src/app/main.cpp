#include <csignal>
#include <cstdio>

#include "platform/host.h"
#include "platform/version.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    qvr::init_host(argc > 0 ? argv[0] : "");
    std::printf("QVREncoder %s\n", qvr::_version::version);
    return 0;
}
