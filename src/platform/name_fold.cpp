#include "platform/name_fold.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvr::nameFold {

namespace {

#include "platform/name_fold_table.inc"

// A byte that is not part of valid UTF-8 is carried as this plus the byte.
constexpr char32_t kRawByte = 0x110000;

// The next code point of `s` from `i` (advanced past it), or a raw byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) return s[i++];
    std::size_t len = 0;
    char32_t cp = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) len = 2, cp = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3, cp = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4, cp = lead & 0x07, least = 0x10000;
    if (len == 0 || i + len > s.size()) return kRawByte + b(i++);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return kRawByte + b(i++);
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return kRawByte + b(i++);
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp >= kRawByte) {
        out += static_cast<char>(cp - kRawByte);
    } else if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

unsigned combining_class(char32_t cp) {
    const auto* end = std::end(kMarks);
    const auto* it = std::upper_bound(std::begin(kMarks), end, cp,
                                      [](char32_t c, const MarkRun& r) { return c < r.first; });
    if (it == std::begin(kMarks)) return 0;
    --it;
    return cp <= it->last ? it->ccc : 0;
}

void append_key(std::vector<char32_t>& out, char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
        out.push_back(cp + ('a' - 'A'));
        return;
    }
    if (cp < 0x80 || cp >= kRawByte) {
        out.push_back(cp);
        return;
    }
    // Hangul syllables decompose by arithmetic into their leading, vowel and trailing jamo.
    if (cp >= 0xAC00 && cp <= 0xD7A3) {
        const char32_t s = cp - 0xAC00;
        out.push_back(0x1100 + s / 588);
        out.push_back(0x1161 + (s % 588) / 28);
        if (s % 28) out.push_back(0x11A7 + s % 28);
        return;
    }
    const auto* end = std::end(kFolds);
    const auto* it =
        std::lower_bound(std::begin(kFolds), end, cp, [](const FoldRow& r, char32_t c) { return r.from < c; });
    if (it == end || it->from != cp) {
        out.push_back(cp);
        return;
    }
    for (char32_t c : it->to)
        if (c) out.push_back(c);
}

}  // namespace

std::string fold(std::string_view name) {
    std::vector<char32_t> cps;
    cps.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) append_key(cps, next_code_point(name, i));
    // Canonical order: within each run of marks, by combining class, keeping the order
    // of marks of one class.
    for (std::size_t i = 0; i < cps.size();) {
        if (cps[i] >= kRawByte || combining_class(cps[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < cps.size() && cps[j] < kRawByte && combining_class(cps[j]) != 0) ++j;
        std::stable_sort(cps.begin() + static_cast<std::ptrdiff_t>(i), cps.begin() + static_cast<std::ptrdiff_t>(j),
                         [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
        i = j;
    }
    std::string out;
    out.reserve(name.size());
    for (char32_t c : cps) append_utf8(out, c);
    return out;
}

}  // namespace qvr::nameFold
