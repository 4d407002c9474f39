/*
 * Runs the FUSE helper as a child process for the lifetime of the object and records either that
 * the mount answers or why it does not. The constructor does not throw for a helper that fails to
 * start or mount; it sets the reason and returns. The destructor unmounts first and then waits for
 * the helper to exit, and the temporary folder goes only after that, as a member.
 */
#include "support/casefold_folder.h"

#include <unistd.h>

#include "support/child_reaper.h"

namespace qvr::test {

namespace fs = std::filesystem;

CaseFoldFolder::CaseFoldFolder(Names names, Faults faults, Folding folding) : backing_(dir_ / "files"), mount_(dir_ / "card") {
    fs::create_directories(backing_);
    fs::create_directories(mount_);
    const std::string helper = QVR_CASEFOLD_FS;
    if (helper.empty()) {
        why_not_ = "the case-blind test file system was not built (no libfuse3 at configure time)";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "FUSE is not available here: /dev/fuse cannot be opened";
        return;
    }
    ProcessOptions o;
    o.argv = {helper, backing_.string(), mount_.string()};
    if (names == Names::Exfat) o.argv.push_back("--exfat-names");
    if (folding == Folding::OverlongAsLetters) o.argv.push_back("--overlong-letters");
    if (faults.opendir_errno) o.argv.push_back("--opendir-errno=" + std::to_string(faults.opendir_errno));
    if (faults.fsyncdir_errno) o.argv.push_back("--fsyncdir-errno=" + std::to_string(faults.fsyncdir_errno));
    if (faults.write_delay_ms) o.argv.push_back("--write-delay-ms=" + std::to_string(faults.write_delay_ms));
    // With -f the helper stays in the foreground, so the spawned process is the one serving the
    // mount and its output stays on the pipe.
    o.argv.insert(o.argv.end(), {"-f", "-o", "fsname=qvr-casefold"});
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_to_stdout = true;
    try {
        fs_ = reap_at_test_end(Process::spawn(o));
    } catch (const std::exception& e) {
        why_not_ = std::string("cannot start the case-blind test file system: ") + e.what();
        return;
    }
    std::string said;
    // Blocks until the helper reports the mount or its output ends. Other lines, including its
    // error output, are joined with spaces to explain a failure.
    while (const auto line = fs_->read_stdout_line()) {
        if (*line == "mounted") {
            mounted_ = true;
            return;
        }
        said += (said.empty() ? "" : " ") + *line;
    }
    try {
        fs_->wait(10.0);
    } catch (...) {
    }
    why_not_ = "cannot mount the case-blind test file system here: " + said;
}

CaseFoldFolder::~CaseFoldFolder() {
    if (!fs_) return;
    // Unmounting ends the helper's serving loop, which lets the wait below return. Errors are
    // swallowed because a destructor must not throw.
    if (mounted_) {
        ProcessOptions o;
        o.argv = {"fusermount3", "-u", mount_.string()};
        o.stdout_mode = Stdio::Pipe;
        o.stderr_mode = Stdio::Pipe;
        try {
            run_capture(o, 20.0);
        } catch (...) {
        }
    }
    try {
        fs_->wait(10.0);
    } catch (...) {
        // Still serving: its own SIGTERM handler unmounts it.
        fs_->stop_gracefully(5.0);
    }
}

}  // namespace qvr::test
