#pragma once
// Whole console lines from any thread: once installed, everything written to std::cout
// is gathered per thread up to the end of each line and handed on a whole line at a
// time under one process-wide lock, so lines of different threads never mix. A flush
// hands on the thread's unfinished line as it stands (a prompt, say).

#include <mutex>

namespace qvr::consoleLines {

// Installs the line gathering on std::cout (once; later calls change nothing).
void install();

// The lock under which every whole line is written.
std::mutex& lock();

}  // namespace qvr::consoleLines
