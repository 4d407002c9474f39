#pragma once
// What provisioning needs of the platform layer, in one place: the FFmpeg directory,
// the packaged-build test, the child-process creation flags, and text helpers.

#include <algorithm>
#include <string>

#include "platform/host.h"
#include "platform/pyformat.h"
#include "platform/utils.h"

namespace qvr::ffmpegdl::detail {

inline std::string ffmpeg_dir() { return qvr::utils::get_ffmpeg_path(); }

inline bool is_compiled() { return qvr::utils::is_compiled(); }

inline unsigned long creationflags() { return qvr::utils::get_creationflags(); }

// UTF-8 text with every invalid byte sequence dropped.
inline std::string utf8_drop_invalid(const std::string& in) { return qvr::pyformat::decode_utf8(in); }

// The first `count` characters (code points) of valid UTF-8 text.
inline std::string utf8_prefix(const std::string& s, size_t count) {
    size_t i = 0, chars = 0;
    while (i < s.size() && chars < count) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    return s.substr(0, std::min(i, s.size()));
}

}  // namespace qvr::ffmpegdl::detail
