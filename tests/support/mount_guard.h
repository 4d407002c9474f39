#pragma once
// A guard for a mount that a test makes: however the test process ends (a time-out kill
// by ctest, a crash, an _Exit), the mount goes. A small process of its own, outside the
// test's process tree and session, waits on a pipe from the test process and, when that
// pipe closes without a word, detaches the mount and removes the files and folders it
// was given (in their order; folders must be empty by then).

#include <string>
#include <vector>

namespace qvr::test {

class MountGuard {
public:
    MountGuard(std::string mount_point, std::vector<std::string> remove_after);
    // Tells the guard that the test took the mount down itself.
    ~MountGuard();
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

private:
    int fd_ = -1;  // the write end of the guard's pipe
};

}  // namespace qvr::test
