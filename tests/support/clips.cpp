/*
 * Makes small media files by running the system's ffmpeg on synthetic lavfi sources, and reads
 * facts back from files with ffprobe. The standard clips are looked up by key in a shared map
 * first, and ffmpeg runs only when the file is absent. The map and its temporary directory are
 * function-local statics behind one mutex, which stays locked while a clip is made, so two threads
 * cannot build the same one at once. A failed ffmpeg run throws, while video_frame_count turns
 * errors into -1.
 */
#include "support/clips.h"

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"
#include "toolchain/process.h"

namespace qvr::test {

namespace fs = std::filesystem;

std::string run_tool(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    RunResult r = run_capture(o, 120.0);
    if (r.returncode != 0)
        throw std::runtime_error((argv.empty() ? std::string("tool") : argv[0]) + " failed (status " +
                                 std::to_string(r.returncode) + "): " + r.err);
    return r.out;
}

fs::path make_clip(const ClipSpec& spec, const fs::path& out) {
    // A bare name such as "a.mp4" has an empty parent path, so there is no directory to make.
    if (out.has_parent_path()) fs::create_directories(out.parent_path());
    const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    const std::string secs = std::to_string(spec.seconds);
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", "testsrc=size=" + size + ":rate=" + spec.rate};
    if (spec.audio) {
        argv.insert(argv.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=" + std::to_string(spec.sample_rate)});
    }
    // The lavfi sources here have no end of their own, so -t sets the clip's length. With yuv420p
    // the chroma planes are half as wide and half as high, so libx264 needs an even width and
    // height.
    argv.insert(argv.end(), {"-t", secs, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (spec.audio) argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2"});
    argv.push_back(out.string());
    ProcessOptions o;
    o.argv = argv;
    o.stdin_mode = Stdio::Null;
    RunResult r = run_capture(o, 60.0);
    if (r.returncode != 0) throw std::runtime_error("making clip " + out.string() + " failed: " + r.out + r.err);
    return out;
}

namespace {
std::mutex& clip_mutex() {
    static std::mutex m;
    return m;
}
TempDir& clip_dir() {
    static TempDir d("qvr-clips");
    return d;
}
std::map<std::string, fs::path>& clip_cache() {
    static std::map<std::string, fs::path> c;
    return c;
}
fs::path cached(const std::string& key, const ClipSpec& spec, const std::string& ext = ".mp4") {
    std::lock_guard<std::mutex> lock(clip_mutex());
    auto& c = clip_cache();
    auto it = c.find(key);
    // Only the file's existence is checked: a deleted clip is made again, but one changed in place
    // would be handed to later callers as it is. A test that wants to alter a clip should work on
    // a copy.
    if (it != c.end() && fs::exists(it->second)) return it->second;
    fs::path p = make_clip(spec, clip_dir() / (key + ext));
    // Stored only after make_clip has returned, so a failed run leaves no entry and the next call
    // tries again.
    c[key] = p;
    return p;
}
}  // namespace

fs::path landscape_clip(bool with_audio) {
    ClipSpec s;
    s.width = 320;
    s.height = 180;
    s.audio = with_audio;
    return cached(with_audio ? "landscape" : "landscape_silent", s);
}

fs::path portrait_clip(bool with_audio) {
    ClipSpec s;
    s.width = 180;
    s.height = 320;
    s.audio = with_audio;
    return cached(with_audio ? "portrait" : "portrait_silent", s);
}

fs::path audio_only_clip() {
    std::lock_guard<std::mutex> lock(clip_mutex());
    auto& c = clip_cache();
    auto it = c.find("audio_only");
    if (it != c.end() && fs::exists(it->second)) return it->second;
    const fs::path out = clip_dir() / "audio_only.m4a";
    ProcessOptions o;
    o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:a", "aac", out.string()};
    o.stdin_mode = Stdio::Null;
    RunResult r = run_capture(o, 60.0);
    if (r.returncode != 0) throw std::runtime_error("making audio clip failed: " + r.err);
    c["audio_only"] = out;
    return out;
}

fs::path cover_only_clip() {
    std::lock_guard<std::mutex> lock(clip_mutex());
    auto& c = clip_cache();
    auto it = c.find("cover_only");
    if (it != c.end() && fs::exists(it->second)) return it->second;
    const fs::path png = clip_dir() / "cover.png";
    const fs::path out = clip_dir() / "cover_only.m4a";
    ProcessOptions o;
    o.stdin_mode = Stdio::Null;
    o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "color=c=0x00FF00:s=64x64", "-frames:v", "1", png.string()};
    RunResult r = run_capture(o, 60.0);
    if (r.returncode != 0) throw std::runtime_error("making the cover picture failed: " + r.err);
    // Input 0 is the tone and input 1 the picture just made; the two -map options take one stream
    // from each. There is no -t here, so duration=1 in the sine source is what ends the tone.
    o.argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=48000:duration=1", "-i", png.string(), "-map", "0:a", "-map", "1:v",
              "-c:a", "aac", "-c:v", "png", "-disposition:v:0", "attached_pic", out.string()};
    r = run_capture(o, 60.0);
    if (r.returncode != 0) throw std::runtime_error("making the music file failed: " + r.err);
    c["cover_only"] = out;
    return out;
}

std::pair<double, double> stream_durations(const fs::path& file) {
    ProcessOptions o;
    o.argv = {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of",
              "default=noprint_wrappers=1", file.string()};
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    RunResult r = run_capture(o, 60.0);
    std::istringstream in(r.out);
    std::string line, type;
    double v = 0, a = 0;
    // The type is remembered until the duration line that follows it: "codec_type=audio" and then
    // "duration=1.02" put 1.02 in a. Zero means not yet set, so later streams of the same type do
    // not replace the first. "N/A" is passed over because std::stod would throw on it.
    while (std::getline(in, line)) {
        if (line.rfind("codec_type=", 0) == 0) type = line.substr(11);
        if (line.rfind("duration=", 0) == 0 && line != "duration=N/A") {
            const double d = std::stod(line.substr(9));
            if (type == "video" && v == 0) v = d;
            if (type == "audio" && a == 0) a = d;
        }
    }
    return {v, a};
}

}  // namespace qvr::test

namespace qvr::test {

long video_frame_count(const fs::path& file) {
    try {
        // std::stol stops at the first character that is not part of the number, so the newline at
        // the end does no harm. Empty output, as from a file without video, makes it throw and so
        // gives -1 as well.
        return std::stol(run_tool({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                   "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()}));
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace qvr::test
