/*
 * Leaves root for a uid derived from the pid, then sets the task limit to zero.
 */
#include "support/task_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace qvr::test {

void become_own_user() {
    if (::geteuid() != 0) return;
    const uid_t user = static_cast<uid_t>(61000 + ::getpid() % 3000);
    // The group goes first, because after setuid the process has no right to change it.
    if (::setgid(user) != 0 || ::setuid(user) != 0) std::_Exit(3);
}

void refuse_new_tasks_now() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
}

void refuse_new_tasks() {
    become_own_user();
    refuse_new_tasks_now();
}

}  // namespace qvr::test
