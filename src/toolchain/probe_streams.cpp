/*
 * Picks facts out of an already parsed ffprobe document and the text of its error output. The
 * functions run nothing and keep no state. Each checks the JSON type of what it reads before using
 * it, so a missing or oddly typed member leads to an empty answer, not an exception.
 */
#include "toolchain/probe_streams.h"

#include "platform/pyformat.h"

#include <cmath>

namespace qvr::ffmpegUtils {

using json = nlohmann::ordered_json;

namespace {

// A member read as seconds: a number, or a text holding one ("N/A" is none).
std::optional<double> seconds_of(const json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    double v = 0;
    if (it->is_number()) v = it->get<double>();
    else if (!it->is_string() || !pyformat::parse_float_text(it->get<std::string>(), v)) return std::nullopt;
    // A text may parse to NaN or infinity, which would spoil the subtraction in _picture_duration,
    // so these count as unknown.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

bool is_video(const json& s) {
    if (!s.is_object()) return false;
    auto t = s.find("codec_type");
    return t != s.end() && *t == "video";
}

}  // namespace

bool _is_attached_picture(const json& stream) {
    if (!stream.is_object()) return false;
    auto d = stream.find("disposition");
    if (d == stream.end() || !d->is_object()) return false;
    auto a = d->find("attached_pic");
    return a != d->end() && pyformat::truthy(*a);
}

// The result points into `streams`, so it is valid only while that document lives unchanged.
const json* _first_picture_stream(const json& streams) {
    if (!streams.is_array()) return nullptr;
    for (const auto& s : streams)
        if (is_video(s) && !_is_attached_picture(s)) return &s;
    return nullptr;
}

bool _attached_picture_before(const json& streams, const json* stream) {
    if (!streams.is_array()) return false;
    for (const auto& s : streams) {
        // The caller may hold the list's own element or a copy of it, so both address and content
        // are compared. With a null `stream` the whole list is searched.
        if (&s == stream || (stream && s == *stream)) return false;
        if (is_video(s) && _is_attached_picture(s)) return true;
    }
    return false;
}

std::optional<double> _picture_duration(const json& probe, const json& stream) {
    if (auto own = seconds_of(stream, "duration")) return own;
    const json format = probe.is_object() && probe.contains("format") ? probe["format"] : json::object();
    std::optional<double> whole = seconds_of(format, "duration");
    if (!whole) return std::nullopt;
    const std::optional<double> start = seconds_of(format, "start_time");
    // With a duration of 130 and a start_time of 100 the picture lasts 30 seconds. A start at or
    // past the duration would leave nothing, so the duration is then used as it stands.
    if (start && *start > 0 && *start < *whole) return *whole - *start;
    return whole;
}

std::optional<std::pair<long long, long long>> _non_square_sample_aspect(const json& stream) {
    if (!stream.is_object()) return std::nullopt;
    auto it = stream.find("sample_aspect_ratio");
    if (it == stream.end() || !it->is_string()) return std::nullopt;
    const std::string text = it->get<std::string>();
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    long long n = 0, d = 0;
    if (!pyformat::parse_int_text(text.substr(0, colon), n) || !pyformat::parse_int_text(text.substr(colon + 1), d))
        return std::nullopt;
    // "0:1" stops here because of its zero, and "1:1" because both sides are equal.
    if (n <= 0 || d <= 0 || n == d) return std::nullopt;
    return std::make_pair(n, d);
}

std::string _last_error_line(const std::string& stderr_bytes) {
    const std::string text = pyformat::decode_utf8(stderr_bytes, true);
    const char* blanks = " \t\r\n\v\f";
    const auto end = text.find_last_not_of(blanks);
    if (end == std::string::npos) return "";
    // For "a\nb \n" the last non-blank is "b", and searching backwards from it finds the break
    // after "a", so the line is "b".
    const auto nl = text.find_last_of('\n', end);
    const std::string line = text.substr(nl == std::string::npos ? 0 : nl + 1, end + 1 - (nl == std::string::npos ? 0 : nl + 1));
    const auto first = line.find_first_not_of(blanks);
    return first == std::string::npos ? "" : line.substr(first);
}

}  // namespace qvr::ffmpegUtils
