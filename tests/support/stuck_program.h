#pragma once
// For tests that stop the built program while its work is stuck: an X display that never
// answers (so that OpenGL's check waits for good, as a graphics driver under a process
// limit does), the program's children, and its console lines read while it runs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "toolchain/process.h"

namespace qvr::test {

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

// A child's standard output, read line by line on a thread of its own.
class LineReader {
public:
    explicit LineReader(std::shared_ptr<Process> p);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    std::vector<std::string> lines() const;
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
