#include "toolchain/process_registry.h"

#include "platform/console.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <vector>

namespace qvr {

namespace ffmpeg_process_manager {

void _log(const std::string& msg) {
    try {
        console::write(std::cout, msg + "\n");
    } catch (...) {
    }
}

}  // namespace ffmpeg_process_manager

namespace {

using ffmpeg_process_manager::_log;

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::vector<std::shared_ptr<ChildHandle>>& registry_set() {
    static std::vector<std::shared_ptr<ChildHandle>> v;
    return v;
}
// Set while this thread holds the registry lock, so a clean-up entered on the same
// thread (from a signal-handling path) does not deadlock on it.
thread_local bool t_holding_lock = false;

struct HoldFlag {
    HoldFlag() { t_holding_lock = true; }
    ~HoldFlag() { t_holding_lock = false; }
};

}  // namespace

void ProcessRegistry::register_(const std::shared_ptr<Process>& proc) {
    register_(proc ? proc->handle() : std::shared_ptr<ChildHandle>());
}

void ProcessRegistry::register_(const std::shared_ptr<ChildHandle>& handle) {
    if (!handle) return;
    std::lock_guard<std::mutex> lock(registry_mutex());
    HoldFlag hold;
    auto& v = registry_set();
    if (std::find(v.begin(), v.end(), handle) == v.end()) v.push_back(handle);
    _log("[registry] Registered process " + std::to_string(handle->pid()));
}

void ProcessRegistry::unregister(const std::shared_ptr<Process>& proc) {
    unregister(proc ? proc->handle() : std::shared_ptr<ChildHandle>());
}

void ProcessRegistry::unregister(const std::shared_ptr<ChildHandle>& handle) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    HoldFlag hold;
    auto& v = registry_set();
    if (handle) v.erase(std::remove(v.begin(), v.end(), handle), v.end());
    _log("[registry] Unregistered process " + (handle ? std::to_string(handle->pid()) : std::string("unknown")));
}

size_t ProcessRegistry::size() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    return registry_set().size();
}

void ProcessRegistry::cleanup_all(double timeout) {
    std::vector<std::shared_ptr<ChildHandle>> snapshot;
    if (t_holding_lock) {
        snapshot = registry_set();
    } else {
        std::lock_guard<std::mutex> lock(registry_mutex());
        snapshot = registry_set();
    }
    if (snapshot.empty()) {
        _log("[cleanup] No active processes to cleanup");
        return;
    }
    _log("[cleanup] Terminating " + std::to_string(snapshot.size()) + " active ffmpeg processes...");

    for (const auto& h : snapshot) {
        if (h->poll().has_value()) continue;
        try {
            _log("[cleanup] Terminating process " + std::to_string(h->pid()));
            h->terminate();
        } catch (const std::exception& e) {
            _log(std::string("[cleanup] Error terminating process: ") + e.what());
        }
    }

    // One deadline for all: each child gets what is left of it (at least 0.1 s).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (const auto& h : snapshot) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        h->finish_stop(std::max(0.1, left), [&h] { _log("[cleanup] Force killing process " + std::to_string(h->pid())); });
    }
    _log("[cleanup] Process cleanup complete");
}

}  // namespace qvr
