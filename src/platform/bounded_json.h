#pragma once
// Reading JSON documents that come from outside (the presets file, ffprobe's answers)
// with a bound on their nesting. A document's copies and its printing recurse once per
// level of nesting, so a document nested 100000 levels deep would overflow the stack;
// such a document is refused while it is read.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qvr::boundedJson {

// The deepest nesting of lists and records that is read: 512 levels.
inline constexpr int kMaxDepth = 512;

// Parses `text` as one JSON document, as nlohmann::ordered_json::parse does. Throws its
// nlohmann::json::parse_error for a syntax error, and one (at the byte of the opening
// bracket of level kMaxDepth + 1) for a document whose lists and records nest deeper
// than kMaxDepth: "parse error at byte 513: lists and records nested more than 512
// levels deep".
nlohmann::ordered_json parse(const std::string& text);

}  // namespace qvr::boundedJson
