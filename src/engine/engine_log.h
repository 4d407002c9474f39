#pragma once
// The engine's console line: one message, a line break, flushed at once; never fails.

#include <string>

namespace qvr {
void engine_log(const std::string& msg);
}
