#pragma once
// The file an encode writes while it runs: a hidden, unique file beside the final output
// (same folder, the final name's extension, so the same muxer), created exclusively so
// that two runs never write into one file. Only a successful, whole result takes the
// final name, flushed to the disk before and after the rename; anything else is removed,
// so an earlier file of that name survives. When the folder does not take the hidden
// name with the stem in it (its length or its characters), the hidden name holds a
// short hash of the stem instead.
// While the temporary file exists it is on the forced end's record (forced_exit), so
// that a program ended by force removes it too, and it is held under an exclusive
// flock, so that other runs know it is being written. A run ended without a chance to
// remove it (SIGKILL, a pulled card) leaves it unheld: the next run that is about to
// write the same output removes it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace qvr {

class PartialOutput {
public:
    // Why the file cannot be made: the final output's path and the cause, which says
    // whether the folder refuses the final name itself (too long, or for its
    // characters; see partialOutput::ask_name).
    class CannotCreate : public std::runtime_error {
    public:
        CannotCreate(const std::string& final_path, std::string cause)
            : std::runtime_error("Cannot write " + final_path + ": " + cause), cause_(std::move(cause)) {}
        const std::string& cause() const { return cause_; }

    private:
        std::string cause_;
    };

    // Creates the empty temporary file, after removing the temporary files of the same
    // output that no process holds (partialOutput::remove_unheld_partials). Throws
    // CannotCreate when it cannot be created, or when the folder does not take the final
    // name itself.
    explicit PartialOutput(std::string final_path);
    // Removes the temporary file unless it was committed.
    ~PartialOutput();
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;

    const std::string& path() const { return temp_path_; }
    const std::string& final_path() const { return final_path_; }

    // What the landing may do with a file it finds at the final name (as the folder
    // compares names, which may not be as this program does): replace it (an earlier
    // output, there before the batch began), or leave it and fail (a file that appeared
    // since, possibly another input's output under a name that the folder takes for
    // this one).
    enum class Landing { ReplaceEarlier, KeepExisting };

    // What is wrong with the content of a whole file at a path, nullopt when nothing is.
    using ContentCheck = std::function<std::optional<std::string>(const std::string& path)>;

    // Gives the temporary file the final name when it is whole: not empty, for an MP4
    // name (.mp4, .m4v, .mov) a complete MP4 (partialOutput::mp4_problem), and passing
    // `content` when one is given (partialOutput::video_problem, say). The file is
    // flushed before the rename and its folder after. False (the temporary file
    // removed, *why set) when it is empty, cut, gone, fails the content check, or cannot
    // be flushed or renamed, and with KeepExisting when the folder already holds a file
    // of the final name. True once the file has the final name; when the folder could
    // not be flushed after the rename, *folder_unflushed holds the cause (the new name
    // is in place, but a crash before the system flushes the folder may lose it).
    bool commit(std::string* why = nullptr, std::string* folder_unflushed = nullptr,
                Landing landing = Landing::ReplaceEarlier, const ContentCheck& content = {});
    // Removes the temporary file now.
    void discard();

private:
    // Lets go of the temporary file's flock.
    void release();

    std::string final_path_;
    std::string temp_path_;
    bool done_ = false;
    int noted_ = -1;    // the slot of the temporary file in the forced end's record
    int lock_fd_ = -1;  // holds the temporary file's flock until it is renamed or removed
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

// What a folder answers to a file name.
enum class NameAnswer {
    fits,
    too_long,            // ENAMETOOLONG
    refused_characters,  // EINVAL, ENOENT or EILSEQ in an existing folder (FAT, exFAT)
};
// Asks the folder itself whether it takes `name` as a file name: file systems count
// their name limits in bytes (ext4), in UTF-16 units (exFAT, FAT) or otherwise, and
// some refuse characters. The name is created exclusively and removed again; an
// existing entry of that name, which is never touched, means that it fits too. A folder
// that does not exist yet (the first run onto a card) is answered by the nearest folder
// above it that exists, where it will be made. Where that folder cannot be asked (it is
// not writable or full, or refuses every new file) the name fits when its bytes are
// within its pathconf(_PC_NAME_MAX); the name's own creation later fails with the
// folder's real cause.
NameAnswer ask_name(const std::string& folder, const std::string& name);
// Whether ask_name answers that it fits.
bool name_fits(const std::string& folder, const std::string& name);
// The name with each character that FAT and exFAT refuse (" * / : < > ? \ | and the
// control characters below 0x20) replaced by "_".
std::string replace_refused_characters(const std::string& name);

// Whether a file name has the form of this program's temporary files
// (".<stem or its hash>.partial-<8 lowercase letters or digits><extension>").
bool is_partial_name(const std::string& name);

// Removes the temporary files of the output `final_path` (beside it, with its stem or
// the stem's hash, and its extension) that no process holds under a flock: what a run
// ended by SIGKILL, a pulled card or a lazy unmount left. One that another running
// conversion holds stays. Returns the number removed.
int remove_unheld_partials(const std::string& final_path);

// Gives the file `from` the name `to` unless the folder already holds a file of that
// name (as the folder compares names): renameat2 with RENAME_NOREPLACE, or, where the
// folder cannot do that (EINVAL: FUSE file systems such as exfat-fuse, for one), an
// exclusive create of `to` followed by the rename over that empty file. 0, or the
// error number (EEXIST when the name is taken).
int rename_no_replace(const std::string& from, const std::string& to);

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
