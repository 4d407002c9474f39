#pragma once
// For tests that stop the built program while its work is stuck: an X display that never
// answers (so that OpenGL's check waits for good, as a graphics driver under a process
// limit does), the program's children, and its console lines read while it runs.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/forced_exit.h"
#include "toolchain/process.h"

namespace qvr::test {

// The longest a stop may take where the work does not obey it: the program's bound and
// a loaded machine's leeway, short of the 3 s by which a bound set wrong would be late.
inline constexpr double kForcedEndWithin = forced_exit::kStopBoundSeconds + 2.5;
// The least it takes: the work has its bound's time to stop in order.
inline constexpr double kForcedEndAfter = forced_exit::kStopBoundSeconds - 1.0;

// An X display on the loopback (127.0.0.1:<n>, port 6000 + n) that takes connections
// and never answers: a client that opens it waits for ever.
class SilentDisplay {
public:
    SilentDisplay();
    ~SilentDisplay();
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    // The DISPLAY value; empty when no port could be had.
    const std::string& name() const { return name_; }
    // Waits up to timeout_s for a client; true once one has connected (it is kept
    // connected, unanswered).
    bool wait_for_client(double timeout_s);

private:
    int listen_fd_ = -1;
    std::vector<int> clients_;
    std::string name_;
};

// A virtual X server of the test's own (Xvfb) that takes every local client, whatever
// its user; stopped when the object goes.
class OpenXServer {
public:
    OpenXServer();
    ~OpenXServer();
    OpenXServer(const OpenXServer&) = delete;
    OpenXServer& operator=(const OpenXServer&) = delete;
    // The DISPLAY value (":<n>"); empty when Xvfb could not be started.
    const std::string& name() const { return name_; }

private:
    std::shared_ptr<Process> xvfb_;
    std::string name_;
};

// Whether process `pid` holds a socket now (an X client's connection, say).
bool holds_socket(int pid);

// The pids of the children of process `pid` now.
std::vector<int> children_of(int pid);

// Which of these pids still name a live process (a zombie does not).
std::vector<int> alive_among(const std::vector<int>& pids);

// The pid written into a file (by a fake tool, say), waiting up to timeout_s for it; 0
// when none came.
int pid_from_file(const std::filesystem::path& file, double timeout_s);

// The text of a fake `ffmpeg` that runs the system's ffmpeg for every call but one kind:
// an encode into a hidden partial file whose arguments hold `marker`. That one writes a
// few bytes into its output, ignores SIGTERM, and leaves a process of its own (whose pid
// it writes into `holder_pid_file`) that keeps its output pipes open for ten minutes, so
// that a reader of them waits for good even after the encode itself has been killed.
std::string stuck_encode_script(const std::string& marker, const std::filesystem::path& holder_pid_file);

// Kills the process whose pid that file names (if any) when the object goes.
struct KillHolderOnExit {
    std::filesystem::path pid_file;
    ~KillHolderOnExit();
};

// A large folder whose planning takes a while: `count` copies of one tiny clip in
// `folder`, and in `ffmpeg_dir` the system's ffmpeg and an ffprobe that waits a second
// before it runs the system's (as on a slow share), so that probing the folder lasts
// some 20 s.
void make_slow_probe_folder(const std::filesystem::path& folder, const std::filesystem::path& ffmpeg_dir,
                            int count);

// The signals that stop a run, with their names as the program writes them.
inline const std::vector<std::pair<int, std::string>> kStopSignals = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// What came of a program stopped while it probed.
struct StopWhilePlanning {
    bool probed = false;              // it was seen probing before the signal
    std::optional<int> status;        // nullopt: it had not ended 30 s after the signal
    double seconds_after_signal = 0;  // until it ended
    std::vector<std::string> lines;   // its console, both streams
    std::vector<int> children_left;   // its children at the signal that still run
};
// Starts `argv` in `cwd` (its console on one pipe), waits until it runs ffprobe, and
// sends it `sig` a second later.
StopWhilePlanning stop_while_planning(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                      int sig);
// Expects of such a stop that it was seen probing and ended on its own soon after the
// signal (within 5 s, no forced end) with status 1 and no child left, its console
// holding each of `lines` whole and none of the texts `absent`.
void expect_ended_in_order(const StopWhilePlanning& r, const std::vector<std::string>& lines,
                           const std::vector<std::string>& absent);

// A child's standard output, read line by line on a thread of its own.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<Process> p);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    std::vector<std::string> lines() const;
    // Every line, once the output has ended (the child has closed it).
    std::vector<std::string> all_lines();
    // The first line that starts with prefix, waiting up to timeout_s for it ("" when none).
    std::string wait_for_prefix(const std::string& prefix, double timeout_s) const;

private:
    std::shared_ptr<Process> proc_;
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// Waits up to timeout_s for the process to end: its status, or nullopt while it runs.
std::optional<int> ends_within(Process& proc, double timeout_s);

}  // namespace qvr::test
