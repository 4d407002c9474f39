#pragma once
// What provisioning needs of the platform layer, in one place: the FFmpeg directory,
// the packaged-build test, the child-process creation flags, and text helpers.

#include <algorithm>
#include <string>

#include "platform/host.h"
#include "platform/utils.h"

namespace qvr::ffmpegdl::detail {

inline std::string ffmpeg_dir() { return qvr::utils::get_ffmpeg_path(); }

inline bool is_compiled() { return qvr::utils::is_compiled(); }

inline unsigned long creationflags() { return qvr::utils::get_creationflags(); }

// UTF-8 text with every invalid byte sequence dropped.
inline std::string utf8_drop_invalid(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            ++i;
            continue;
        }
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(in[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            ++i;
            continue;
        }
        out.append(in, i, len);
        i += len;
    }
    return out;
}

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
