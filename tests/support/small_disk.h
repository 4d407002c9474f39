#pragma once
// A small file system of its own for tests of a full disk: a tmpfs mounted on a fresh
// temporary folder (this needs the right to mount, as root here), unmounted again when
// the object goes away. Where mounting is not allowed, mounted() is false and
// why_not() says why; the test then skips with that text.
//
// However the test process ends (a time-out kill by ctest, a crash, an _Exit), the
// tmpfs goes as well, with its folder (support/mount_guard.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/mount_guard.h"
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
    TempDir dir_{"qvr-small-disk"};
    bool mounted_ = false;
    std::string why_not_;
    std::unique_ptr<MountGuard> guard_;
};

}  // namespace qvr::test
