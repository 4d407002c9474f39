#pragma once
// The compliance check of one video file against a model preset, and the JSON text
// of the validation report.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace qvr::cli {

// Probe of one file: the parsed ffprobe JSON (throws on failure).
using ProbeFn = std::function<nlohmann::ordered_json(const std::string& path)>;

// Codec family tests (names compared in lower case).
bool is_hevc_codec(const std::string& name);
bool is_h264_codec(const std::string& name);

// One file's result record: path, filename, compliant, checks, [error]. Never throws:
// any failure of the probe or of reading a value is recorded as "error".
// default_samplerate is used when the preset has no audio_samplerate.
nlohmann::ordered_json check_video_compliance(const std::string& filepath,
                                              const nlohmann::ordered_json& preset,
                                              const ProbeFn& probe, long long default_samplerate);

// "2026-03-01T09:30:15.250000Z"; the fraction is left out at a whole second.
std::string format_utc_iso(std::chrono::system_clock::time_point t);

// JSON text with two-space indentation, members in stored order, every character
// outside printable ASCII escaped as \uXXXX (lower-case hex; bytes that are not valid
// UTF-8 as \udcXX), no line break at the end.
std::string dump_report_json(const nlohmann::ordered_json& value);

}  // namespace qvr::cli
