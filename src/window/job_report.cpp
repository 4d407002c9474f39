/*
 * Turns the inputs of a batch into a text report and puts it out. publish drives the rest:
 * report_text makes the paths absolute, quotes them for the target shell and adds the settings as
 * a literal, and report_file_name picks the log's name. The text is complete before the first byte
 * is written, so a value that cannot be read leaves no half report. Apart from the output itself,
 * the functions depend only on their arguments and the host's data.
 */
#include "window/job_report.h"

#include "platform/host.h"
#include "platform/paths.h"
#include "platform/pyformat.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace qvr::job_report {

using json = nlohmann::ordered_json;

// Works on the text alone and never asks the disk, so the path need not exist. "/a/./b//../c"
// splits into a, ., b, an empty part, .. and c; the dot and the empty part are skipped, ".."
// removes b, and "/a/c" is left. A ".." at the root has nothing to remove and is dropped. A
// trailing slash disappears too.
std::string abs_path(const std::string& p) {
    if (p.empty()) return p;
    std::string full = p;
    if (full[0] != '/') {
        std::string cwd = host().current_dir();
        full = cwd + "/" + p;
    }
    // POSIX keeps exactly two leading slashes; one or three and more become one.
    const std::size_t lead = full.find_first_not_of('/');
    // "//srv/x" keeps both slashes, while "///srv/x" has its first other character at index 3 and
    // becomes "/srv/x".
    std::string prefix = (lead == 2) ? "//" : "/";
    std::vector<std::string> parts;
    std::stringstream ss(full);
    std::string comp;
    while (std::getline(ss, comp, '/')) {
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(comp);
    }
    std::string out = prefix;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Any system name other than "Windows" gets the single-quote form. The result includes the outer
// quotes, so an empty value still makes one argument.
std::string shell_quote(const std::string& value, const std::string& system) {
    if (system == "Windows") {
        // The C runtime's rule: backslashes are literal unless they precede a quote.
        std::string out = "\"";
        // Backslashes are counted, not copied, until the next character shows whether they need
        // doubling.
        std::size_t backslashes = 0;
        for (char c : value) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Each pending backslash is doubled and one more escapes the quote: one backslash
                // before a quote becomes three, then the quote.
                out.append(backslashes * 2 + 1, '\\');
                out.push_back('"');
            } else {
                out.append(backslashes, '\\');
                out.push_back(c);
            }
            backslashes = 0;
        }
        // Trailing backslashes stand before the closing quote, so they are doubled; otherwise the
        // last one would escape it.
        out.append(backslashes * 2, '\\');
        out.push_back('"');
        return out;
    }
    std::string out = "'";
    for (char c : value) {
        // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
        // added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string text_literal(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    // Double quotes are used only when they save escaping: it's becomes "it's". A text with both
    // kinds gets single quotes, with its single quotes escaped.
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and pass
    // the test for control characters. As it is they are copied unchanged, which keeps UTF-8 text
    // whole.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out.push_back('\\');
                    out.push_back(static_cast<char>(c));
                } else if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back(q);
    return out;
}

