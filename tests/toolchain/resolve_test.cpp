// Executable resolution inside the FFmpeg directory, the command cache, the FFmpeg
// child environment and the small path helpers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host.h"
#include "support/ffmpeg_fixture.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::ffmpegUtils {
namespace {

namespace fs = std::filesystem;
using test::contains_line;
using test::FakeTool;
using test::FfmpegDir;
using test::FfmpegDirScope;
using test::StdoutCapture;

// Searching backwards from position 0 can match only at the start of the line, so this is a prefix
// test that never scans the rest.
size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

TEST(Resolve, FirstResolutionTracesThenCacheIsSilent) {
    FfmpegDir dir;
    dir.fake_ffmpeg({});
    FfmpegDirScope scope(dir.path());
    const std::string expected = (dir.path() / "ffmpeg").string();
    {
        StdoutCapture cap;
        EXPECT_EQ(_resolve_cmd("ffmpeg"), expected);
        const auto l = cap.lines();
        EXPECT_TRUE(contains_line(l, "[LOGGING] _resolve_cmd('ffmpeg') - not cached, resolving..."));
        EXPECT_TRUE(contains_line(l, "[LOGGING]   ffmpeg_dir from utils.get_ffmpeg_path() = " + dir.str()));
        EXPECT_TRUE(contains_line(l, "[LOGGING]   Checking bundled candidate: " + expected));
        EXPECT_TRUE(contains_line(l, "[LOGGING]     exists: True"));
        EXPECT_TRUE(contains_line(l, "[LOGGING]     is_file: True"));
        EXPECT_TRUE(contains_line(l, "[LOGGING]     is_link: False"));
        // The target line is written only for links. Counting by prefix proves its absence
        // whatever path it would have named.
        EXPECT_EQ(count_prefix(l, "[LOGGING]     link_target: "), 0u);
        EXPECT_TRUE(contains_line(l, "[hw] using bundled ffmpeg: " + expected));
    }
    {
        StdoutCapture cap;
        // _ffmpeg_exe answers from the same cache that _resolve_cmd filled, so neither a trace
        // line nor a [hw] line may appear again.
        EXPECT_EQ(_ffmpeg_exe(), expected);
        EXPECT_EQ(count_prefix(cap.lines(), "[LOGGING] _resolve_cmd"), 0u);
        EXPECT_EQ(count_prefix(cap.lines(), "[hw]"), 0u);
    }
    const auto c = cmd_cache();
    EXPECT_EQ(c.ffmpeg, expected);
    // Each slot is filled on its own first request, so resolving ffmpeg leaves ffprobe empty while
    // the directory is already recorded.
    EXPECT_EQ(c.ffprobe, std::nullopt);
    EXPECT_EQ(c.base_path, dir.str());
}

TEST(Resolve, ClearingForcesAFullResolutionWithoutAChangeLine) {
    FfmpegDir a, b;
    a.fake_ffmpeg({});
    b.fake_ffmpeg({});
    FfmpegDirScope scope(a.path());
    StdoutCapture cap;
    _resolve_cmd("ffmpeg");
    clear_cmd_cache();
    // Clearing forgets the directory as well as the paths. The next resolution has no old
    // directory to compare with, which is why the move from a to b writes no change line.
    EXPECT_EQ(cmd_cache().base_path, std::nullopt);
    FfmpegDirScope scope_b(b.path());  // its own clear happens silently
    EXPECT_EQ(_resolve_cmd("ffmpeg"), (b.path() / "ffmpeg").string());
    const auto l = cap.lines();
    EXPECT_TRUE(contains_line(l, "[cache] Manually clearing command cache"));
    EXPECT_EQ(count_prefix(l, "[cache] FFmpeg path changed from "), 0u);
    EXPECT_EQ(count_prefix(l, "[LOGGING] _resolve_cmd('ffmpeg')"), 2u);
}

TEST(Resolve, DirectoryChangeClearsBothSlots) {
    FfmpegDir a, b;
    a.fake_ffmpeg({}).fake_ffprobe({});
    b.fake_ffmpeg({}).fake_ffprobe({});
    FfmpegDirScope scope(a.path());
    _resolve_cmd("ffmpeg");
    _resolve_cmd("ffprobe");
    HostInfo h = host();
    // The directory is moved through the host's cwd rather than a second scope, because a scope
    // clears the cache itself and would hide the automatic detection.
    h.cwd = b.str();
    set_host(h);
    StdoutCapture cap;
    EXPECT_EQ(_resolve_cmd("ffmpeg"), (b.path() / "ffmpeg").string());
    EXPECT_EQ(_resolve_cmd("ffprobe"), (b.path() / "ffprobe").string());
    const auto l = cap.lines();
    EXPECT_TRUE(contains_line(l, "[cache] FFmpeg path changed from " + a.str() + " to " + b.str() + ", clearing cache"));
    // Only the first request after the move notices the change. It empties both slots and records
    // b, so the ffprobe request finds a matching directory but an empty slot, and resolves without
    // a second [cache] line.
    EXPECT_EQ(count_prefix(l, "[cache]"), 1u);
    EXPECT_EQ(count_prefix(l, "[LOGGING] _resolve_cmd('ffprobe')"), 1u);
}

TEST(Resolve, VanishedFileInvalidatesThenFailsWithTheCandidate) {
    FfmpegDir dir;
    dir.fake_ffmpeg({});
    FfmpegDirScope scope(dir.path());
    const std::string path = _resolve_cmd("ffmpeg");
    // The file goes away after its path was cached and the directory stays the same, so only a
    // check that the cached file still exists can catch this.
    dir.remove("ffmpeg");
    StdoutCapture cap;
    try {
        _resolve_cmd("ffmpeg");
        FAIL() << "expected FileNotFoundError";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not find bundled 'ffmpeg' at: " + path +
                                             ". Please run with --download-ffmpeg to install FFmpeg.");
    }
    EXPECT_TRUE(contains_line(cap.lines(), "[cache] Cached path " + path + " no longer exists, invalidating"));
    EXPECT_TRUE(contains_line(cap.lines(), "[LOGGING]     exists: False"));
    // The stale path must not survive the failed attempt, or a later call could return it. The
    // directory is still the current one and stays recorded.
    EXPECT_EQ(cmd_cache().ffmpeg, std::nullopt);
    EXPECT_EQ(cmd_cache().base_path, dir.str());
}

