#pragma once
// A process that may start no more threads and no more processes (RLIMIT_NPROC of 0),
// for tests that run in a child process of their own (a death test, say). Root is not
// held to that limit: it becomes a user of the test process alone first, so files the
// test gives its code must be open to others.

namespace qvr::test {

// From here on this process may make no thread and no process. Ends the process with
// status 3 (no other user) or 4 (no limit) when that cannot be had.
void refuse_new_tasks();

// As root, becomes a user of this process alone (status 3 when that cannot be had), so
// that a task limit set later holds for it; otherwise does nothing.
void become_own_user();

// From here on this process may make no thread and no process (status 4 when that
// cannot be set); for a process that called become_own_user() first.
void refuse_new_tasks_now();

}  // namespace qvr::test
