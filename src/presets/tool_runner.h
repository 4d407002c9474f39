#pragma once
// Installs the platform layer's helper-tool runner (used for "otool -L" by the copy of
// the shipped FFmpeg build) on top of qvr::Process. Call once at start; calling again
// changes nothing.

namespace qvr {
void install_platform_tool_runner();
}
