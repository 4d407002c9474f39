#pragma once
// Helpers the FFmpeg toolchain files share: text splitting and joining as the listings
// and logs need it, and the options every FFmpeg child starts with.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/pyformat.h"
#include "toolchain/process.h"

namespace qvr::ffmpegUtils::shared {

using pyformat::lower;

std::string rstrip(const std::string& s);
std::string strip(const std::string& s);
bool starts_with(const std::string& s, const std::string& p);
std::string decode_utf8(const std::string& in, bool replace);
bool valid_utf8(const std::string& in);
// Lines split at LF, CR LF or a lone CR (Python's splitlines for these breaks).
std::vector<std::string> split_lines(const std::string& text);
std::string join(const std::vector<std::string>& v, const std::string& sep);
bool exists_followed(const std::filesystem::path& p);
std::string file_name_of(const std::string& path);

// The start options of an FFmpeg child: argv, environment and creation flags; no
// standard input, and the child never outlives the program.
ProcessOptions child_options(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                             unsigned long creationflags);

}  // namespace qvr::ffmpegUtils::shared
