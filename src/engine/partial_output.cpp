#include "engine/partial_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/forced_exit.h"
#include "platform/pyformat.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/probe_streams.h"

namespace qvr {

namespace fs = std::filesystem;

namespace {

// The hidden name: "." + stem (or its hash) + kMarker + kTagSize letters or digits + extension.
constexpr const char* kMarker = ".partial-";
constexpr std::size_t kTagSize = 8;
constexpr std::string_view kTagLetters = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string random_tag() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::mt19937 gen(rd() ^ (static_cast<unsigned>(::getpid()) << 8) ^ counter.fetch_add(1));
    std::string tag;
    for (std::size_t i = 0; i < kTagSize; ++i) tag.push_back(kTagLetters[gen() % kTagLetters.size()]);
    return tag;
}

std::atomic<partialOutput::SyncFunction> g_sync{&::fsync};

int sync_fd(int fd) { return g_sync.load()(fd); }

// The longest file name the folder takes, in bytes, as pathconf tells it.
std::size_t byte_limit(const std::string& folder) {
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : static_cast<std::size_t>(NAME_MAX);
}

// The nearest folder at or above `folder` that exists.
std::string existing_folder(const std::string& folder) {
    std::error_code ec;
    fs::path at = fs::absolute(fs::path(folder.empty() ? "." : folder), ec);
    if (ec) return folder.empty() ? std::string(".") : folder;
    at = at.lexically_normal();
    while (!fs::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
    return at.string();
}

// 16 hex digits of the FNV-1a hash of a text.
std::string short_hash(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(h >> shift) & 0xf]);
    return out;
}

}  // namespace

PartialOutput::PartialOutput(std::string final_path) : final_path_(std::move(final_path)) {
    const fs::path final_p(final_path_);
    const fs::path folder = final_p.parent_path();
    std::string ext = final_p.extension().string();
    if (ext.empty()) ext = ".mp4";
    const std::string stem = final_p.stem().string();
    // The stem itself, unless the folder refuses the name that holds it: then its hash.
    // A folder that takes the hidden name with the stem takes the shorter final name.
    std::string hidden_stem = stem;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && (err == EEXIST || err == ENAMETOOLONG); ++attempt) {
        const std::string name = "." + hidden_stem + kMarker + random_tag() + ext;
        const std::string candidate = folder.empty() ? name : (folder / name).string();
        // Noted before it exists, so that a forced end never leaves it behind.
        const int noted = forced_exit::note_file(candidate);
        // 0666 less the umask: the finished file gets the permissions a new file would.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            temp_path_ = candidate;
            noted_ = noted;
            return;
        }
        err = errno;
        forced_exit::forget_file(noted);
        if (err == ENAMETOOLONG) {
            if (hidden_stem != stem) break;
            // A name the folder cannot take fails here, before anything is encoded.
            if (!partialOutput::name_fits(folder.string(), final_p.filename().string())) break;
            hidden_stem = short_hash(stem);
        }
    }
    throw std::runtime_error("Cannot create a temporary file beside " + final_path_ + ": " + std::strerror(err));
}

PartialOutput::~PartialOutput() { discard(); }

void PartialOutput::discard() {
    if (done_) return;
    done_ = true;
    ::unlink(temp_path_.c_str());
    forced_exit::forget_file(std::exchange(noted_, -1));
}

namespace {

bool has_mp4_name(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mp4" || ext == ".m4v" || ext == ".mov";
}

// Reads exactly n bytes at off; false at the end of the file or on an error.
bool read_at(int fd, unsigned char* buf, std::size_t n, std::uint64_t off) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::uint64_t big_endian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::string box_name(const unsigned char* p) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = p[i];
        name.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return name;
}

// The folder of a path, "." for a bare name.
std::string folder_of(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

bool PartialOutput::commit(std::string* why, std::string* folder_unflushed, const ContentCheck& content) {
    if (done_) {
        if (why) *why = "already finished";
        return false;
    }
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        discard();
        return false;
    };
    const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("the encode left no output file");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("the encode left no output file");
    }
    if (st.st_size == 0) {
        ::close(fd);
        return fail("the encode wrote nothing");
    }
    if (has_mp4_name(final_path_)) {
        if (auto problem = partialOutput::mp4_problem_fd(fd)) {
            ::close(fd);
            return fail("the encode left an incomplete MP4 (" + *problem + ")");
        }
    }
    if (content) {
        if (auto problem = content(temp_path_)) {
            ::close(fd);
            return fail("the encode left no video (" + *problem + ")");
        }
    }
    // The data is on the disk before the name points at it.
    if (sync_fd(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail("cannot flush " + temp_path_ + ": " + std::strerror(e));
    }
    ::close(fd);
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
        const int e = errno;
        return fail(std::string("cannot rename ") + temp_path_ + " to " + final_path_ + ": " + std::strerror(e));
    }
    done_ = true;
    forced_exit::forget_file(std::exchange(noted_, -1));
    // And the new name is on the disk too.
    const std::string folder = folder_of(final_path_);
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int e = dfd < 0 ? errno : 0;
    if (dfd >= 0) {
        if (sync_fd(dfd) != 0) e = errno;
        ::close(dfd);
    }
    // Folders that cannot be flushed (EINVAL) are left to the file system. The file is
    // whole and has its name already: written, with the cause for the caller to tell.
    if (e != 0 && e != EINVAL && folder_unflushed) *folder_unflushed = std::strerror(e);
    return true;
}

