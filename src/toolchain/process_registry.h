#pragma once
// The console logger of the toolchain and the engine, and the process-wide registry of
// the ffmpeg children that the toolchain's launcher started, so that none is left
// running when the program ends.

#include <memory>
#include <string>

#include "toolchain/process.h"

namespace qvr {

namespace ffmpeg_process_manager {
// Writes msg and a line break to standard output (std::cout) and flushes at once.
// Never fails: a write error is swallowed and the line is lost. Thread-safe; one
// call's line is never interleaved with another's.
void _log(const std::string& msg);
}  // namespace ffmpeg_process_manager

// Class-level state only; no instance is made.
//
// Entries are held as the children's control handles (pid, status, wait, signals),
// never their pipes: the registry keeps no pipe open. The entry of a child whose status
// has been collected (by its owner's wait or by a clean-up) is dropped at the next add,
// removal, count or clean-up, so a reaped child is neither counted nor signalled. The
// registry's own state is never destroyed, so the exit hook may reach it at any time.
class ProcessRegistry {
public:
    ProcessRegistry() = delete;

    // Adds the child (by identity; a second add changes nothing; a child already reaped
    // is not kept) and writes
    // "[registry] Registered process <pid>". ("register" is a C++ keyword.)
    static void register_(const std::shared_ptr<Process>& proc);
    static void register_(const std::shared_ptr<ChildHandle>& handle);
    // Removes the child if present and writes "[registry] Unregistered process <pid>"
    // ("unknown" for an empty handle).
    static void unregister(const std::shared_ptr<Process>& proc);
    static void unregister(const std::shared_ptr<ChildHandle>& handle);

    // Terminates every registered child still running, waits for all of them until
    // `timeout` seconds have passed (at least 0.1 s each), then kills those still
    // running. Writes the "[cleanup] " lines, counting the children not yet reaped.
    // Entries of the children it has reaped are dropped.
    // Safe to call from a thread that is inside register_/unregister (for example a
    // signal-watching path on the same thread): the snapshot is then taken without
    // the lock instead of deadlocking.
    static void cleanup_all(double timeout = 2.0);

    // Number of entries: children not yet reaped (one that has ended unseen included).
    static size_t size();
};

}  // namespace qvr
