#pragma once
// A small file system of its own for tests of a full disk: a tmpfs mounted on a fresh
// temporary folder (this needs the right to mount, as root here), unmounted again when
// the object goes away. Where mounting is not allowed, mounted() is false and
// why_not() says why; the test then skips with that text.
//
// However the test process ends (a time-out kill by ctest, a crash, an _Exit), the
// tmpfs goes as well: a small guard process of its own, outside the test's process
// tree and session, waits on a pipe from the test process and, when that pipe closes
// without a word, detaches the mount and removes its folder.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qvr::test {

class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    // Bytes still free for a new file.
    std::uint64_t free_bytes() const;
    // Fills the disk with a file "filler" (made anew) until `bytes` are left free.
    void leave_free(std::uint64_t bytes);

private:
    void start_guard();

    TempDir dir_{"qvr-small-disk"};
    bool mounted_ = false;
    std::string why_not_;
    int guard_fd_ = -1;  // the write end of the guard's pipe
};

}  // namespace qvr::test