// ---- reports of a failed write ------------------------------------------------------

namespace {
thread_local std::shared_ptr<WriteErrorWatch::State> t_watch;
}  // namespace

void WriteErrorWatch::State::take(const std::string& line) {
    std::lock_guard<std::mutex> lk(mutex);
    if (!first) first = line;
}

WriteErrorWatch::WriteErrorWatch() : state_(std::make_shared<State>()), outer_(t_watch) { t_watch = state_; }

WriteErrorWatch::~WriteErrorWatch() { t_watch = outer_; }

std::optional<std::string> WriteErrorWatch::error() const {
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->first;
}

std::shared_ptr<WriteErrorWatch::State> WriteErrorWatch::current() { return t_watch; }

namespace partialOutput {

bool name_fits(const std::string& folder, const std::string& name) {
    const std::string dir = folder.empty() ? std::string(".") : folder;
    std::error_code ec;
    // Nothing is made in a folder other than the one asked about.
    if (!fs::is_directory(dir, ec)) return name.size() <= byte_limit(existing_folder(dir));
    const std::string path = (fs::path(dir) / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // Made by this call alone (O_EXCL): nobody else's file.
        ::close(fd);
        ::unlink(path.c_str());
        return true;
    }
    const int e = errno;
    if (e == EEXIST) return true;
    if (e == ENAMETOOLONG) return false;
    return name.size() <= byte_limit(dir);
}

bool is_partial_name(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return false;
    // The tag follows the last marker; the stem before it may hold anything.
    const std::size_t at = name.rfind(kMarker);
    if (at == std::string::npos || at < 1) return false;
    const std::size_t tag = at + std::strlen(kMarker);
    if (name.size() < tag + kTagSize) return false;
    for (std::size_t i = tag; i < tag + kTagSize; ++i)
        if (kTagLetters.find(name[i]) == std::string_view::npos) return false;
    const std::string rest = name.substr(tag + kTagSize);
    return rest.empty() || (rest[0] == '.' && rest.find('.', 1) == std::string::npos);
}

bool is_write_error_line(const std::string& line) {
    static const char* const kMarks[] = {
        "Error writing trailer",   "Error closing file",     "av_interleaved_write_frame()",
        "Error muxing a packet",   "Error submitting a packet to the muxer",
        "No space left on device", "Disk quota exceeded",    "File too large",
    };
    for (const char* mark : kMarks)
        if (line.find(mark) != std::string::npos) return true;
    return false;
}

std::optional<std::string> mp4_problem_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("cannot read it: ") + std::strerror(errno);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t off = 0;
    bool moov = false;
    while (off < size) {
        unsigned char head[16];
        if (size - off < 8 || !read_at(fd, head, 8, off))
            return "a box header is cut at byte " + std::to_string(off);
        std::uint64_t box = big_endian(head, 4);
        const std::string type = box_name(head + 4);
        if (box == 1) {
            if (size - off < 16 || !read_at(fd, head + 8, 8, off + 8))
                return "the size of the box '" + type + "' is cut at byte " + std::to_string(off);
            box = big_endian(head + 8, 8);
            if (box < 16) return "the box '" + type + "' at byte " + std::to_string(off) + " has a bad size";
        } else if (box == 0) {
            box = size - off;  // to the end of the file
        } else if (box < 8) {
            return "the box '" + type + "' at byte " + std::to_string(off) + " has a bad size";
        }
        if (box > size - off)
            return "the box '" + type + "' at byte " + std::to_string(off) + " runs past the end of the file";
        if (type == "moov") moov = true;
        off += box;
    }
    if (!moov) return std::string("no 'moov' box");
    return std::nullopt;
}

std::optional<std::string> video_problem(const std::string& path) {
    nlohmann::ordered_json probe;
    try {
        probe = ffmpegUtils::_patched_probe(path);
    } catch (const FfmpegRunError& e) {
        const std::string reason = ffmpegUtils::_last_error_line(e.stderr_bytes);
        return "ffprobe cannot read it" + (reason.empty() ? std::string() : ": " + reason);
    } catch (const std::exception& e) {
        return std::string("ffprobe cannot read it: ") + e.what();
    }
    const auto streams = probe.is_object() ? probe.find("streams") : probe.end();
    const nlohmann::ordered_json* video =
        probe.is_object() && streams != probe.end() ? ffmpegUtils::_first_picture_stream(*streams) : nullptr;
    if (!video) return std::string("it has no video stream");
    const auto frames = video->find("nb_frames");
    long long count = -1;
    if (frames != video->end() && frames->is_string() && pyformat::parse_int_text(frames->get<std::string>(), count) &&
        count == 0)
        return std::string("its video stream has no frame");
    return std::nullopt;
}

SyncFunction set_sync_function(SyncFunction sync) { return g_sync.exchange(sync ? sync : &::fsync); }

std::optional<std::string> mp4_problem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
    auto problem = mp4_problem_fd(fd);
    ::close(fd);
    return problem;
}

}  // namespace partialOutput

}  // namespace qvr
