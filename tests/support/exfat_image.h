#pragma once
// A real exFAT memory card for tests: a small image file in a fresh temporary folder,
// made with mkfs.exfat, attached to a loop device and mounted with mount.exfat-fuse, as
// a card in a reader is. The destructor unmounts it; the loop device detaches itself
// once the file system lets go of it. However the test process ends, the mount goes
// (support/mount_guard.h). This needs root (loop devices) and /dev/fuse; where either
// is missing, mounted() is false and why_not() says why; the test then skips.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/mount_guard.h"
#include "support/temp_dir.h"

namespace qvr::test {

class ExfatImage {
public:
    explicit ExfatImage(std::uint64_t bytes = 64ull << 20);
    ~ExfatImage();
    ExfatImage(const ExfatImage&) = delete;
    ExfatImage& operator=(const ExfatImage&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    // The card's top folder, and the loop device that holds the image.
    const std::filesystem::path& path() const { return mount_; }
    const std::string& device() const { return device_; }
    std::filesystem::path operator/(const std::string& name) const { return mount_ / name; }

private:
    TempDir dir_{"qvr-exfat"};
    std::filesystem::path image_;
    std::filesystem::path mount_;
    std::string device_;
    bool mounted_ = false;
    std::string why_not_;
    std::unique_ptr<MountGuard> guard_;
};

}  // namespace qvr::test
