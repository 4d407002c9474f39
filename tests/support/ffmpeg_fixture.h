#pragma once
// Temporary FFmpeg directories for tests: fake ffmpeg/ffprobe shell scripts with
// scripted listings, outputs, exit codes, delays and an argument log, or links to the
// system's /usr/bin/ffmpeg and /usr/bin/ffprobe; and a scope that makes a directory
// the FFmpeg directory in force (through the host description's working directory,
// which an unpackaged run uses) with the command cache cleared.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/temp_dir.h"

namespace qvr::test {

// The smallest whole MP4 as the program checks one: an `ftyp` box, a `free` box holding
// `payload` (none when it is empty) and an empty `moov` box.
inline std::string minimal_mp4(const std::string& payload = "") {
    auto box = [](const char* type, const std::string& body) {
        const std::size_t n = 8 + body.size();
        std::string b;
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((n >> shift) & 0xff));
        return b + type + body;
    };
    std::string out = box("ftyp", std::string("isom\0\0\x02\0", 8));
    if (!payload.empty()) out += box("free", payload);
    return out + box("moov", "");
}

// What a fake tool does. The script answers "-encoders", "-hwaccels" and "-version"
// (anywhere among its arguments) with the matching text and exit_code; every other
// call sleeps delay_s, writes stdout_text and stderr_text, runs extra_sh, and exits
// with exit_code (or hangs for ever when `hang` is set).
struct FakeTool {
    std::string encoders;     // text printed for -encoders
    std::string hwaccels;     // text printed for -hwaccels
    std::string version;      // text printed for -version
    std::string stdout_text;  // printed on other calls
    std::string stderr_text;  // printed to standard error on other calls
    int exit_code = 0;
    double delay_s = 0.0;     // sleep before the output of other calls
    bool hang = false;        // after the output, sleep "for ever" (exec sleep 3600)
    bool ignore_term = false; // ignore SIGTERM (only SIGKILL ends it)
    std::string extra_sh;     // shell code run before the exit on other calls
    bool listings_hang = false;  // the listing/version answers hang as well
    // Written by a tool named "ffmpeg...", like its output, to the last argument ending
    // in ".mp4" that does not follow "-i" (before the exit or the hang); "" writes nothing.
    std::string output_text = minimal_mp4("fake encode\n");
};

// Listing text in the shape of `ffmpeg -hide_banner -encoders`: the legend, a dashed
// line, then one line per encoder (" V....D libx264  ...", " A....D aac  ...").
std::string encoders_listing(const std::vector<std::string>& video, const std::vector<std::string>& audio,
                             const std::vector<std::string>& subtitle = {});
// "Hardware acceleration methods:" and one method per line.
std::string hwaccels_listing(const std::vector<std::string>& methods);
// A `ffmpeg -version` text: version word, built-with line, configuration line.
std::string version_output(const std::string& version, const std::string& configuration,
                           const std::string& built_line = "built with gcc 12 (Debian 12.2.0-14)");

class FfmpegDir {
public:
    FfmpegDir();
    // Kills every run of its fake tools that is still going (see fake()).
    ~FfmpegDir();
    FfmpegDir(const FfmpegDir&) = delete;
    FfmpegDir& operator=(const FfmpegDir&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }
    std::string str() const { return dir_.str(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    // Symbolic links named ffmpeg / ffprobe to the system tools.
    FfmpegDir& link_real_ffmpeg();
    FfmpegDir& link_real_ffprobe();
    FfmpegDir& link_real();  // both

    // Fake tools (name "ffmpeg", "ffprobe", or any other, e.g. "ffmpeg.exe").
    FfmpegDir& fake(const std::string& name, const FakeTool& spec);
    FfmpegDir& fake_ffmpeg(const FakeTool& spec) { return fake("ffmpeg", spec); }
    FfmpegDir& fake_ffprobe(const FakeTool& spec) { return fake("ffprobe", spec); }
    // An executable script with the given body after "#!/bin/sh\n".
    std::filesystem::path write_script(const std::string& name, const std::string& body);
    // An ffprobe that runs the system's, except for the audio query ("-select_streams
    // a"), where it runs the shell code `fail_sh` instead (which ends it: "exit 1",
    // "kill -9 $$").
    FfmpegDir& ffprobe_failing_audio(const std::string& fail_sh);
    void remove(const std::string& name);

    // Argument lists of every call of a fake tool, in call order (argv[0] excluded).
    std::vector<std::vector<std::string>> calls(const std::string& name = "ffmpeg") const;
    std::filesystem::path argv_log(const std::string& name = "ffmpeg") const;

private:
    TempDir dir_;
};

// Makes dir the FFmpeg directory in force (an unpackaged Linux host whose working
// directory is dir, other host fields kept unless a host is given) and clears the
// command cache; restores the previous host and clears the cache again on exit.
class FfmpegDirScope {
public:
    explicit FfmpegDirScope(const std::filesystem::path& dir);
    FfmpegDirScope(const std::filesystem::path& dir, HostInfo base_host);
    ~FfmpegDirScope();
    FfmpegDirScope(const FfmpegDirScope&) = delete;
    FfmpegDirScope& operator=(const FfmpegDirScope&) = delete;

private:
    HostInfo old_;
};

// The lines of a text, without their line breaks; a last line without one is kept.
std::vector<std::string> lines_of(const std::string& text);

// Replaces std::cout (and, when asked, std::cerr) for the scope and collects the text.
class StdoutCapture {
public:
    explicit StdoutCapture(bool with_stderr = false);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string text() const;
    // What went to std::cerr ("" unless with_stderr).
    std::string err() const;
    std::vector<std::string> lines() const;
    // The lines that do not start with `prefix`.
    std::vector<std::string> lines_except(const std::string& prefix) const;

private:
    struct Impl;
    Impl* impl_;
};

// Replaces the host description for the scope and puts the earlier one back.
class HostScope {
public:
    explicit HostScope(const HostInfo& info);
    // The running host with another system name, an unpackaged run (or a packaged one
    // with the program's own marker), and when given another working directory (which
    // chooses the FFmpeg directory of an unpackaged run) and home.
    explicit HostScope(const std::string& system, const std::string& cwd = "", bool packaged = false,
                       const std::string& home = "");
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;

private:
    HostInfo old_;
};

// Whether a line equal to `line` is among `lines`.
bool contains_line(const std::vector<std::string>& lines, const std::string& line);

// Paths of the system tools.
inline const char* kSystemFfmpeg = "/usr/bin/ffmpeg";
inline const char* kSystemFfprobe = "/usr/bin/ffprobe";

}  // namespace qvr::test
