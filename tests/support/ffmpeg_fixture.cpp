/*
 * Sets up folders of real or fake ffmpeg tools and the surroundings in which code finds and runs
 * them. FfmpegDir fills a temporary folder with symlinks to the system's tools or with generated
 * shell scripts that print prepared text and log their arguments, which calls reads back.
 * FfmpegDirScope, HostScope and StdoutCapture swap process-wide state (the host description, the
 * stream buffers) on construction and put the old value back on destruction, so scopes that
 * overlap must end in the reverse order of their start.
 */
#include "support/ffmpeg_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "toolchain/ffmpeg_utils.h"

namespace qvr::test {

namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell expands nothing. A quote in s closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

void make_executable(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// Closes the argument list of one run in the log. An argument equal to this text would split that
// run in two.
const char* kEnd = "<<end>>";

}  // namespace

std::string encoders_listing(const std::vector<std::string>& video, const std::vector<std::string>& audio,
                             const std::vector<std::string>& subtitle) {
    std::ostringstream s;
    s << "Encoders:\n"
      << " V..... = Video\n"
      << " A..... = Audio\n"
      << " S..... = Subtitle\n"
      << " .F.... = Frame-level multithreading\n"
      << " ..S... = Slice-level multithreading\n"
      << " ...X.. = Codec is experimental\n"
      << " ....B. = Supports draw_horiz_band\n"
      << " .....D = Supports direct rendering method 1\n"
      << " ------\n";
    for (const auto& v : video) s << " V....D " << v << "              fake video encoder " << v << "\n";
    for (const auto& a : audio) s << " A....D " << a << "                  fake audio encoder " << a << "\n";
    for (const auto& t : subtitle) s << " S..... " << t << "                  fake subtitle encoder " << t << "\n";
    return s.str();
}

std::string hwaccels_listing(const std::vector<std::string>& methods) {
    std::string s = "Hardware acceleration methods:\n";
    for (const auto& m : methods) s += m + "\n";
    return s + "\n";
}

std::string version_output(const std::string& version, const std::string& configuration,
                           const std::string& built_line) {
    return "ffmpeg version " + version + " Copyright (c) 2000-2024 the FFmpeg developers\n" + built_line + "\n" +
           "configuration: " + configuration + "\n" + "libavutil      58. 29.100 / 58. 29.100\n";
}

FfmpegDir::FfmpegDir() : dir_("qvr-ffdir") {}

FfmpegDir::~FfmpegDir() {
    // Every run of a fake tool noted its pid and start time: the ones still running (a
    // hanging or stubborn fake that the code under test failed to end) are killed here,
    // with a SIGKILL of our own, so that none outlives the test and holds its pipes.
    std::ifstream runs(path() / "fake-runs.log");
    long pid = 0;
    std::string started;
    while (runs >> pid >> started) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // The text after ") " starts at the state, which is field 3, so field n lands at index n -
        // 3. The start time, field 22, is fields[19], and at least 20 entries are needed to reach
        // it.
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> fields;
        for (std::string f; rest >> f;) fields.push_back(f);
        // Field 3 is the state, field 22 the start time: the same process, not a reused pid.
        if (fields.size() < 20 || fields[0] == "Z" || fields[19] != started) continue;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

FfmpegDir& FfmpegDir::link_real_ffmpeg() {
    // create_symlink fails when the name already exists, so an earlier fake or link has to go
    // first.
    remove("ffmpeg");
    fs::create_symlink(kSystemFfmpeg, path() / "ffmpeg");
    return *this;
}

FfmpegDir& FfmpegDir::link_real_ffprobe() {
    remove("ffprobe");
    fs::create_symlink(kSystemFfprobe, path() / "ffprobe");
    return *this;
}

FfmpegDir& FfmpegDir::link_real() {
    link_real_ffmpeg();
    return link_real_ffprobe();
}

fs::path FfmpegDir::write_script(const std::string& name, const std::string& body) {
    // An old symlink must be gone before the script is written: an ordinary open for writing would
    // follow it to the real tool.
    remove(name);
    const fs::path p = path() / name;
    write_file(p, "#!/bin/sh\n" + body);
    make_executable(p);
    return p;
}

// The script hands its call on to the real ffprobe unless "-select_streams a" occurs in it; prev
// holds the argument before, so the pair is found at any position. fail_sh has to exit by itself,
// or the loop goes on and the real tool runs after all.
FfmpegDir& FfmpegDir::ffprobe_failing_audio(const std::string& fail_sh) {
    write_script("ffprobe",
                 "prev=''\n"
                 "for a in \"$@\"; do\n"
                 "  if [ \"$prev\" = -select_streams ] && [ \"$a\" = a ]; then " + fail_sh + "; fi\n"
                 "  prev=$a\n"
                 "done\n"
                 "exec " + std::string(kSystemFfprobe) + " \"$@\"\n");
    return *this;
}

void FfmpegDir::remove(const std::string& name) {
    // With the error code overload a missing file, or any other failure to remove, does not throw.
    std::error_code ec;
    fs::remove(path() / name, ec);
}

fs::path FfmpegDir::argv_log(const std::string& name) const { return path() / (name + ".argv.log"); }

// Puts the prepared texts in data files that the script prints with cat, so they need no shell
// quoting. The script notes its pid and arguments first, then answers a listing query or acts out
// a run in this order: delay, output, error output, extra_sh, output file, hang, exit.
FfmpegDir& FfmpegDir::fake(const std::string& name, const FakeTool& spec) {
    const fs::path data = path() / (name + ".data");
    fs::create_directories(data);
    write_file(data / "encoders", spec.encoders);
    write_file(data / "hwaccels", spec.hwaccels);
    write_file(data / "version", spec.version);
    write_file(data / "stdout", spec.stdout_text);
    write_file(data / "stderr", spec.stderr_text);
    write_file(data / "output", spec.output_text);
    const std::string d = sh_quote(data.string());
    const std::string log = sh_quote(argv_log(name).string());
    std::ostringstream s;
    // exec keeps the pid and the start time, so a fake that has turned into sleep still matches
    // this entry in the destructor. cut counts by spaces, which is right only while the tool's
    // name has none.
    s << "echo \"$$ $(cut -d' ' -f22 /proc/$$/stat)\" >> " << sh_quote((path() / "fake-runs.log").string()) << "\n";
    s << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " << log << "; done\n";
    s << "printf '%s\\n' '" << kEnd << "' >> " << log << "\n";
    // An ignored signal stays ignored across exec, so the later sleep does not end on SIGTERM
    // either.
    if (spec.ignore_term) s << "trap '' TERM\n";
    s << "mode=run\n";
    s << "for a in \"$@\"; do case \"$a\" in -encoders) mode=encoders;; -hwaccels) mode=hwaccels;; -version) "
         "mode=version;; esac; done\n";
    // The mode doubles as the name of the data file: -hwaccels sets mode=hwaccels and prints the
    // file hwaccels.
    s << "if [ \"$mode\" != run ]; then cat " << d << "/$mode;";
    if (spec.listings_hang) s << " exec sleep 3600;";
    s << " exit " << spec.exit_code << "; fi\n";
    if (spec.delay_s > 0) s << "sleep " << spec.delay_s << "\n";
    s << "cat " << d << "/stdout\n";
    s << "cat " << d << "/stderr >&2\n";
    if (!spec.extra_sh.empty()) s << spec.extra_sh << "\n";
    if (!spec.output_text.empty() && name.rfind("ffmpeg", 0) == 0) {
        s << "out=''; prev=''\n";
        // Picks the last argument ending in .mp4 that does not follow -i: for "-i in.mp4 -c copy
        // out.mp4" that is out.mp4.
        s << "for a in \"$@\"; do case \"$a\" in *.mp4) [ \"$prev\" = -i ] || out=\"$a\";; esac; prev=\"$a\"; done\n";
        // The braces bring the redirection to $out under 2>/dev/null too, so a target that cannot
        // be opened adds no shell message to the fake's error output.
        s << "if [ -n \"$out\" ]; then { cat " << d << "/output > \"$out\"; } 2>/dev/null; fi\n";
    }
    if (spec.hang) s << "exec sleep 3600\n";
    s << "exit " << spec.exit_code << "\n";
    write_script(name, s.str());
    return *this;
}

std::vector<std::vector<std::string>> FfmpegDir::calls(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(argv_log(name)));
    std::string line;
    std::vector<std::string> cur;
    // A run without arguments gives an empty vector, and an empty argument an empty string. Lines
    // after the last end mark are dropped, as that run has not finished its entry. An argument
    // with a newline in it comes back as two.
    while (std::getline(in, line)) {
        if (line == kEnd) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(line);
        }
    }
    return out;
}

