#pragma once
// The last way out of a stop that the work does not obey (a call that hangs for good,
// in a graphics driver say): the program ends at once, yet leaves no child running and
// no half-written file behind.
//
// The process keeps a fixed record of its live children (the process class notes each
// one it starts and forgets it before it is reaped, so a pid that may have been reused
// is never signalled) and of the hidden files that encodes are writing (noted before
// they are created, forgotten once removed or renamed to their final name, so a
// finished output is never in the record). Ending kills the children, removes those
// files and leaves with _exit: only async-signal-safe calls, so it may run inside a
// signal handler, on whichever thread the work is stuck, and needs no thread of its own.

#include <cstddef>
#include <string>

namespace qvr::forced_exit {

// The seconds that a stop of the program may take before it ends by force.
inline constexpr unsigned kStopBoundSeconds = 10;

// Notes a child that was started. A full record (more than 256 live children) keeps
// the rest unnoted.
void note_child(int pid) noexcept;
// Forgets it; call before its status is collected.
void forget_child(int pid) noexcept;

// Notes a file that is about to be written; returns its slot for forget_file, or -1
// when it is not noted (the record of 32 files is full, or the path is too long).
int note_file(const std::string& path) noexcept;
// Forgets it (a slot of -1 does nothing); call once it has been removed or renamed.
void forget_file(int slot) noexcept;

// The number of children and files noted now.
std::size_t children_noted() noexcept;
std::size_t files_noted() noexcept;

// SIGKILL to every noted child, a wait of up to 2 s for them to be gone, then every
// noted file removed (and kept from the record's later use). For an end of the program
// that leaves work unfinished on a thread that is stuck. Async-signal-safe.
void leave_nothing() noexcept;

// Ends the program now: leave_nothing, `line` (when given) written to standard error,
// then _exit(status). Async-signal-safe.
[[noreturn]] void end_now(int status, const char* line = nullptr) noexcept;
// The same, but the program then ends by `sig` as its default action has it (the
// status a shell reads for a second Ctrl+C). Async-signal-safe.
[[noreturn]] void end_by_signal(int sig) noexcept;

// From now on the program has `seconds` left: unless it has ended by then, it ends
// through end_now(status, line). Only the first call counts; later ones change nothing.
// `line` must last for the life of the program (a literal). Async-signal-safe (an
// alarm and its handler, no thread).
void arm(unsigned seconds, int status, const char* line) noexcept;
// Whether arm has been called.
bool armed() noexcept;

}  // namespace qvr::forced_exit
