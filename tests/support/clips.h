#pragma once
// Tiny real clips made with the system's /usr/bin/ffmpeg from lavfi sources
// (H.264 in MP4, 30000/1001 frames per second, about 1 s, AAC 48000 Hz stereo when
// with audio). The standard clips are made once per test process in a temporary
// directory that is removed at exit.

#include <filesystem>
#include <utility>
#include <string>
#include <vector>

namespace qvr::test {

struct ClipSpec {
    int width = 320;
    int height = 180;
    bool audio = true;
    double seconds = 1.0;
    std::string rate = "30000/1001";
    int sample_rate = 48000;
};

// Runs a tool (the system ffmpeg or ffprobe, say) with nothing on its input and returns
// what it wrote to its standard output; throws std::runtime_error with its error output
// when it fails.
std::string run_tool(const std::vector<std::string>& argv);

// Makes a clip at out (throws std::runtime_error with ffmpeg's output on failure).
std::filesystem::path make_clip(const ClipSpec& spec, const std::filesystem::path& out);

// Cached standard clips: 320x180 landscape and 180x320 portrait, with or without audio.
std::filesystem::path landscape_clip(bool with_audio = true);
std::filesystem::path portrait_clip(bool with_audio = true);
// An audio-only file (M4A, 1 s of a sine tone).
std::filesystem::path audio_only_clip();
// A music file: 1 s of a sine tone (AAC in M4A) and a 64x64 PNG cover picture, the
// file's only video stream, marked as an attached picture.
std::filesystem::path cover_only_clip();

// Durations in seconds of a file's first video and first audio stream (0 when missing).
std::pair<double, double> stream_durations(const std::filesystem::path& file);

// The number of frames of a file's first video stream, as decoded (-1 when unreadable).
long video_frame_count(const std::filesystem::path& file);

}  // namespace qvr::test