TEST(Resolve, LinksDirectoriesAndOtherNames) {
    FfmpegDir dir;
    dir.link_real_ffmpeg();
    // A directory in place of the tool is still accepted: the resolution asks only whether the
    // candidate exists, and is_file is merely traced.
    fs::create_directory(dir.path() / "ffprobe");
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    EXPECT_EQ(_resolve_cmd("ffmpeg"), (dir.path() / "ffmpeg").string());  // the link itself, not its target
    EXPECT_EQ(_resolve_cmd("ffprobe"), (dir.path() / "ffprobe").string());
    const auto l = cap.lines();
    EXPECT_TRUE(contains_line(l, "[LOGGING]     is_link: True"));
    EXPECT_TRUE(contains_line(l, "[LOGGING]     link_target: /usr/bin/ffmpeg"));
    EXPECT_TRUE(contains_line(l, "[LOGGING]     is_file: False"));  // the directory

    // Any name other than "ffmpeg" shares the ffprobe slot (so it answers from it).
    EXPECT_EQ(_resolve_cmd("other"), (dir.path() / "ffprobe").string());
    // Without this clear, "other" would go on answering with the cached ffprobe path. Afterwards
    // it is looked up under its own name, and the result lands in the ffprobe slot.
    clear_cmd_cache();
    test::write_file(dir / "other", "");
    EXPECT_EQ(_resolve_cmd("other"), (dir.path() / "other").string());
    EXPECT_EQ(cmd_cache().ffprobe, (dir.path() / "other").string());
}

TEST(Resolve, WindowsHostLooksForExeAndDarwinForThePlainName) {
    FfmpegDir dir;
    test::write_file(dir / "ffmpeg.exe", "");
    // Only the system name of the real host is replaced, so the Windows rules can run on another
    // platform.
    HostInfo win = host();
    win.system = "Windows";
    FfmpegDirScope scope(dir.path(), win);
    EXPECT_EQ(_resolve_cmd("ffmpeg"), (dir.path() / "ffmpeg.exe").string());
    EXPECT_EQ(_pathext_variants("ffmpeg").size() >= 2, true);
    // A name that already has an executable extension is returned alone and unchanged, whatever
    // its letter case.
    EXPECT_EQ(_pathext_variants("ffmpeg.EXE"), std::vector<std::string>{"ffmpeg.EXE"});
    HostInfo mac = host();
    mac.system = "Darwin";
    set_host(mac);
    EXPECT_EQ(_pathext_variants("ffmpeg"), std::vector<std::string>{"ffmpeg"});
}

TEST(Resolve, MissingDirectoryEntryAndEmptyDirectoryText) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    EXPECT_THROW(_resolve_cmd("ffprobe"), FileNotFoundError);
    // A failed lookup stores nothing, so the next call searches again and can find a tool
    // installed in the meantime.
    EXPECT_EQ(cmd_cache().ffprobe, std::nullopt);
}

