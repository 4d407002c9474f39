/*
 * Provides the stuck or slow surroundings in which tests stop a program, and the means to watch
 * what is left of it. One part fakes things to wait on: a silent X display, an encoder that
 * ignores SIGTERM and a delayed ffprobe. Another reads /proc for sockets and children.
 * stop_while_planning joins these with LineReader, which drains the program's output on a thread
 * while the main thread sends the signal and times the end; expect_ended_in_order then judges the
 * result.
 */
#include "support/stuck_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/child_reaper.h"
#include "support/clips.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace qvr::test {

SilentDisplay::SilentDisplay() {
    // Tries displays 90 to 189 until a port can be bound; display 90 means port 6090. A taken port
    // just moves the search on.
    for (int n = 90; n < 190 && name_.empty(); ++n) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(6000 + n));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Once listening, the kernel completes connections by itself, so a client gets through and
        // waits for a reply even before wait_for_client accepts it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
            listen_fd_ = fd;
            name_ = "127.0.0.1:" + std::to_string(n);
        } else {
            ::close(fd);
        }
    }
}

SilentDisplay::~SilentDisplay() {
    for (int fd : clients_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool SilentDisplay::wait_for_client(double timeout_s) {
    if (listen_fd_ < 0) return false;
    struct pollfd pfd = {listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Closing the descriptor would end the client's wait, so it is kept until the destructor.
    clients_.push_back(fd);
    return true;
}

OpenXServer::OpenXServer() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    ProcessOptions x;
    // Without -auth the server lets every local client in.
    x.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    x.stdin_mode = Stdio::Null;
    x.stdout_mode = Stdio::Pipe;
    x.stderr_mode = Stdio::Null;
    // With -displayfd the server picks a free display number and writes it to standard output once
    // it is ready. Reading that line therefore also waits for the start-up, and an output that
    // ends without a line leaves the name empty.
    xvfb_ = reap_at_test_end(Process::spawn(x));
    if (auto line = xvfb_->read_stdout_line(); line && !line->empty()) name_ = ":" + *line;
}

OpenXServer::~OpenXServer() {
    if (xvfb_) xvfb_->stop_gracefully(5.0);
}

// Each entry in the fd folder is a link, and a socket's reads like "socket:[12345]". A process
// that is gone gives an empty listing and so false.
bool holds_socket(int pid) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(fd.path(), lec).string().rfind("socket:", 0) == 0) return true;
    }
    return false;
}

std::vector<int> children_of(int pid) {
    std::vector<int> out;
    std::error_code ec;
    // The kernel lists a child under the thread that started it, so the lists of all threads are
    // joined.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (int child; in >> child;) out.push_back(child);
    }
    return out;
}

std::vector<int> alive_among(const std::vector<int>& pids) {
    std::vector<int> out;
    for (int p : pids)
        if (pid_alive(p)) out.push_back(p);
    return out;
}

