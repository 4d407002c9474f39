#include "engine/partial_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace qvr {

namespace fs = std::filesystem;

namespace {

std::string random_tag() {
    static std::atomic<unsigned> counter{0};
    static const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::mt19937 gen(rd() ^ (static_cast<unsigned>(::getpid()) << 8) ^ counter.fetch_add(1));
    std::string tag;
    for (int i = 0; i < 8; ++i) tag.push_back(digits[gen() % 36]);
    return tag;
}

}  // namespace

PartialOutput::PartialOutput(std::string final_path) : final_path_(std::move(final_path)) {
    const fs::path final_p(final_path_);
    const fs::path folder = final_p.parent_path();
    std::string ext = final_p.extension().string();
    if (ext.empty()) ext = ".mp4";
    const std::string stem = final_p.stem().string();
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        const std::string name = "." + stem + ".partial-" + random_tag() + ext;
        const std::string candidate = folder.empty() ? name : (folder / name).string();
        // 0666 less the umask: the finished file gets the permissions a new file would.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            temp_path_ = candidate;
            return;
        }
        err = errno;
    }
    throw std::runtime_error("Cannot create a temporary file beside " + final_path_ + ": " + std::strerror(err));
}

PartialOutput::~PartialOutput() { discard(); }

void PartialOutput::discard() {
    if (done_) return;
    done_ = true;
    ::unlink(temp_path_.c_str());
}

bool PartialOutput::commit(std::string* why) {
    if (done_) {
        if (why) *why = "already finished";
        return false;
    }
    struct stat st {};
    if (::stat(temp_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (why) *why = "the encode left no output file";
        discard();
        return false;
    }
    if (st.st_size == 0) {
        if (why) *why = "the encode wrote nothing";
        discard();
        return false;
    }
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
        const int e = errno;
        if (why) *why = std::string("cannot rename ") + temp_path_ + " to " + final_path_ + ": " + std::strerror(e);
        discard();
        return false;
    }
    done_ = true;
    return true;
}

}  // namespace qvr
