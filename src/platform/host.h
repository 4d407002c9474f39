#pragma once
// The host description: everything the program asks about the machine and the way it
// was installed. One process-wide instance, detected at start and replaceable as a
// whole (tests describe Windows, macOS or packaged hosts through it).

#include <string>

namespace qvr {

struct HostInfo {
    // Operating system name as the platform reports it: "Linux", "Darwin" or "Windows".
    std::string system = "Linux";

    // Packaged-build markers (a run from the build tree carries none of them).
    bool frozen = false;            // frozen together with its runtime into one executable
    std::string unpack_dir;         // single-file package: where it unpacked itself ("" = unset)
    bool compiled_marker = false;   // the program's code is compiled into the executable
    std::string containing_dir;     // directory reported by the compiled-program marker

    // The first command-line word, unchanged.
    std::string argv0;
    // Path of the running executable as the operating system reports it
    // (/proc/self/exe on Linux), links not resolved.
    std::string executable_path;

    std::string home;  // the user's home directory
    std::string cwd;   // working directory; "" means the process's current one at each call

    // The working directory in force now (cwd, or the process's current directory).
    std::string current_dir() const;
};

// The host in force. Thread-safe to read; set_host replaces it as a whole.
HostInfo host();
void set_host(const HostInfo& info);

// Describes the running process: system name, packaged markers of this build,
// argv[0], the OS-reported executable path, $HOME and a live working directory.
HostInfo detect_host(const char* argv0);

// detect_host(argv0) made the host in force; call once at the start of main().
void init_host(const char* argv0);

}  // namespace qvr
