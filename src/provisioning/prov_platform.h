#pragma once
// What provisioning needs of the platform layer, in one place: the FFmpeg directory,
// the packaged-build tests, the child-process creation flags, and text helpers.

#include <string>

#include "platform/host.h"

#if __has_include("platform/utils.h")
#include "platform/utils.h"
#define QVR_PROV_HAVE_UTILS 1
#endif

namespace qvr::ffmpegdl::detail {

inline std::string ffmpeg_dir() {
#ifdef QVR_PROV_HAVE_UTILS
    return std::string(qvr::utils::get_ffmpeg_path());
#else
    return host().current_dir();
#endif
}

inline bool is_compiled() {
#ifdef QVR_PROV_HAVE_UTILS
    return qvr::utils::is_compiled();
#else
    const HostInfo h = host();
    return h.frozen || !h.unpack_dir.empty() || h.compiled_marker;
#endif
}

inline unsigned long creationflags() {
#ifdef QVR_PROV_HAVE_UTILS
    return qvr::utils::get_creationflags();
#else
    // CREATE_NO_WINDOW on Windows; nothing elsewhere.
    return host().system == "Windows" ? 134217728UL : 0UL;
#endif
}

// UTF-8 text with every invalid byte sequence dropped.
inline std::string utf8_drop_invalid(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0, n = in.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        unsigned int cp = 0;
        if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
        else if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else { ++i; continue; }
        if (i + len > n) { ++i; continue; }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(in[i + k]);
            if ((d & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (d & 0x3F);
        }
        if (ok) {
            if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) ok = false;
        }
        if (!ok) { ++i; continue; }
        out.append(in, i, len);
        i += len;
    }
    return out;
}

// The first `count` characters (code points) of UTF-8 text.
inline std::string utf8_prefix(const std::string& s, size_t count) {
    size_t i = 0, chars = 0;
    while (i < s.size() && chars < count) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i += len;
        ++chars;
    }
    return s.substr(0, std::min(i, s.size()));
}

}  // namespace qvr::ffmpegdl::detail
