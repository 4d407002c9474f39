#pragma once

namespace qvr::_version {
// The program's version string ("0.0.0" when the build carried none).
extern const char* const version;
}
