#include "platform/host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace qvr {
namespace {

std::mutex& host_mutex() {
    static std::mutex m;
    return m;
}

HostInfo& host_slot() {
    static HostInfo h = detect_host("");
    return h;
}

std::string os_name() {
    struct utsname u {};
    if (uname(&u) == 0 && u.sysname[0] != '\0') return u.sysname;
    return "Linux";
}

std::string self_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.string();
}

}  // namespace

std::string HostInfo::current_dir() const {
    if (!cwd.empty()) return cwd;
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string(".") : p.string();
}

HostInfo host() {
    std::lock_guard<std::mutex> lock(host_mutex());
    return host_slot();
}

void set_host(const HostInfo& info) {
    std::lock_guard<std::mutex> lock(host_mutex());
    host_slot() = info;
}

HostInfo detect_host(const char* argv0) {
    HostInfo h;
    h.system = os_name();
    h.argv0 = argv0 ? argv0 : "";
    h.executable_path = self_executable();
    if (const char* home = std::getenv("HOME")) h.home = home;
#ifdef QVR_PACKAGED_BUILD
    // A packaged build carries the compiled-program marker; its containing directory
    // is the directory of the running executable.
    // (On macOS the executable lies in X.app/Contents/MacOS: the containing directory
    // is the folder that holds the bundle.)
    h.compiled_marker = true;
    {
        std::filesystem::path dir = std::filesystem::path(h.executable_path).parent_path();
        if (h.system == "Darwin")
            for (int i = 0; i < 3; ++i) dir = dir.parent_path();
        h.containing_dir = dir.string();
    }
#endif
    return h;
}

void init_host(const char* argv0) { set_host(detect_host(argv0)); }

}  // namespace qvr
