#pragma once
// Children that a test starts must not outlive it, whatever the code under test does
// with them: handed to reap_at_test_end, a child still running when its test ends
// (passed or failed, an ASSERT included) is killed by a SIGKILL sent straight to its pid,
// or its whole process group, never through the process class under test, and reaped.
// With a time limit it is killed as soon as the limit is over, which also ends every read
// waiting on its pipes: a broken line gives a red test, not a hang.

#include <memory>
#include <optional>

#include "toolchain/process.h"

namespace qvr::test {

// Returns p. whole_group: p leads a process group of its own (setsid, say), whose
// members are killed with it.
std::shared_ptr<Process> reap_at_test_end(std::shared_ptr<Process> p, bool whole_group = false,
                                          std::optional<double> limit_s = std::nullopt);

// Kills and reaps every child handed over so far (what the end of each test does).
void reap_test_children();

// Whether pid names a live process: a zombie or a pid that is gone is not.
bool pid_alive(int pid);

}  // namespace qvr::test
