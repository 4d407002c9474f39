#include "support/task_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace qvr::test {

void refuse_new_tasks() {
    if (::geteuid() == 0) {
        const uid_t user = static_cast<uid_t>(61000 + ::getpid() % 3000);
        if (::setgid(user) != 0 || ::setuid(user) != 0) std::_Exit(3);
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
}

}  // namespace qvr::test
