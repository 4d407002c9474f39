#include "platform/name_fold.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace qvr::nameFold {

namespace {

[[noreturn]] void fail(const char* step, UErrorCode err) {
    throw std::runtime_error(std::string("cannot fold a file name (") + step + ": " + u_errorName(err) + ")");
}

// Runs one ICU call that writes UTF-16 into a buffer, growing the buffer once when the
// first guess is too small.
template <class Call>
std::u16string into_utf16(const char* step, std::size_t guess, Call call) {
    std::u16string out(guess, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = call(out.data(), static_cast<int32_t>(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), u'\0');
        err = U_ZERO_ERROR;
        n = call(out.data(), static_cast<int32_t>(out.size()), &err);
    }
    if (U_FAILURE(err)) fail(step, err);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

const UNormalizer2* nfd() {
    static const UNormalizer2* const instance = [] {
        UErrorCode err = U_ZERO_ERROR;
        const UNormalizer2* n = unorm2_getNFDInstance(&err);
        if (U_FAILURE(err)) fail("canonical decomposition", err);
        return n;
    }();
    return instance;
}

std::u16string decomposed(const std::u16string& text) {
    return into_utf16("canonical decomposition", text.size() + text.size() / 2 + 4,
                      [&](UChar* dest, int32_t cap, UErrorCode* err) {
                          return unorm2_normalize(nfd(), text.data(), static_cast<int32_t>(text.size()), dest, cap,
                                                  err);
                      });
}

std::u16string case_folded(const std::u16string& text) {
    return into_utf16("case folding", text.size() + text.size() / 2 + 4,
                      [&](UChar* dest, int32_t cap, UErrorCode* err) {
                          return u_strFoldCase(dest, cap, text.data(), static_cast<int32_t>(text.size()),
                                               U_FOLD_CASE_DEFAULT, err);
                      });
}

// The key of a stretch of valid UTF-8: decomposed, folded and decomposed again, since
// folding can undo the canonical order or leave a precomposed letter behind.
void append_key(std::string& out, const std::u16string& text) {
    if (text.empty()) return;
    const std::u16string key = decomposed(case_folded(decomposed(text)));
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    u_strToUTF8(nullptr, 0, &n, key.data(), static_cast<int32_t>(key.size()), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) fail("UTF-8", err);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data() + at, n, nullptr, key.data(), static_cast<int32_t>(key.size()), &err);
    if (U_FAILURE(err)) fail("UTF-8", err);
}

}  // namespace

std::string fold(std::string_view name) {
    if (name.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::runtime_error("cannot fold a file name of " + std::to_string(name.size()) + " bytes");
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    std::string out;
    out.reserve(name.size() + name.size() / 2);
    std::u16string valid;  // the stretch of valid UTF-8 read so far, as UTF-16
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);  // strict: overlong forms, surrogates and cut sequences give c < 0
        if (c >= 0) {
            if (c <= 0xFFFF) {
                valid += static_cast<char16_t>(c);
            } else {
                valid += static_cast<char16_t>(0xD7C0 + (c >> 10));
                valid += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
            }
            continue;
        }
        // Bytes that are not UTF-8 stay as they are: no valid name has them in its key,
        // so they never meet a letter.
        append_key(out, valid);
        valid.clear();
        out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    append_key(out, valid);
    return out;
}

}  // namespace qvr::nameFold
