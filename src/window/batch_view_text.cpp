/*
 * Builds the short texts that the batch view shows, from plain values and the task's JSON, without
 * touching widgets or keeping state. Durations go through format_duration, which the plan, the
 * result status and the summary share, so they read alike. Task values are read with the
 * Python-like conversions of pyformat, and a task that cannot be read gives an empty plan instead
 * of an exception.
 */
#include "window/batch_view_text.h"

#include "platform/paths.h"
#include "platform/pyformat.h"

#include <cmath>
#include <cstdio>

namespace qvr::batch_view {

using json = nlohmann::ordered_json;

// nearbyint follows the current rounding mode, which by default sends halves to the even number:
// 2.5 gives 2 and 3.5 gives 4. The value must fit a long long; format_duration checks that before
// it calls.
long long round_half_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

std::string format_duration(std::optional<double> seconds) {
    if (!seconds || std::isnan(*seconds)) return "-";
    // Negative infinity also ends up as 0 here; positive infinity is caught by the range test
    // below.
    double s = *seconds < 0.0 ? 0.0 : *seconds;
    // Beyond the counter's range there is no whole number of seconds to show.
    if (!(s < 9.2e18)) return "-";
    const long long whole = round_half_even(s);
    // 3725 gives 1 hour, 125 / 60 = 2 minutes and 5 seconds. Once a larger unit is shown the
    // smaller ones stay even at zero, as in "1h 0m 5s".
    const long long h = whole / 3600, m = (whole % 3600) / 60, r = whole % 60;
    if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(r) + "s";
    if (m > 0) return std::to_string(m) + "m " + std::to_string(r) + "s";
    return std::to_string(r) + "s";
}

namespace {

// The value of a key, or `fallback` when the key is missing.
json get(const json& t, const char* key, const json& fallback) {
    // A key that holds null counts as present, so null is returned and not the fallback.
    auto it = t.find(key);
    return it == t.end() ? fallback : *it;
}

// int(value or 0)
long long int_or_zero(const json& v) { return pyformat::truthy(v) ? pyformat::py_int(v) : 0; }

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& what, const std::string& with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
        s.replace(pos, what.size(), with);
        pos += with.size();
    }
    return s;
}

}  // namespace

std::string describe_plan(const BatchTask& t) {
    try {
        if (!t.is_object()) return "";
        std::vector<std::string> parts;
        // Only a missing or null value leaves this part out; a 0 is shown as "transpose=0".
        if (t.contains("transpose") && !t["transpose"].is_null())
            parts.push_back("transpose=" + std::to_string(pyformat::py_int(t["transpose"])));
        if (pyformat::truthy(get(t, "rotate180", false))) parts.push_back("rot=180");
        if (t.contains("fps") && !t["fps"].is_null())
            parts.push_back("fps=" + std::to_string(pyformat::py_int(t["fps"])));
        parts.push_back("pad=" + std::to_string(pyformat::py_int(get(t, "output_x", 0))) + "x" +
                        std::to_string(pyformat::py_int(get(t, "output_y", 0))));
        // Drops the library prefix, so "libkvazaar" reads "kvazaar". A missing or empty codec is
        // shown as h264.
        std::string codec = replace_all(pyformat::str(get(t, "video_codec", "")), "lib", "");
        parts.push_back("codec=" + (codec.empty() ? std::string("h264") : codec));
        const long long audio = int_or_zero(get(t, "audio_samplerate", 0));
        if (audio > 0) parts.push_back("audio=" + std::to_string(audio) + "Hz");
        const std::string enc = pyformat::strip(pyformat::str(get(t, "adv_encoder_override", "")));
        if (!enc.empty()) parts.push_back("enc=" + enc);
        const long long frames = int_or_zero(get(t, "plan_frames", 0));
        const long long fps = int_or_zero(get(t, "plan_fps_used", 0));
        // Both must be positive, which also rules out a division by zero: 1950 frames at 30 fps
        // give 65 seconds, "~1m 5s".
        if (frames > 0 && fps > 0)
            parts.push_back("~" + format_duration(static_cast<double>(
                                      round_half_even(static_cast<double>(frames) / static_cast<double>(fps)))));
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
        return out;
    } catch (...) {
        // One value that cannot be converted empties the whole text, including the parts already
        // collected.
        return "";
    }
}

std::string result_status(int code, std::optional<double> elapsed_s) {
    const std::string word = code == 0 ? "Done" : "Error";
    if (!elapsed_s) return word;
    return word + " (" + format_duration(elapsed_s) + ")";
}

// The index counts from zero: index 1 of 3 gives "(2/3)".
std::string current_file_caption(const std::string& path, int index, int total) {
    const std::string name = paths::path_basename(path);
    if (total > 1) return name + " (" + std::to_string(index + 1) + "/" + std::to_string(total) + ")";
    return name;
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Cancellation is tested first and wins over the counts; its text leaves out the throughput even
// when one is given. Times and throughput are added only when they are known.
Summary batch_summary(bool cancelled, int s, int f, int n, std::optional<double> total_s,
                      std::optional<double> average_fps) {
    const std::string S = std::to_string(s), F = std::to_string(f), N = std::to_string(n);
    if (cancelled) {
        std::string text = "Operation cancelled. Completed " + S + "/" + N + " files.";
        if (total_s) text += "\nTotal time: " + format_duration(total_s);
        return {"Process Cancelled", text};
    }
    // Three successes and one failure out of four read "Completed 3/4 files. 1 failed."
    if (n > 1) {
        std::string text = "Completed " + S + "/" + N + " files. " + F + " failed.";
        if (total_s) text += "\nTotal time: " + format_duration(total_s);
        if (average_fps) text += "\nAverage throughput: " + one_decimal(*average_fps) + " fps";
        return {"Batch Complete", text};
    }
    if (s == 1) {
        std::string text = "Operation finished successfully!";
        if (total_s) text += "\nTime: " + format_duration(total_s);
        if (average_fps) text += "\nThroughput: " + one_decimal(*average_fps) + " fps";
        return {"Process Complete", text};
    }
    // For a single file that neither succeeded nor failed, the last line reports a cancelled
    // operation.
    if (f == 1) return {"Process Error", "No video stream found or an error occurred!"};
    return {"Process Complete", "Operation cancelled!"};
}

}  // namespace qvr::batch_view
