/*
 * Builds a mounted exFAT card in stages: image file, file system, loop device, mount. The
 * constructor returns at the first stage that reports a failure and leaves the reason in why_not_,
 * so mounted_ is true only when the whole chain worked. The destructor unmounts, then waits for
 * the loop device to let go of the image, because dir_ is destroyed only after the destructor's
 * body has run.
 */
#include "support/exfat_image.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "toolchain/process.h"

namespace qvr::test {

namespace fs = std::filesystem;

namespace {

// Runs a tool; "" when it succeeded, else what it said.
std::string run_tool(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    // Error output joins standard output, so r.out in the message below carries what the tool
    // complained about.
    o.stderr_to_stdout = true;
    try {
        const RunResult r = run_capture(o, 60.0);
        if (r.returncode == 0) return "";
        return argv.front() + " ended with status " + std::to_string(r.returncode) + ": " + r.out;
    } catch (const std::exception& e) {
        return argv.front() + " could not run: " + e.what();
    }
}

// Attaches the image to a free loop device that detaches itself when its last user
// closes it. Returns the open device (-1 with *why set).
int attach_loop(const fs::path& image, std::string* device, std::string* why) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        *why = std::string("no loop devices here: /dev/loop-control: ") + std::strerror(errno);
        return -1;
    }
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Finding a free device and claiming it are two steps, and another process may get in between,
    // hence the repeated attempts. If the image did not open, the loop is skipped and errno still
    // tells why.
    for (int attempt = 0; attempt < 10 && backing >= 0; ++attempt) {
        const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        const std::string path = "/dev/loop" + std::to_string(n);
        const int loop = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) continue;
        if (::ioctl(loop, LOOP_SET_FD, backing) != 0) {
            ::close(loop);  // taken by someone else meanwhile
            continue;
        }
        loop_info64 info{};
        // Because the device detaches at its last close, the caller must keep the returned
        // descriptor open until the mount has opened the device itself.
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char*>(info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        ::ioctl(loop, LOOP_SET_STATUS64, &info);
        ::close(backing);
        ::close(control);
        *device = path;
        return loop;
    }
    *why = std::string("cannot attach a loop device here: ") + std::strerror(errno);
    if (backing >= 0) ::close(backing);
    ::close(control);
    return -1;
}

}  // namespace

ExfatImage::ExfatImage(std::uint64_t bytes) : image_(dir_ / "card.img"), mount_(dir_ / "card") {
    fs::create_directories(mount_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "FUSE is not available here: /dev/fuse cannot be opened";
        return;
    }
    {
        const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // ftruncate sets the size without writing data, so the default card of 64 << 20 = 67108864
        // bytes takes up little disk space at first.
        const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
        if (fd >= 0) ::close(fd);
        if (!sized) {
            why_not_ = "cannot make the card's image file";
            return;
        }
    }
    if (std::string said = run_tool({"mkfs.exfat", image_.string()}); !said.empty()) {
        why_not_ = "cannot make an exFAT file system here: " + said;
        return;
    }
    const int loop = attach_loop(image_, &device_, &why_not_);
    if (loop < 0) return;
    // Made before the mount, so that there is no moment when the mount exists without its guard.
    guard_ = std::make_unique<MountGuard>(mount_.string(), std::vector<std::string>{
                                                               image_.string(), mount_.string(), dir_.str()});
    const std::string said = run_tool({"mount.exfat-fuse", device_, mount_.string()});
    // From here the file system holds the device; with its end the device goes.
    ::close(loop);
    if (!said.empty()) {
        why_not_ = "cannot mount the exFAT image here: " + said;
        return;
    }
    mounted_ = true;
}

ExfatImage::~ExfatImage() {
    if (mounted_ && ::umount2(mount_.c_str(), 0) != 0) ::umount2(mount_.c_str(), MNT_DETACH);
    // The loop device detaches itself once exfat-fuse has closed it.
    if (!device_.empty()) {
        // For /dev/loop7 this is /sys/block/loop7/loop/backing_file, which exists while an image
        // is attached. The wait gives up after 100 rounds of 50 ms, about 5 s.
        const std::string backing = "/sys/block/" + device_.substr(std::strlen("/dev/")) + "/loop/backing_file";
        for (int i = 0; i < 100 && ::access(backing.c_str(), F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    guard_.reset();
}

}  // namespace qvr::test