namespace {
HostInfo scoped_host(const fs::path& dir, HostInfo h) {
    // Only an empty system name is filled in, so a base host that names another system keeps it.
    h.system = h.system.empty() ? "Linux" : h.system;
    h.frozen = false;
    h.unpack_dir.clear();
    h.compiled_marker = false;
    h.cwd = dir.string();
    return h;
}
}  // namespace

FfmpegDirScope::FfmpegDirScope(const fs::path& dir) : FfmpegDirScope(dir, [] {
    HostInfo h = host();
    h.system = "Linux";
    return h;
}()) {}

FfmpegDirScope::FfmpegDirScope(const fs::path& dir, HostInfo base_host) : old_(host()) {
    set_host(scoped_host(dir, std::move(base_host)));
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    // Cleared after the new host is set, so that entries made under the old one are not carried
    // over. What the call prints goes to sink, and std::cout must get its own buffer back before
    // sink is destroyed.
    ffmpegUtils::clear_cmd_cache();
    std::cout.rdbuf(old);
}

FfmpegDirScope::~FfmpegDirScope() {
    set_host(old_);
    std::ostringstream sink;
    auto* old = std::cout.rdbuf(sink.rdbuf());
    ffmpegUtils::clear_cmd_cache();
    std::cout.rdbuf(old);
}

