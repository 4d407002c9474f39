#include "engine/partial_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
#include <vector>

#include "platform/forced_exit.h"
#include "platform/name_fold.h"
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

// Whether a create's error is the folder's refusal of the name itself: its length, or
// (FAT and exFAT, in an existing folder) its characters.
bool refuses_name(int err) { return err == ENAMETOOLONG || err == EINVAL || err == ENOENT || err == EILSEQ; }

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

// The folder of a path, "." for a bare name.
std::string folder_of(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

int flock_now(int fd) {
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Whether the open file `fd` is still the entry `path` (not removed or replaced).
bool still_named(int fd, const std::string& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Holds the temporary file just made at `path` under its flock. False when another run
// took it for a leftover and removed it in the moment before (it is made anew then).
// A folder without locks (flock fails for another cause) leaves it unheld: other runs
// cannot take such a file for a leftover either.
bool hold_new_file(int fd, const std::string& path) {
    if (flock_now(fd) != 0 && errno == EWOULDBLOCK) return false;
    return still_named(fd, path);
}

}  // namespace

PartialOutput::PartialOutput(std::string final_path) : final_path_(std::move(final_path)) {
    partialOutput::remove_unheld_partials(final_path_);
    const fs::path final_p(final_path_);
    const fs::path folder = final_p.parent_path();
    std::string ext = final_p.extension().string();
    if (ext.empty()) ext = ".mp4";
    const std::string stem = final_p.stem().string();
    // The stem itself, unless the folder refuses the name that holds it: then its hash.
    // A folder that takes the hidden name with the stem takes the shorter final name.
    std::string hidden_stem = stem;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        const std::string name = "." + hidden_stem + kMarker + random_tag() + ext;
        const std::string candidate = folder.empty() ? name : (folder / name).string();
        // Noted before it exists, so that a forced end never leaves it behind.
        const int noted = forced_exit::note_file(candidate);
        // 0666 less the umask: the finished file gets the permissions a new file would.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (hold_new_file(fd, candidate)) {
                lock_fd_ = fd;
                temp_path_ = candidate;
                noted_ = noted;
                return;
            }
            ::close(fd);
            forced_exit::forget_file(noted);
            err = EEXIST;
            continue;
        }
        err = errno;
        forced_exit::forget_file(noted);
        if (hidden_stem == stem && refuses_name(err)) {
            // A name the folder cannot take fails here, before anything is encoded.
            const auto answer = partialOutput::ask_name(folder.string(), final_p.filename().string());
            if (answer == partialOutput::NameAnswer::too_long)
                throw CannotCreate(final_path_, "the folder does not take a name this long (" +
                                                    std::string(std::strerror(ENAMETOOLONG)) + ")");
            if (answer == partialOutput::NameAnswer::refused_characters)
                throw CannotCreate(final_path_,
                                   "the folder refuses a character of the name (" + std::string(std::strerror(err)) + ")");
            hidden_stem = short_hash(stem);
            err = EEXIST;
        }
    }
    throw CannotCreate(final_path_, std::strerror(err));
}

PartialOutput::~PartialOutput() { discard(); }

void PartialOutput::discard() {
    if (done_) return;
    done_ = true;
    ::unlink(temp_path_.c_str());
    forced_exit::forget_file(std::exchange(noted_, -1));
    release();
}

void PartialOutput::release() {
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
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

}  // namespace

bool PartialOutput::commit(std::string* why, std::string* folder_unflushed, Landing landing,
                           const ContentCheck& content) {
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
    const int landed = landing == Landing::KeepExisting ? partialOutput::rename_no_replace(temp_path_, final_path_)
                       : std::rename(temp_path_.c_str(), final_path_.c_str()) == 0 ? 0
                                                                                  : errno;
    if (landed == EEXIST && landing == Landing::KeepExisting) {
        return fail("the folder already holds a file of that name that was not there when the batch began "
                    "(the folder may take another name for this one); it is left as it is");
    }
    if (landed != 0) {
        return fail(std::string("cannot rename ") + temp_path_ + " to " + final_path_ + ": " + std::strerror(landed));
    }
    done_ = true;
    forced_exit::forget_file(std::exchange(noted_, -1));
    release();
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

NameAnswer ask_name(const std::string& folder, const std::string& name) {
    // A folder still to be made is made in the nearest one that exists: that one answers.
    const std::string dir = existing_folder(folder);
    const std::string path = (fs::path(dir) / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // Made by this call alone (O_EXCL): nobody else's file, unless another run has
        // renamed its output onto the name meanwhile; that one stays.
        struct stat made {}, now {};
        const bool known = ::fstat(fd, &made) == 0;
        ::close(fd);
        if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            ::unlink(path.c_str());
        return NameAnswer::fits;
    }
    const int e = errno;
    if (e == EEXIST) return NameAnswer::fits;
    if (e == ENAMETOOLONG) return NameAnswer::too_long;
    if (refuses_name(e)) return NameAnswer::refused_characters;
    return name.size() <= byte_limit(dir) ? NameAnswer::fits : NameAnswer::too_long;
}

bool name_fits(const std::string& folder, const std::string& name) {
    return ask_name(folder, name) == NameAnswer::fits;
}

std::string replace_refused_characters(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::strchr("\"*/:<>?\\|", c) != nullptr) c = '_';
    }
    return out;
}

int remove_unheld_partials(const std::string& final_path) {
    const fs::path final_p(final_path);
    std::string ext = final_p.extension().string();
    if (ext.empty()) ext = ".mp4";
    const std::string stem = final_p.stem().string();
    const std::string stem_key = nameFold::fold(stem);
    const std::string hash_key = nameFold::fold(short_hash(stem));
    const std::string ext_key = nameFold::fold(ext);
    const std::string folder = folder_of(final_path);
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!is_partial_name(name)) continue;
            const std::size_t at = name.rfind(kMarker);
            const std::string hidden_stem = name.substr(1, at - 1);
            const std::string rest = name.substr(at + std::strlen(kMarker) + kTagSize);
            if (nameFold::fold(rest.empty() ? ext : rest) != ext_key) continue;
            const std::string key = nameFold::fold(hidden_stem);
            if (key == stem_key || key == hash_key) found.push_back(name);
        }
        ::closedir(dir);
    }
    int removed = 0;
    for (const std::string& name : found) {
        const std::string path = (fs::path(folder) / name).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // Held by this call alone, and still the entry of that name: nobody writes it.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock_now(fd) == 0 && still_named(fd, path) &&
            ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    return removed;
}

int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
    // The folder cannot rename without replacing: the name is taken first by an exclusive
    // create (which the folder refuses, as it compares names, when the name is in use),
    // and the file renamed over that empty stand-in.
    const int noted = forced_exit::note_file(to);
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int create_error = errno;
        forced_exit::forget_file(noted);
        return create_error;
    }
    ::close(fd);
    // Off the record before the rename: a forced end never removes the finished file.
    forced_exit::forget_file(noted);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int rename_error = errno;
        ::unlink(to.c_str());
        return rename_error;
    }
    return 0;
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
