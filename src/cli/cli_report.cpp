/*
 * Checks a probed video against a preset and writes reports as indented JSON.
 * check_video_compliance picks the first usable video and audio streams from the probe's result
 * and records expected, actual and passed for each check; a standard exception on the way becomes
 * an "error" entry instead of reaching the caller. dump_report_json walks a value recursively with
 * its own string escaping, which keeps the text pure ASCII whatever bytes a file name holds.
 * format_utc_iso supplies timestamps in UTC.
 */
#include "cli/cli_report.h"

#include <cstdio>
#include <ctime>

#include "cli/cli_values.h"
#include "platform/paths.h"
#include "toolchain/probe_streams.h"

namespace qvr::cli {

using json = nlohmann::ordered_json;

namespace {

// Encoder names stand beside format names because a preset may name the encoder (libx265) while
// the probe reports the format (hevc). Names are compared whole after lower(), so entries must be
// lower case.
const char* const kHevc[] = {"hevc", "h265", "libkvazaar", "libx265", "x265"};
const char* const kH264[] = {"h264", "avc", "libx264", "x264"};

// A missing key and a null both give an empty string; another non-string value gives its JSON
// text, so the number 1 becomes "1".
std::string text_or_empty(const json& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string format_size(long long w, long long h) { return std::to_string(w) + "x" + std::to_string(h); }

void append_u(std::string& out, unsigned cp) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
}

void escape_string(std::string& out, const std::string& s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    // DEL (0x7f) is escaped too, although JSON does not require it.
                    if (c < 0x20 || c == 0x7f) append_u(out, c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; a byte that does not start a valid one is shown
        // as a lone surrogate \udcXX, the way file names with such bytes are decoded.
        int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // A sequence cut short by the end of the string fails here, before the loop could read
        // past it.
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                ok = false;
        }
        if (!ok) {
            append_u(out, 0xDC00 + c);
            // Only the bad byte is skipped, so the next one is tried as the start of a new
            // sequence.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the code point into a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
            // give 0xD83D and whose lower ten give 0xDE00.
            cp -= 0x10000;
            append_u(out, 0xD800 + (cp >> 10));
            append_u(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u(out, cp);
        }
        i += len;
    }
    out += '"';
}

// level is the nesting depth, at two spaces each. The caller has already written the indent or the
// key before the value, so only members and the closing bracket are indented here.
void dump_value(std::string& out, const json& v, int level) {
    const std::string pad(2 * (level + 1), ' ');
    const std::string close_pad(2 * level, ' ');
    switch (v.type()) {
        case json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += "{\n";
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                out += pad;
                escape_string(out, it.key());
                out += ": ";
                dump_value(out, it.value(), level + 1);
            }
            out += "\n" + close_pad + "}";
            return;
        }
        case json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += "[\n";
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ",\n";
                first = false;
                out += pad;
                dump_value(out, e, level + 1);
            }
            out += "\n" + close_pad + "]";
            return;
        }
        case json::value_t::string: escape_string(out, v.get<std::string>()); return;
        default: out += v.dump(); return;
    }
}

}  // namespace

bool is_hevc_codec(const std::string& name) {
    const std::string l = lower(name);
    for (const char* n : kHevc)
        if (l == n) return true;
    return false;
}

bool is_h264_codec(const std::string& name) {
    const std::string l = lower(name);
    for (const char* n : kH264)
        if (l == n) return true;
    return false;
}