int pid_from_file(const fs::path& file, double timeout_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // The file is looked at once even with a timeout of zero.
    do {
        std::ifstream in(file);
        std::string text;
        if (std::getline(in, text) && !text.empty()) return std::stoi(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return 0;
}

// The script picks the argument that holds ".partial-" and clears it unless the marker occurs too;
// with none left, it becomes the real ffmpeg. An ignored SIGTERM stays ignored across fork and
// exec, so both sleeps inherit that. The pid is written to a .tmp file and renamed, so a reader of
// the final name finds it complete. Neither the marker nor the path may hold a single quote, which
// would end the shell's quoting.
std::string stuck_encode_script(const std::string& marker, const fs::path& holder_pid_file) {
    return "#!/bin/sh\n"
           "out=\n"
           "for a in \"$@\"; do case \"$a\" in *.partial-*) out=\"$a\" ;; esac; done\n"
           "case \"$*\" in *'" + marker + "'*) ;; *) out= ;; esac\n"
           "[ -n \"$out\" ] || exec /usr/bin/ffmpeg \"$@\"\n"
           "printf 'cut short' > \"$out\"\n"
           "trap '' TERM\n"
           "sleep 600 &\n"
           "echo $! > '" + holder_pid_file.string() + ".tmp'\n"
           "mv '" + holder_pid_file.string() + ".tmp' '" + holder_pid_file.string() + "'\n"
           "exec sleep 600\n";
}

KillHolderOnExit::~KillHolderOnExit() {
    std::ifstream in(pid_file);
    int pid = 0;
    // The test for a positive pid matters because kill with 0 or a negative number signals a whole
    // process group.
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
}

// The thread uses m_ and lines_ at once, so thread_ must stay the last member declared, after both
// have been constructed.
LineReader::LineReader(std::shared_ptr<Process> p)
    : proc_(std::move(p)), thread_([this] {
          while (auto line = proc_->read_stdout_line()) {
              std::lock_guard<std::mutex> lock(m_);
              lines_.push_back(*line);
          }
      }) {}

LineReader::~LineReader() {
    // This blocks until the child's output ends, so the child must be ended before the reader
    // goes.
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> LineReader::all_lines() {
    if (thread_.joinable()) thread_.join();
    return lines();
}

std::vector<std::string> LineReader::lines() const {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
}

// Looks through a fresh copy of the lines every 50 ms, so the reading thread is not held up. The
// end of the output does not cut the wait short.
std::string LineReader::wait_for_prefix(const std::string& prefix, double timeout_s) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return l;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

void make_slow_probe_folder(const fs::path& folder, const fs::path& ffmpeg_dir, int count) {
    fs::create_directories(folder);
    fs::create_directories(ffmpeg_dir);
    const fs::path first = make_clip({96, 64, false, 0.2}, folder / "c1.mp4");
    // copy_file without options throws when the target exists, as create_symlink does below, so
    // both folders must be free of these names.
    for (int i = 2; i <= count; ++i) fs::copy_file(first, folder / ("c" + std::to_string(i) + ".mp4"));
    fs::create_symlink("/usr/bin/ffmpeg", ffmpeg_dir / "ffmpeg");
    write_file(ffmpeg_dir / "ffprobe", "#!/bin/sh\nsleep 1\nexec /usr/bin/ffprobe \"$@\"\n");
    fs::permissions(ffmpeg_dir / "ffprobe", fs::perms::owner_all, fs::perm_options::add);
}

namespace {

// Whether a child of `pid` runs a command whose arguments hold `word`.
bool runs_child_with(int pid, const std::string& word) {
    for (const int child : children_of(pid)) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        // The arguments in cmdline are separated by zero bytes; reading into a std::string by
        // iterator keeps them all, where a C string would stop after the first.
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

StopWhilePlanning stop_while_planning(const std::vector<std::string>& argv, const fs::path& cwd, int sig) {
    ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_to_stdout = true;
    o.cwd = cwd.string();
    o.env_changes["COLUMNS"] = "80";
    auto proc = reap_at_test_end(Process::spawn(o), false, 120.0);
    StopWhilePlanning r;
    LineReader out(proc);
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        // Polls until a child with ffprobe's -show_format shows that probing has begun; it gives
        // up when the program ends or after 90 s.
        while (!(r.probed = runs_child_with(proc->pid(), "-show_format")) && proc->running() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (r.probed) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The children are noted before the signal, because once their parent has ended they
            // belong to another process and children_of would miss them.
            const std::vector<int> children = children_of(proc->pid());
            const auto t0 = std::chrono::steady_clock::now();
            ::kill(proc->pid(), sig);
            r.status = ends_within(*proc, 30.0);
            r.seconds_after_signal = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            r.children_left = alive_among(children);
        }
        // No status means that probing was not seen or that the program outlived its 30 s. It is
        // killed then, since all_lines below waits for its output to end.
        if (!r.status) proc->kill();
        proc->wait(30.0);
    }
    r.lines = out.all_lines();
    return r;
}

void expect_ended_in_order(const StopWhilePlanning& r, const std::vector<std::string>& lines,
                           const std::vector<std::string>& absent) {
    std::string text;
    for (const auto& l : r.lines) text += l + "\n";
    // The ASSERT lines leave this function on failure, so the status is not dereferenced when it
    // is empty.
    ASSERT_TRUE(r.probed) << text;
    ASSERT_TRUE(r.status.has_value()) << "still running 30 s after the signal\n" << text;
    EXPECT_EQ(*r.status, 1) << text;
    // The probes under way are killed and no other starts: it ends well within the bound.
    EXPECT_LT(r.seconds_after_signal, 5.0) << text;
    EXPECT_TRUE(r.children_left.empty()) << "a child was left";
    for (const auto& line : lines)
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), line), r.lines.end()) << line << "\n" << text;
    for (const auto& part : absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("[stop] The run had not stopped"), std::string::npos) << text;
}

std::optional<int> ends_within(Process& proc, double timeout_s) {
    try {
        return proc.wait(timeout_s);
    } catch (const TimeoutExpired&) {
        return std::nullopt;
    }
}

}  // namespace qvr::test