struct StdoutCapture::Impl {
    std::ostringstream buf, err;
    std::streambuf* old = nullptr;
    // Stays null when std::cerr is not captured, which tells the destructor to leave that stream
    // alone.
    std::streambuf* old_err = nullptr;
};

StdoutCapture::StdoutCapture(bool with_stderr) : impl_(new Impl) {
    // Text already pending goes to the old buffer first. Only what is written through the C++
    // stream is captured: printf and child processes write past it.
    std::cout.flush();
    impl_->old = std::cout.rdbuf(impl_->buf.rdbuf());
    if (with_stderr) impl_->old_err = std::cerr.rdbuf(impl_->err.rdbuf());
}

StdoutCapture::~StdoutCapture() {
    // The streams get their old buffers back before impl_ is deleted, or they would point into
    // freed memory.
    std::cout.rdbuf(impl_->old);
    if (impl_->old_err) std::cerr.rdbuf(impl_->old_err);
    delete impl_;
}

std::string StdoutCapture::text() const { return impl_->buf.str(); }

std::string StdoutCapture::err() const { return impl_->err.str(); }

std::vector<std::string> StdoutCapture::lines_except(const std::string& prefix) const {
    std::vector<std::string> out;
    // lines() returns a fresh vector that lives as long as the loop, so its strings can be moved
    // out. An empty prefix matches every line and leaves nothing.
    for (auto& l : lines())
        if (l.rfind(prefix, 0) != 0) out.push_back(std::move(l));
    return out;
}

HostScope::HostScope(const HostInfo& info) : old_(host()) { set_host(info); }

HostScope::HostScope(const std::string& system, const std::string& cwd, bool packaged, const std::string& home)
    : old_(host()) {
    HostInfo h = old_;
    h.system = system;
    h.frozen = false;
    h.unpack_dir.clear();
    h.compiled_marker = packaged;
    h.containing_dir.clear();
    // An empty cwd or home means keep the current host's value, not clear it.
    if (!cwd.empty()) h.cwd = cwd;
    if (!home.empty()) h.home = home;
    set_host(h);
}

HostScope::~HostScope() { set_host(old_); }

// A newline at the end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> StdoutCapture::lines() const {
    return lines_of(text());
}

bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace qvr::test