// The result starts as not compliant, and only the end of the checks can change that. After a
// failure midway, the checks recorded so far stay in the result beside the error.
json check_video_compliance(const std::string& filepath, const json& preset, const ProbeFn& probe,
                            long long default_samplerate) {
    json result = json::object();
    result["path"] = filepath;
    result["filename"] = paths::path_basename(filepath);
    result["compliant"] = false;
    result["checks"] = json::object();
    // ordered_json keeps its members in a vector, so adding a new key to result can move them.
    // This reference must not be used after such an insertion.
    json& checks = result["checks"];
    try {
        const json info = probe(filepath);
        const json& streams = require_key(info, "streams");
        // Both pointers lead into info, which must stay alive and unchanged while they are used.
        const json* video = nullptr;
        const json* audio = nullptr;
        if (!streams.is_array()) throw ValueFailure("TypeError", "'streams' is not a list");
        for (const auto& s : streams) {
            if (!s.is_object()) continue;
            auto t = s.find("codec_type");
            if (t == s.end()) continue;
            // A cover picture attached to the file is not its video.
            if (!video && *t == "video" && !ffmpegUtils::_is_attached_picture(s)) video = &s;
            if (!audio && *t == "audio") audio = &s;
        }
        if (!video) {
            result["error"] = "No video stream found";
            return result;
        }
        // The fallback covers a missing key only; a key that holds null is passed on as null.
        auto value_or = [](const json& obj, const char* key, const json& fallback) -> json {
            auto it = obj.find(key);
            return it == obj.end() ? fallback : *it;
        };

        // Resolution
        const long long aw = to_int(value_or(*video, "width", 0));
        const long long ah = to_int(value_or(*video, "height", 0));
        const long long ew = to_int(value_or(preset, "video_resolution_x", 0));
        const long long eh = to_int(value_or(preset, "video_resolution_y", 0));
        checks["resolution"] = json{{"expected", format_size(ew, eh)},
                                    {"actual", format_size(aw, ah)},
                                    {"passed", aw == ew && ah == eh}};

        // Codec
        const std::string actual_codec = lower(text_or_empty(*video, "codec_name"));
        const std::string expected_codec = lower(text_or_empty(preset, "video_codec"));
        // Names of one family match each other, so a preset with libx265 accepts a stream reported
        // as hevc. Codecs outside both families must have equal names.
        const bool codec_ok = (is_hevc_codec(actual_codec) && is_hevc_codec(expected_codec)) ||
                              (is_h264_codec(actual_codec) && is_h264_codec(expected_codec)) ||
                              actual_codec == expected_codec;
        checks["codec"] = json{{"expected", expected_codec}, {"actual", actual_codec}, {"passed", codec_ok}};

        // Codec tag
        const std::string tag = lower(strip(text_or_empty(*video, "codec_tag_string")));
        // HEVC on either side is enough to demand the tag, so an hevc file tagged hev1 fails.
        // Without HEVC any tag passes.
        const bool needs_tag = is_hevc_codec(actual_codec) || is_hevc_codec(expected_codec);
        checks["video_tag"] = json{{"expected", needs_tag ? "hvc1" : "(none required)"},
                                   {"actual", tag.empty() ? "(none)" : tag},
                                   {"passed", !needs_tag || tag == "hvc1"}};

        // Audio sample rate
        auto rate_it = preset.find("audio_samplerate");
        // The caller's default applies only when the preset has no rate of its own.
        const long long expected_rate =
            rate_it == preset.end() ? default_samplerate : to_int(*rate_it);
        if (audio) {
            // ffprobe gives the rate as text, such as "48000"; it is compared as a number.
            const long long actual_rate = to_int(value_or(*audio, "sample_rate", 0));
            checks["audio_samplerate"] =
                json{{"expected", expected_rate}, {"actual", actual_rate}, {"passed", actual_rate == expected_rate}};
        } else {
            // A video without sound fails this check, and so the whole file.
            checks["audio_samplerate"] = json{{"expected", expected_rate},
                                              {"actual", nullptr},
                                              {"passed", false},
                                              {"note", "No audio stream found"}};
        }

        bool all = true;
        for (const auto& [name, check] : checks.items()) {
            auto p = check.find("passed");
            // A check whose "passed" is missing or not a boolean counts as failed.
            if (p == check.end() || !p->is_boolean() || !p->get<bool>()) all = false;
        }
        result["compliant"] = all;
    } catch (const std::exception& e) {
        result["compliant"] = false;
        result["error"] = e.what();
    }
    return result;
}

std::string format_utc_iso(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto us_total = duration_cast<microseconds>(t.time_since_epoch()).count();
    long long secs = us_total / 1000000;
    long long us = us_total % 1000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. One
    // microsecond before the epoch gives 0 s and -1 us, corrected to -1 s and 999999 us, hence
    // 1969-12-31T23:59:59.999999Z.
    if (us < 0) {
        us += 1000000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would share a static buffer between threads.
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // Whole seconds get no fraction; otherwise it has six digits, so 5 us is ".000005".
    if (us != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06lld", us);
        out += frac;
    }
    return out + "Z";
}

// Keys come out in the order of their insertion, and no line break follows the last bracket.
std::string dump_report_json(const json& value) {
    std::string out;
    dump_value(out, value, 0);
    return out;
}

}  // namespace qvr::cli
