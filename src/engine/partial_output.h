#pragma once
// The file an encode writes while it runs: a hidden, unique file beside the final output
// (same folder, the final name's extension, so the same muxer), created exclusively so
// that two runs never write into one file. Only a successful, whole result takes the
// final name, flushed to the disk before and after the rename; anything else is removed,
// so an earlier file of that name survives. When the folder does not take the hidden
// name with the stem in it, the hidden name holds a short hash of the stem instead.
// While the temporary file exists it is on the forced end's record (forced_exit), so
// that a program ended by force removes it too.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qvr {

class PartialOutput {
public:
    // Creates the empty temporary file. Throws std::runtime_error (naming the final
    // output) when it cannot be created, or when the folder does not take the final
    // name itself ("File name too long", see partialOutput::name_fits).
    explicit PartialOutput(std::string final_path);
    // Removes the temporary file unless it was committed.
    ~PartialOutput();
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    const std::string& path() const { return temp_path_; }
    const std::string& final_path() const { return final_path_; }

    // What is wrong with the content of a whole file at a path, nullopt when nothing is.
    using ContentCheck = std::function<std::optional<std::string>(const std::string& path)>;

    // Gives the temporary file the final name when it is whole: not empty, for an MP4
    // name (.mp4, .m4v, .mov) a complete MP4 (partialOutput::mp4_problem), and passing
    // `content` when one is given (partialOutput::video_problem, say). The file is
    // flushed before the rename and its folder after. False (the temporary file
    // removed, *why set) when it is empty, cut, gone, fails the content check, or cannot
    // be flushed or renamed. True once the file has the final name; when the folder
    // could not be flushed after the rename, *folder_unflushed holds the cause (the new
    // name is in place, but a crash before the system flushes the folder may lose it).
    bool commit(std::string* why = nullptr, std::string* folder_unflushed = nullptr,
                const ContentCheck& content = {});
    // Removes the temporary file now.
    void discard();

private:
    std::string final_path_;
    std::string temp_path_;
    bool done_ = false;
    int noted_ = -1;  // the slot of the temporary file in the forced end's record
};

// What ffmpeg says on its error output about a failed write of its output ("Error
// writing trailer of ...: No space left on device" and the like). ffmpeg may exit 0
// after such a failure, so its status alone proves nothing. While a watch lives, the
// error-output readers started on its thread (ffmpegUtils::_drain_stderr_async) report
// to it.
class WriteErrorWatch {
public:
    WriteErrorWatch();
    ~WriteErrorWatch();
    WriteErrorWatch(const WriteErrorWatch&) = delete;
    WriteErrorWatch& operator=(const WriteErrorWatch&) = delete;

    struct State {
        std::mutex mutex;
        std::optional<std::string> first;  // the first line that reports a failed write
        void take(const std::string& line);
    };
    // The first reported write failure, if any.
    std::optional<std::string> error() const;
    // The state of the watch of the calling thread (nullptr without one).
    static std::shared_ptr<State> current();

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<State> outer_;
};

namespace partialOutput {

// Whether the folder takes `name` as a file name, asked of the folder itself: file
// systems count their name limits in bytes (ext4), in UTF-16 units (exFAT, FAT) or
// otherwise. The name is created exclusively and removed again; an existing entry of
// that name, which is never touched, means that it fits too, the folder's refusal of
// the length (ENAMETOOLONG) that it does not. Where the folder cannot be asked (it does
// not exist yet, is not writable or full, or refuses the name for another reason) the
// name fits when its bytes are within pathconf(_PC_NAME_MAX) of the folder (or of the
// nearest one above it that exists); the name's own creation later fails with the
// folder's real cause.
bool name_fits(const std::string& folder, const std::string& name);

// Whether a file name has the form of this program's temporary files
// (".<stem or its hash>.partial-<8 lowercase letters or digits><extension>").
bool is_partial_name(const std::string& name);

// Whether an error-output line of ffmpeg reports a failed write of its output.
bool is_write_error_line(const std::string& line);

// Why the file at `path` is not a complete MP4, nullopt when it is: its top-level boxes
// must cover the file exactly (a box of size 0 only as the last one) and a `moov` box
// must be among them. Reads only the box headers.
std::optional<std::string> mp4_problem(const std::string& path);
// The same for an open file (read with pread, the offset untouched).
std::optional<std::string> mp4_problem_fd(int fd);

// Why the encoded file at `path` is no video, nullopt when it is one: as ffprobe reads
// it (the check of a finished output), it must have a video stream that is not an
// attached picture (the stream that the readiness check looks at), and that stream must
// not state a frame count of 0. An ffprobe that cannot read the file is a reason too.
std::optional<std::string> video_problem(const std::string& path);

// The call that flushes a file or a folder to the disk before and after the rename of
// PartialOutput::commit: ::fsync unless replaced. Returns 0, or -1 with errno set.
using SyncFunction = int (*)(int fd);
// Replaces it (nullptr restores ::fsync) and returns the one before.
SyncFunction set_sync_function(SyncFunction sync);

}  // namespace partialOutput

}  // namespace qvr
