#pragma once
// Path texts as the program joins and splits them: "/"-separated, kept as typed
// (nothing is made absolute or resolved).

#include <string>

namespace qvr::paths {

// The last path component, and that name without its last extension (leading dots
// do not start an extension).
std::string path_basename(const std::string& path);
std::string path_stem(const std::string& file_name);
// Joins a folder and a name like the platform's path join ("" folder gives the name).
std::string path_join(const std::string& folder, const std::string& name);
// Everything before the last "/", trailing slashes removed (kept when only slashes remain).
std::string path_dirname(const std::string& p);

}  // namespace qvr::paths