TEST(FfmpegEnv, LibraryPathGetsTheDirectoryFirstWithoutEmptyElements) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    const char* old = std::getenv("LD_LIBRARY_PATH");
    // The text is copied at once because the setenv and unsetenv calls below may invalidate the
    // pointer. The separate flag keeps "unset" apart from "set but empty" for the restore at the
    // end.
    const std::string saved = old ? old : "";
    const bool had = old != nullptr;

    unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(_get_ffmpeg_env()["LD_LIBRARY_PATH"], dir.str());
    setenv("LD_LIBRARY_PATH", "", 1);
    // An empty old value must not leave a trailing colon: the Linux loader reads an empty element
    // as the current directory and would search for libraries there.
    EXPECT_EQ(_get_ffmpeg_env()["LD_LIBRARY_PATH"], dir.str());
    setenv("LD_LIBRARY_PATH", "/opt/lib", 1);
    EXPECT_EQ(_get_ffmpeg_env()["LD_LIBRARY_PATH"], dir.str() + ":/opt/lib");
    EXPECT_EQ(std::string(std::getenv("LD_LIBRARY_PATH")), "/opt/lib");  // own environment unchanged

    HostInfo win = host();
    win.system = "Windows";
    set_host(win);
    setenv("PATH", (std::string("/usr/bin:/bin")).c_str(), 1);
    // The Windows host extends PATH instead and joins with ';'. The old value stays one piece with
    // its colon: "<dir>;/usr/bin:/bin".
    EXPECT_EQ(_get_ffmpeg_env()["PATH"], dir.str() + ";/usr/bin:/bin");
    HostInfo mac = host();
    mac.system = "Darwin";
    set_host(mac);
    // On Darwin the inherited value passes through without the FFmpeg directory in front.
    EXPECT_EQ(_get_ffmpeg_env()["LD_LIBRARY_PATH"], "/opt/lib");

    if (had) setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
    else unsetenv("LD_LIBRARY_PATH");
}

TEST(PathHelpers, IsUnderComparesWholeComponents) {
    EXPECT_TRUE(_is_under("/a/b/c", "/a/b"));
    EXPECT_TRUE(_is_under("/a/b", "/a/b"));
    // Both sides are normalised before the comparison: "/a/b/../b/x" becomes "/a/b/x", and
    // "/a//b/" counts as "/a/b".
    EXPECT_TRUE(_is_under("/a/b/../b/x", "/a//b/"));
    // As plain text "/a/bc" does begin with "/a/b", but its second component is "bc", so a simple
    // prefix test would wrongly accept it.
    EXPECT_FALSE(_is_under("/a/bc", "/a/b"));
    EXPECT_FALSE(_is_under("/a", "/a/b"));
}

TEST(EncoderSupport, SubstringSearchErrorsAndExceptions) {
    FfmpegDir dir;
    FakeTool ok;
    ok.encoders = test::encoders_listing({"libx264"}, {"aac"});
    dir.fake_ffmpeg(ok);
    FakeTool bad;
    bad.encoders = "";
    bad.exit_code = 1;
    dir.fake("broken", bad);
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    const std::string good_path = (dir.path() / "ffmpeg").string();
    // The listing holds only libx264, yet "libx26" is found, because the search is for a substring
    // and not for a whole encoder name. Callers must pass full names.
    EXPECT_TRUE(_check_encoder_support(good_path, "libx26"));
    EXPECT_FALSE(_check_encoder_support(good_path, "libx265"));
    EXPECT_FALSE(_check_encoder_support((dir.path() / "broken").string(), "libx264"));
    // A tool that cannot be started counts as lacking the encoder: the start error is logged and
    // not passed on to the caller.
    EXPECT_FALSE(_check_encoder_support("/nonexistent/ffmpeg", "libx264"));
    const auto l = cap.lines();
    EXPECT_TRUE(contains_line(l, "[hw] _check_encoder_support: 'libx26' FOUND in " + good_path));
    EXPECT_TRUE(contains_line(l, "[hw] _check_encoder_support: 'libx265' NOT FOUND in " + good_path));
    EXPECT_TRUE(contains_line(l, "[hw] _check_encoder_support: FFmpeg returned error code 1"));
    EXPECT_TRUE(contains_line(l, "[hw] _check_encoder_support stderr: "));
    EXPECT_TRUE(contains_line(l, "[hw] _check_encoder_support: Exception checking libx264 in /nonexistent/ffmpeg: "
                                 "[Errno 2] No such file or directory: '/nonexistent/ffmpeg'"));
    // The listing is asked for with the fixed arguments.
    EXPECT_EQ(dir.calls("ffmpeg").at(0), (std::vector<std::string>{"-hide_banner", "-encoders"}));
}

TEST(CmdOutput, MergedOutputOrAnErrorText) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    // Both streams share one pipe, so the text keeps the order of writing. Exit code 4 does not
    // matter: the output is returned as it is.
    EXPECT_EQ(_get_cmd_output({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}), "out\nerr\n");
    const std::string e = _get_cmd_output({"/nonexistent/x", "-v"});
    EXPECT_EQ(e, "(error running /nonexistent/x -v: [Errno 2] No such file or directory: '/nonexistent/x')");
    const std::string t = _get_cmd_output({"/bin/sleep", "5"}, 0.2);
    // A time-out also comes back as text. Only the start is compared, up to where the time-out's
    // own message begins.
    EXPECT_EQ(t.rfind("(error running /bin/sleep 5: Command ", 0), 0u) << t;
}

}  // namespace
}  // namespace qvr::ffmpegUtils
