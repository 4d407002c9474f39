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

// Never destroyed: the exit hook and the signal's clean-up reach the registry after the
// program's static objects have begun to go away.
std::mutex& registry_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::shared_ptr<ChildHandle>>& registry_set() {
    static auto* v = new std::vector<std::shared_ptr<ChildHandle>>;
    return *v;
}

// Drops the entries of children whose status has been collected (under the lock).
void drop_reaped(std::vector<std::shared_ptr<ChildHandle>>& v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](const std::shared_ptr<ChildHandle>& h) { return h->reaped(); }),
            v.end());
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
    drop_reaped(v);
    if (!handle->reaped() && std::find(v.begin(), v.end(), handle) == v.end()) v.push_back(handle);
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
    drop_reaped(v);
    _log("[registry] Unregistered process " + (handle ? std::to_string(handle->pid()) : std::string("unknown")));
}

size_t ProcessRegistry::size() {
    std::lock_guard<std::mutex> lock(registry_mutex());
    HoldFlag hold;
    drop_reaped(registry_set());
    return registry_set().size();
}

void ProcessRegistry::cleanup_all(double timeout) {
    std::vector<std::shared_ptr<ChildHandle>> snapshot;
    if (t_holding_lock) {
        snapshot = registry_set();
    } else {
        std::lock_guard<std::mutex> lock(registry_mutex());
        HoldFlag hold;
        drop_reaped(registry_set());
        snapshot = registry_set();
    }
    drop_reaped(snapshot);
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
    if (!t_holding_lock) {
        std::lock_guard<std::mutex> lock(registry_mutex());
        HoldFlag hold;
        drop_reaped(registry_set());
    }
    _log("[cleanup] Process cleanup complete");
}

}  // namespace qvr