namespace {

// A value in its literal form: texts quoted, flags True/False, numbers in decimal.
std::string literal(const json& v) {
    if (v.is_string()) return text_literal(v.get<std::string>());
    return pyformat::repr(v);
}

// at throws when the key is missing, so incomplete settings end the whole report instead of
// leaving a gap.
const json& member(const json& obj, const char* key) { return obj.at(key); }

bool has(const json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

}  // namespace

// The table fixes the order and the labels of the output. All of its keys must be present in the
// settings, while keys outside it are left out.
std::string advanced_literal(const json& s) {
    struct Entry {
        const char* label;
        const char* key;
    };
    static const Entry entries[] = {{"UseCRF", "use_crf"},
                                    {"CRF", "crf_value"},
                                    {"Preset", "preset"},
                                    {"OutputPixelFormat", "output_pix_fmt"},
                                    {"HWAccel", "hwaccel_enabled"},
                                    {"IncludeAudio", "include_audio"},
                                    {"AudioSampleRate", "audio_samplerate"},
                                    {"VideoTag", "video_tag"},
                                    {"VideoFilter", "video_filter"},
                                    {"AudioFilter", "audio_filter"},
                                    {"ExtraGlobalArgs", "global_args"},
                                    {"ExtraOutputArgs", "output_args"},
                                    {"EncoderOverride", "encoder_override"}};
    std::string out = "{";
    bool first = true;
    for (const auto& e : entries) {
        const json& v = member(s, e.key);
        std::string value;
        // The CRF is printed as a float even when stored as an integer, so 18 appears as 18.0. A
        // CRF that is not a number takes the general form.
        if (std::string(e.key) == "crf_value" && v.is_number()) value = pyformat::float_repr(v.get<double>());
        else value = literal(v);
        out += (first ? "" : ", ") + text_literal(e.label) + ": " + value;
        first = false;
    }
    return out + "}";
}

// Values missing from the preset get the fallbacks below. Conversions may throw, and publish
// relies on that to drop the report.
std::string report_text(const JobInputs& in, const std::string& system) {
    const json& p = in.preset;
    std::string source;
    if (in.mode == "Folder") source = in.input_folder_path;
    else if (in.mode == "File Set") source = in.input_file_list.empty() ? in.input_file_path : in.input_file_list.front();
    else source = in.input_file_path;
    const std::string input_path = abs_path(source);
    const std::string output_folder = abs_path(in.output_folder_path);

    const std::string model = has(p, "name") ? pyformat::str(p["name"]) : "None";
    const std::string orientation = has(p, "orientation") ? pyformat::str(p["orientation"]) : "landscape";
    // Both sides must be present and non-zero, otherwise the resolution stays "unknown".
    std::string resolution = "unknown";
    if (has(p, "video_resolution_x") && has(p, "video_resolution_y") && pyformat::truthy(p["video_resolution_x"]) &&
        pyformat::truthy(p["video_resolution_y"]))
        resolution = std::to_string(pyformat::py_int(p["video_resolution_x"])) + "x" +
                     std::to_string(pyformat::py_int(p["video_resolution_y"]));
    const std::string codec = has(p, "video_codec") ? pyformat::str(p["video_codec"]) : "libkvazaar";
    // A missing rate reads as 48000, but one that is present and null or zero reads as "None".
    std::string audio = "48000";
    if (has(p, "audio_samplerate"))
        audio = pyformat::truthy(p["audio_samplerate"]) ? std::to_string(pyformat::py_int(p["audio_samplerate"]))
                                                        : "None";
    const std::string advanced = advanced_literal(in.settings);

    std::string cmd = "QVREncoder --input " + shell_quote(input_path, system) + " --output " +
                      shell_quote(output_folder, system) + " --model " + shell_quote(model, system);
    if (in.fps30) cmd += " --fps30";
    if (in.disable_rotation) cmd += " --disable-rotation";
    if (in.flip_180) cmd += " --flip180";

    // The placeholder is for the InputPath line only; the command above has already been built
    // from the real path.
    std::string shown_input = input_path;
    if (in.mode == "File Set" && shown_input.empty()) shown_input = "(multiple)";

    std::string t;
    t += "\n";
    t += "=== REPRODUCIBLE CLI COMMAND ===\n";
    t += cmd + "\n";
    t += "\n";
    t += "=== JOB SETTINGS ===\n";
    t += "InputMode: " + in.mode + "\n";
    t += "InputPath: " + shown_input + "\n";
    t += "OutputFolder: " + output_folder + "\n";
    t += "ModelName: " + model + "\n";
    t += "Orientation: " + orientation + "\n";
    t += "OutputResolution: " + resolution + "\n";
    t += "VideoCodec: " + codec + "\n";
    t += "AudioSampleRate: " + audio + "\n";
    t += std::string("ForceFPS: ") + (in.fps30 ? "30" : "native") + "\n";
    t += "Flip180: " + pyformat::bool_text(in.flip_180) + "\n";
    t += "DisableRotation: " + pyformat::bool_text(in.disable_rotation) + "\n";
    t += "TotalFiles: " + std::to_string(in.files.size()) + "\n";
    t += "Advanced: " + advanced + "\n";
    if (in.mode == "Folder" || in.mode == "File Set") {
        t += "\n";
        t += "Files:\n";
        for (const auto& f : in.files) t += abs_path(f) + "\n";
    }
    t += "\n";
    return t;
}

std::string report_file_name(const JobInputs& in) {
    std::string base;
    if (in.mode == "Folder") {
        // Trailing slashes are cut so that the last component is the folder's name:
        // "/videos/trip/" gives "trip_LOG.txt". A lone "/" is kept.
        std::string folder = in.input_folder_path;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        base = paths::path_basename(folder);
    } else if (in.mode == "File Set") {
        base = "FileSet";
    } else {
        base = paths::path_stem(paths::path_basename(in.input_file_path));
    }
    if (base.empty()) base = "QVREncoder";
    return base + "_LOG.txt";
}

// The three outputs are independent: a failure in one does not stop the next.
void publish(const JobInputs& in) {
    std::string text;
    try {
        text = report_text(in, host().system);
    } catch (const std::exception&) {
        return;
    }
    try {
        std::cout << text;
        std::cout.flush();
    } catch (...) {
    }
    {
        // The standard output the process was started with, whatever std::cout is now.
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            // write may take only part of the data, so the loop moves on by the count returned. An
            // error or a zero count ends it, and the log file is still attempted.
            const ssize_t n = ::write(STDOUT_FILENO, data, left);
            if (n <= 0) break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    try {
        // An older log of the same name is overwritten. The output folder is not created here;
        // without it the stream fails to open and the log is skipped.
        std::ofstream f(paths::path_join(abs_path(in.output_folder_path), report_file_name(in)),
                        std::ios::out | std::ios::trunc);
        if (f) f << text;
    } catch (...) {
    }
}

}  // namespace qvr::job_report
