// Nothing lost and no failure reported as success: an encode writes a hidden file beside
// its output and only a finished, non-empty one takes the output's name; a batch never
// writes over one of its own inputs.
#include "engine/batch_runner.h"
#include "engine/ffmpeg_engine.h"
#include "engine/partial_output.h"
#include "engine/worker_thread.h"
#include "engine_fakes.h"
#include "gpu/filter_utils.h"
#include "support/casefold_folder.h"
#include "support/exfat_image.h"
#include "support/child_reaper.h"
#include "support/temp_dir.h"
#include "toolchain/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using qvr::test::names_in;

namespace {

class ResultObserver : public OperationObserver, public EventLog {
public:
    void file_result(const std::string& f, int c) override { add(f + ":" + std::to_string(c)); }
    void frame_tick(int) override {
        if (on_tick) on_tick();
    }
    std::function<void()> on_tick;
};

json task_for(const std::string& in, const std::string& out_folder, bool filters = false) {
    return {{"file_path", in},      {"output_folder_path", out_folder}, {"model", "QVR-Test"},
            {"transpose", nullptr}, {"rotate180", false},               {"fps", nullptr},
            {"output_x", 8},        {"output_y", 4},                    {"video_codec", "libx264"},
            {"audio_samplerate", 48000}, {"adv_hwaccel", false},        {"filters", {{"enabled", filters}}}};
}

// The FFmpeg directory in force, with an ffprobe that answers for a clip with sound and
// an ffmpeg that reports a whole encode and writes its output (ff.output_text).
struct WholeEncodeTools {
    WholeEncodeTools() {
        write_fake_ffprobe(dir, ProbeSpec{});
        ff.stdout_text = progress_text();
        dir.fake_ffmpeg(ff);
    }
    FfmpegDir dir;
    FakeTool ff;
    FfmpegDirScope scope{dir.path()};
};

const std::string kEarlier = std::string("an earlier good output\0with bytes\xff", 35);

TEST(PartialOutput, HiddenUniqueBesideTheOutputAndRenamedOnlyWhenWritten) {
    TempDir dir;
    const std::string final_path = (dir / "clip_QVR_encoded.mp4").string();
    PartialOutput a(final_path), b(final_path);
    EXPECT_NE(a.path(), b.path());  // two runs never share one file
    for (const auto* p : {&a, &b}) {
        const fs::path t(p->path());
        EXPECT_EQ(t.parent_path(), dir.path());
        EXPECT_EQ(t.filename().string().front(), '.');
        EXPECT_EQ(t.extension(), ".mp4");
        EXPECT_TRUE(fs::is_regular_file(t));
    }
    // A new file's permissions (0666 less the umask), not a private temporary file's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    std::string why;
    EXPECT_FALSE(a.commit(&why));  // still empty
    EXPECT_EQ(why, "the encode wrote nothing");
    EXPECT_FALSE(fs::exists(a.path()));
    EXPECT_FALSE(fs::exists(final_path));

    write_file(b.path(), minimal_mp4("encoded"));
    EXPECT_TRUE(b.commit(&why));
    EXPECT_EQ(read_file(final_path), minimal_mp4("encoded"));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"clip_QVR_encoded.mp4"});

    EXPECT_THROW(PartialOutput((dir / "no-such-folder" / "x.mp4").string()), std::runtime_error);
}

// The hidden name never makes a name fail that the folder takes: where the stem and the
// marker together are too long, the hidden name holds a hash of the stem. A name the
// folder cannot take at all fails before anything is written.
TEST(PartialOutput, HiddenNameFitsTheFoldersNameLimit) {
    TempDir dir;
    const long limit = ::pathconf(dir.str().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 40);
    const std::size_t marker = std::string(".").size() + std::string(".partial-12345678").size();
    struct Case {
        std::size_t length;  // of the final name, ".mp4" included
        bool holds_stem;     // the hidden name holds the stem itself
    };
    for (const Case& c : {Case{30, true}, Case{limit - marker, true}, Case{limit - marker + 1, false},
                          Case{static_cast<std::size_t>(limit), false}}) {
        SCOPED_TRACE("a final name of " + std::to_string(c.length) + " bytes");
        const std::string stem(c.length - 4, 'v');
        const std::string final_path = (dir / (stem + ".mp4")).string();
        PartialOutput p(final_path);
        const std::string hidden = fs::path(p.path()).filename().string();
        EXPECT_LE(hidden.size(), static_cast<std::size_t>(limit));
        EXPECT_TRUE(partialOutput::is_partial_name(hidden)) << hidden;
        EXPECT_EQ(hidden.rfind("." + stem + ".partial-", 0) == 0, c.holds_stem) << hidden;
        EXPECT_EQ(fs::path(hidden).extension(), ".mp4");
        write_file(p.path(), minimal_mp4("encoded"));
        EXPECT_TRUE(p.commit());
        EXPECT_EQ(read_file(final_path), minimal_mp4("encoded"));
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{stem + ".mp4"});
        fs::remove(final_path);
    }
    const std::string too_long = (dir / (std::string(static_cast<std::size_t>(limit) - 3, 'v') + ".mp4")).string();
    try {
        PartialOutput p(too_long);
        ADD_FAILURE() << "made " << p.path();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write " + too_long + ": the folder does not take a name this long (File name too long)");
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

std::string repeated(const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

struct FitRow {
    std::string what;
    std::string name;
    bool fits;
};

// Asks `folder` about each row's name. The name is left as it was found: nothing made
// where there was nothing. A folder still to be made is answered by the nearest one that
// exists, where it will be made, and nothing is left there either.
void expect_fits(const fs::path& folder, const std::vector<FitRow>& rows) {
    for (const FitRow& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(partialOutput::name_fits(folder.string(), row.name), row.fits);
        EXPECT_TRUE(names_in(folder).empty());
        const fs::path later = folder / "not" / "yet";
        EXPECT_EQ(partialOutput::name_fits(later.string(), row.name), row.fits);
        EXPECT_TRUE(names_in(folder).empty());
    }
}

const std::string kTwoBytes = "\xC3\xA9", kEmoji = "\xF0\x9F\x98\x80";

// Whether a name fits is asked of the folder: an ordinary folder takes 255 bytes. An
// existing file of the name fits, and is left untouched.
TEST(NameFits, AnOrdinaryFolderTakes255Bytes) {
    TempDir plain;
    expect_fits(plain.path(), {{"255 bytes", std::string(255, 'n'), true},
                               {"256 bytes", std::string(256, 'n'), false},
                               {"128 two-byte letters", repeated(kTwoBytes, 128), false}});
    const std::string name = std::string(200, 'k') + ".mp4";
    write_file(plain / name, "kept");
    EXPECT_TRUE(partialOutput::name_fits(plain.str(), name));
    EXPECT_EQ(read_file(plain / name), "kept");
    EXPECT_EQ(names_in(plain.path()), std::set<std::string>{name});
}

// A card that counts as exFAT does takes 255 UTF-16 units, while pathconf says 255 there
// too: names of more than 255 bytes fit.
TEST(NameFits, ACardCountingUtf16UnitsTakes255Units) {
    const CaseFoldFolder card(CaseFoldFolder::Names::Exfat);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    ASSERT_EQ(::pathconf(card.path().c_str(), _PC_NAME_MAX), 255);
    expect_fits(card.path(), {{"255 two-byte letters", repeated(kTwoBytes, 255), true},
                              {"256 two-byte letters", repeated(kTwoBytes, 256), false},
                              {"127 emoji and a letter", repeated(kEmoji, 127) + "x", true},
                              {"128 emoji", repeated(kEmoji, 128), false}});
}

// A real exFAT card (exfat-fuse on a loop device): 255 UTF-16 units, also in a folder
// that the first run onto the card is still to make, and the characters that FAT and
// exFAT refuse are refused, as bytes that are not UTF-8 are. Each refused character
// replaced, the name fits.
TEST(NameFits, ARealExfatCardAnswersForLengthAndCharacters) {
    const qvr::test::ExfatImage card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    ASSERT_EQ(::pathconf(card.path().c_str(), _PC_NAME_MAX), 255);
    expect_fits(card.path(), {{"255 two-byte letters", repeated(kTwoBytes, 255), true},
                              {"256 two-byte letters", repeated(kTwoBytes, 256), false},
                              {"100 emoji and an ending", repeated(kEmoji, 100) + "_QVR_encoded.mp4", true},
                              {"128 emoji", repeated(kEmoji, 128), false}});
    using partialOutput::NameAnswer;
    const std::string signs = "a\"b*c/d:e<f>g?h\\i|j\x01k\x1fl.mp4";
    for (const std::string& folder : {card.path().string(), (card / "not" / "yet").string()}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(partialOutput::ask_name(folder, "What? Part: 1.mp4"), NameAnswer::refused_characters);
        EXPECT_EQ(partialOutput::ask_name(folder, "a*b.mp4"), NameAnswer::refused_characters);
        EXPECT_EQ(partialOutput::ask_name(folder, "\xFF\xFE.mp4"), NameAnswer::refused_characters);
        EXPECT_EQ(partialOutput::ask_name(folder, repeated(kTwoBytes, 256)), NameAnswer::too_long);
        EXPECT_EQ(partialOutput::ask_name(folder, partialOutput::replace_refused_characters("What? Part: 1.mp4")),
                  NameAnswer::fits);
        // "/" is no character of a name: asked of the folder, a name that holds it is none.
        EXPECT_EQ(partialOutput::ask_name(folder, partialOutput::replace_refused_characters(signs)), NameAnswer::fits);
        EXPECT_TRUE(names_in(card.path()).empty());
    }
    EXPECT_EQ(partialOutput::replace_refused_characters(signs), "a_b_c_d_e_f_g_h_i_j_k_l.mp4");
    // Letters beyond ASCII, spaces, dots and DEL are no refused characters.
    EXPECT_EQ(partialOutput::replace_refused_characters("\xC3\xA9 a.b\x7f"), "\xC3\xA9 a.b\x7f");
}

// A folder that takes no new file at all, whatever the name (sysfs refuses with EACCES,
// also to root), cannot be asked: the bytes count, against its pathconf limit.
TEST(NameFits, AFolderThatTakesNoNewFileCountsBytes) {
    if (::access("/sys", F_OK) != 0) GTEST_SKIP() << "no /sys here";
    ASSERT_EQ(::pathconf("/sys", _PC_NAME_MAX), 255);
    EXPECT_TRUE(partialOutput::name_fits("/sys", std::string(255, 'n')));
    EXPECT_FALSE(partialOutput::name_fits("/sys", std::string(256, 'n')));
    EXPECT_FALSE(partialOutput::name_fits("/sys", repeated(kTwoBytes, 128)));
}

// On a card that counts as exFAT does, a final name of 240 two-byte letters (244 units)
// fits, but the hidden name with that stem in it (262 units) does not: the hidden name
// holds the stem's hash, and the finished file takes the final name.
TEST(PartialOutput, HiddenNameFallsBackToItsHashWhereTheCardRefusesTheLongOne) {
    const CaseFoldFolder card(CaseFoldFolder::Names::Exfat);
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    struct Row {
        int letters;
        bool holds_stem;
    };
    for (const Row row : {Row{200, true}, Row{240, false}}) {
        SCOPED_TRACE(std::to_string(row.letters) + " letters");
        const std::string stem = repeated("\xC3\xA9", row.letters);
        const std::string final_path = (card / (stem + ".mp4")).string();
        PartialOutput p(final_path);
        const std::string hidden = fs::path(p.path()).filename().string();
        EXPECT_TRUE(partialOutput::is_partial_name(hidden)) << hidden;
        EXPECT_EQ(hidden.rfind("." + stem + ".partial-", 0) == 0, row.holds_stem) << hidden;
        write_file(p.path(), minimal_mp4("encoded"));
        EXPECT_TRUE(p.commit());
        EXPECT_EQ(read_file(final_path), minimal_mp4("encoded"));
        EXPECT_EQ(names_in(card.path()), std::set<std::string>{stem + ".mp4"});
        fs::remove(final_path);
    }
}

// Watches the flushes of PartialOutput::commit while it lives: each one is recorded
// with what it flushed (the file or the folder) and whether the output had its final
// name at that moment; a flush of the kind named in `fail` fails with EIO.
class SyncWatch {
public:
    SyncWatch(std::string final_path, std::string fail = "") {
        s_final = std::move(final_path);
        s_fail = std::move(fail);
        s_calls.clear();
        before_ = partialOutput::set_sync_function(&SyncWatch::sync);
    }
    ~SyncWatch() { partialOutput::set_sync_function(before_); }
    std::vector<std::string> calls() const { return s_calls; }

private:
    static int sync(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        const std::string what = S_ISDIR(st.st_mode) ? "folder" : "file";
        s_calls.push_back(what + (fs::exists(s_final) ? " flushed, output named" : " flushed, output not named yet"));
        if (what == s_fail) {
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    }
    static inline std::string s_final, s_fail;
    static inline std::vector<std::string> s_calls;
    partialOutput::SyncFunction before_;
};

// The data reaches the disk before the name points at it, and the new name after.
TEST(PartialOutput, CommitFlushesTheFileThenRenamesThenFlushesTheFolder) {
    TempDir dir;
    const std::string final_path = (dir / "clip_QVR_encoded.mp4").string();
    SyncWatch watch(final_path);
    PartialOutput p(final_path);
    write_file(p.path(), minimal_mp4("encoded"));
    EXPECT_TRUE(p.commit());
    EXPECT_EQ(watch.calls(), (std::vector<std::string>{"file flushed, output not named yet",
                                                       "folder flushed, output named"}));
}

// A flush that fails before the rename keeps the earlier output; one that fails after
// it cannot: the whole new file is in place, counts as written and says that its folder
// could not be flushed.
TEST(SafeOutput, FailedFlushSaysWhatIsOnTheDisk) {
    struct Case {
        const char* fails;  // the flush that fails
        int code;
        bool replaced;  // the new file is in place of the earlier one
        std::string line_start, line_has;  // the line that tells it
    };
    const TempDir out;
    const std::string final_path = (out / "clip_QVR_encoded.mp4").string();
    const std::vector<Case> cases = {
        {"file", -1, false, "[hw][clip.mp4] No output written to " + final_path + ": cannot flush " + out.str() + "/.",
         ": Input/output error"},
        {"folder", 0, true, "Warning: " + final_path + " written, but the folder could not be flushed: Input/output error",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("failing flush: ") + c.fails);
        const WholeEncodeTools tools;
        write_file(final_path, kEarlier);
        SyncWatch watch(final_path, c.fails);
        ResultObserver obs;
        BatchRunner runner({task_for("/in/clip.mp4", out.str())}, obs);
        StdoutCapture cap;
        runner.run();
        EXPECT_EQ(obs.events(), std::vector<std::string>{"/in/clip.mp4:" + std::to_string(c.code)});
        EXPECT_EQ(read_file(final_path), c.replaced ? tools.ff.output_text : kEarlier);
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"clip_QVR_encoded.mp4"});
        const std::vector<std::string> lines = cap.lines();
        const auto said = [&](const std::string& start, const std::string& has) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.rfind(start, 0) == 0 && l.find(has) != std::string::npos;
            });
        };
        EXPECT_EQ(said("Warning: ", ""), c.fails == std::string("folder") ? 1 : 0) << cap.text();
        EXPECT_EQ(said("[hw][clip.mp4] No output written", ""), c.code == 0 ? 0 : 1) << cap.text();
        EXPECT_EQ(said(c.line_start, c.line_has), 1) << cap.text();
    }
}

// The folder's flush after the rename on a real folder that misbehaves (the FUSE test
// file system): one that cannot be opened, or whose flush fails, gives the warning with
// its cause; one that refuses a folder flush as unsupported (EINVAL) is left to the
// file system without a word. The new file is in place and counts as written each time.
TEST(SafeOutput, AFolderThatCannotBeOpenedOrFlushedAfterTheRenameWarnsUnlessUnsupported) {
    struct Case {
        const char* name;
        CaseFoldFolder::Faults faults;
        std::string cause;  // "" for no warning
    };
    const Case cases[] = {
        {"the folder cannot be opened", {EACCES, 0}, "Permission denied"},
        {"its flush fails", {0, EIO}, "Input/output error"},
        {"its flush is not supported", {0, EINVAL}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CaseFoldFolder card(c.faults);
        if (!card.mounted()) GTEST_SKIP() << card.why_not();
        const std::string final_path = (card / "clip_QVR_encoded.mp4").string();
        write_file(card.backing() / "clip_QVR_encoded.mp4", kEarlier);
        const WholeEncodeTools tools;
        ResultObserver obs;
        BatchRunner runner({task_for("/in/clip.mp4", card.path().string())}, obs);
        StdoutCapture cap;
        runner.run();
        EXPECT_EQ(obs.events(), std::vector<std::string>{"/in/clip.mp4:0"}) << cap.text();
        EXPECT_EQ(read_file(card.backing() / "clip_QVR_encoded.mp4"), tools.ff.output_text);
        EXPECT_EQ(names_in(card.backing()), std::set<std::string>{"clip_QVR_encoded.mp4"});
        std::vector<std::string> warnings;
        for (const auto& l : cap.lines())
            if (l.rfind("Warning: ", 0) == 0) warnings.push_back(l);
        if (c.cause.empty()) {
            EXPECT_EQ(warnings, std::vector<std::string>{}) << cap.text();
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{"Warning: " + final_path +
                                                         " written, but the folder could not be flushed: " + c.cause})
                << cap.text();
        }
    }
}

TEST(SafeOutput, ExitZeroWithoutAnyOutputIsAFailure) {
    FfmpegDir dir;
    TempDir out;
    write_fake_ffprobe(dir, ProbeSpec{});
    FakeTool ff;
    ff.stdout_text = progress_text();
    ff.output_text = "";
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());
    ResultObserver obs;
    BatchRunner runner({task_for("/in/clip.mp4", out.str())}, obs);
    StdoutCapture cap;
    runner.run();
    EXPECT_EQ(obs.events(), std::vector<std::string>{"/in/clip.mp4:-1"});
    EXPECT_TRUE(names_in(out.path()).empty());
    EXPECT_TRUE(contains_line(cap.lines(), "[hw][clip.mp4] No output written to " + out.str() +
                                                "/clip_QVR_encoded.mp4: the encode wrote nothing"));
}

// A re-run that fails, in each way a run can fail, leaves the earlier output as it was
// and no temporary file behind.
TEST(SafeOutput, FailedRerunLeavesTheEarlierOutputByteIdentical) {
    struct Case {
        const char* name;
        int exit_code;
        bool stopped;  // the run is stopped mid-encode
    };
    for (const Case& c : {Case{"ffmpeg fails after writing a header", 1, false},
                          Case{"ffmpeg killed by a signal", -9, false}, Case{"the run is stopped", 0, true}}) {
        FfmpegDir dir;
        TempDir out;
        write_fake_ffprobe(dir, ProbeSpec{});
        FakeTool ff;
        ff.stdout_text = "frame=1\n";
        ff.output_text = std::string(44, 'h');
        if (c.exit_code < 0) ff.extra_sh = "kill -9 $$";
        else ff.exit_code = c.exit_code;
        ff.hang = c.stopped;
        dir.fake_ffmpeg(ff);
        FfmpegDirScope scope(dir.path());
        write_file(out / "clip_QVR_encoded.mp4", kEarlier);

        ResultObserver obs;
        StopSource stop;
        if (c.stopped) obs.on_tick = [&] { stop.request_stop(); };
        BatchRunner runner({task_for("/in/clip.mp4", out.str())}, obs, stop.get_token());
        StdoutCapture cap;
        runner.run();
        EXPECT_EQ(obs.events(), std::vector<std::string>{"/in/clip.mp4:-1"}) << c.name;
        EXPECT_EQ(read_file(out / "clip_QVR_encoded.mp4"), kEarlier) << c.name;
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"clip_QVR_encoded.mp4"}) << c.name;
    }
}

TEST(SafeOutput, SingleFileWorkerKeepsTheEarlierOutputOfAFailedRun) {
    FfmpegDir dir;
    TempDir out;
    write_fake_ffprobe(dir, ProbeSpec{});
    FakeTool ff;
    ff.encoders = encoders_listing({"libx264"}, {"aac"});
    ff.hwaccels = hwaccels_listing({});
    ff.output_text = "half a file";
    ff.exit_code = 1;
    dir.fake_ffmpeg(ff);
    FfmpegDirScope scope(dir.path());
    write_file(out / "clip_QVR_encoded.mp4", kEarlier);
    WorkerThread w("/in/clip.mp4", out.str(), "QVR-Test", nullptr, false, nullptr, nullptr, nullptr, 8, 4,
                   "libx264", 48000);
    int code = 1;
    QObject::connect(&w, &WorkerThread::result_ready, [&](int c) { code = c; });
    StdoutCapture cap;
    w.run();
    EXPECT_EQ(code, -1);
    EXPECT_EQ(read_file(out / "clip_QVR_encoded.mp4"), kEarlier);
    EXPECT_EQ(names_in(out.path()), std::set<std::string>{"clip_QVR_encoded.mp4"});
}

TEST(SafeOutput, GpuPathRenamesOnlyAFinishedEncode) {
    if (!filterUtils::is_opengl_available()) GTEST_SKIP() << "no OpenGL here (run under xvfb-run -a)";
    const size_t frame = 8 * 4 * 3;
    for (int encoder_exit : {1, 0}) {
        FfmpegDir dir;
        TempDir out;
        write_fake_ffprobe(dir, ProbeSpec{});
        // The decoder gives two frames; the encoder reads them, writes its last argument
        // and exits with encoder_exit.
        // What it read goes into a `free` box between `ftyp` and `moov`: a whole MP4.
        const std::string head = minimal_mp4(std::string(2 * frame, 'x')).substr(0, 24);
        write_file(dir / "head.bin", head);
        write_file(dir / "tail.bin", minimal_mp4().substr(16));
        dir.write_script("ffmpeg", "case \"$*\" in\n"
                                   "  *-progress*)\n"
                                   "    for a in \"$@\"; do out=\"$a\"; done\n"
                                   "    { cat '" + (dir / "head.bin").string() + "'; cat; cat '" +
                                   (dir / "tail.bin").string() + "'; } > \"$out\"\n"
                                   "    echo frame=2\n    echo progress=end\n"
                                   "    exit " + std::to_string(encoder_exit) + "\n    ;;\n"
                                   "  *) head -c " + std::to_string(2 * frame) + " /dev/zero ;;\nesac\n");
        FfmpegDirScope scope(dir.path());
        write_file(out / "clip_QVR_encoded.mp4", kEarlier);
        ResultObserver obs;
        BatchRunner runner({task_for("/in/clip.mp4", out.str(), true)}, obs);
        StdoutCapture cap;
        runner.run();
        EXPECT_EQ(obs.events(), std::vector<std::string>{"/in/clip.mp4:" + std::to_string(encoder_exit ? -1 : 0)});
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"clip_QVR_encoded.mp4"});
        const std::string now = read_file(out / "clip_QVR_encoded.mp4");
        if (encoder_exit) EXPECT_EQ(now, kEarlier);
        else EXPECT_EQ(now.size(), 2 * frame + 24 + 8);
    }
}

// What a batch of two inputs gave: the results and the console.
struct TwoInputsRun {
    std::vector<std::string> events;
    std::vector<std::string> lines;
    std::string text;
};

// Writes the inputs `a` and `other` and runs the batch of `tasks` on them, with an
// ffprobe and an ffmpeg that succeed.
TwoInputsRun run_two_inputs(const std::string& a, const std::string& other, std::vector<json> tasks) {
    const WholeEncodeTools tools;
    write_file(a, "input a");
    write_file(other, "an input too");

    ResultObserver obs;
    BatchRunner runner(std::move(tasks), obs);
    StdoutCapture cap;
    runner.run();
    return {obs.events(), cap.lines(), cap.text()};
}

TEST(BatchGuards, OutputThatIsAnInputOfTheBatchFailsNamingBoth) {
    TempDir folder;
    const std::string a = (folder / "a.mp4").string();
    const std::string other = (folder / "a_QVR_encoded.mp4").string();
    // The output folder is the input folder: a.mp4's output is the other input.
    const TwoInputsRun run =
        run_two_inputs(a, other, {task_for(a, folder.str()), task_for(other, folder.str() + "/.")});
    EXPECT_EQ(run.events, (std::vector<std::string>{a + ":-1", other + ":0"}));
    EXPECT_EQ(read_file(other), "an input too");
    EXPECT_TRUE(contains_line(run.lines, "[hw][a.mp4] batch exception: Output " + other + " is the input " + other +
                                             " of this batch; not overwriting it with the encode of " + a));
    EXPECT_EQ(names_in(folder.path()),
              (std::set<std::string>{"a.mp4", "a_QVR_encoded.mp4", "a_QVR_encoded_QVR_encoded.mp4"}));
}

// The same on a case-blind card, where the output is the other input spelled in
// another letter case: the guard compares the places as the card does.
TEST(BatchGuards, OutputThatIsAnInputInAnotherLetterCaseOnACardFails) {
    const CaseFoldFolder card;
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    const std::string a = (card / "A.mp4").string();
    const std::string other = (card / "a_qvr_encoded.mp4").string();
    const TwoInputsRun run =
        run_two_inputs(a, other, {task_for(a, card.path().string()), task_for(other, card.path().string())});
    EXPECT_EQ(run.events, (std::vector<std::string>{a + ":-1", other + ":0"}));
    EXPECT_EQ(read_file(other), "an input too");
    const std::string output = (card / "A_QVR_encoded.mp4").string();
    EXPECT_TRUE(contains_line(run.lines, "[hw][A.mp4] batch exception: Output " + output + " is the input " + other +
                                             " of this batch; not overwriting it with the encode of " + a))
        << run.text;
    EXPECT_EQ(names_in(card.backing()),
              (std::set<std::string>{"A.mp4", "a_qvr_encoded.mp4", "a_qvr_encoded_QVR_encoded.mp4"}));
}

// ---- landing: what the folder held when the batch began ------------------------------

// A file that takes the output's name while the batch runs (another program's, or the
// output of another input under a name that the folder takes for this one) is never
// replaced: that input fails, saying so, and the file stays. An earlier output, there
// before the batch began, is replaced by the whole new file. The same through the
// batch and through the single-file worker.
TEST(SafeOutput, ALandingReplacesOnlyWhatWasThereWhenTheBatchBegan) {
    struct Case {
        const char* name;
        bool earlier;   // an earlier output is there before the run
        bool appears;   // a file of the output's name appears during the encode
        bool single;    // through the single-file worker
    };
    for (const Case& c : {Case{"nothing there", false, false, false},
                          Case{"an earlier output", true, false, false},
                          Case{"a file that appears during the encode", false, true, false},
                          Case{"single file: an earlier output", true, false, true},
                          Case{"single file: a file that appears during the encode", false, true, true}}) {
        SCOPED_TRACE(c.name);
        WholeEncodeTools tools;
        TempDir out;
        const fs::path output = out / "clip_QVR_encoded.mp4";
        if (c.appears) {
            tools.ff.extra_sh = "printf 'not this run' > '" + output.string() + "'";
            tools.dir.fake_ffmpeg(tools.ff);
        }
        if (c.earlier) write_file(output, kEarlier);
        StdoutCapture cap;
        int code = 1;
        if (c.single) {
            WorkerThread w("/in/clip.mp4", out.str(), "QVR-Test", nullptr, false, nullptr, nullptr, nullptr, 8, 4,
                           "libx264", 48000);
            QObject::connect(&w, &WorkerThread::result_ready, [&](int r) { code = r; });
            w.run();
        } else {
            ResultObserver obs;
            BatchRunner runner({task_for("/in/clip.mp4", out.str())}, obs);
            runner.run();
            code = obs.events() == std::vector<std::string>{"/in/clip.mp4:0"} ? 0 : -1;
        }
        EXPECT_EQ(code, c.appears ? -1 : 0) << cap.text();
        EXPECT_EQ(read_file(output), c.appears ? "not this run" : tools.ff.output_text);
        EXPECT_EQ(names_in(out.path()), std::set<std::string>{"clip_QVR_encoded.mp4"});
        EXPECT_EQ(contains_line(cap.lines(), "[hw][clip.mp4] No output written to " + output.string() +
                                                 ": the folder already holds a file of that name that was not "
                                                 "there when the batch began (the folder may take another name "
                                                 "for this one); it is left as it is"),
                  c.appears)
            << cap.text();
    }
}

// The landing that keeps what it finds, on a folder that renames with RENAME_NOREPLACE
// (here) and on one that cannot: the same answers.
TEST(RenameNoReplace, TakesAFreeNameAndLeavesATakenOne) {
    TempDir dir;
    write_file(dir / "a", "new");
    write_file(dir / "taken", "there");
    EXPECT_EQ(partialOutput::rename_no_replace((dir / "a").string(), (dir / "taken").string()), EEXIST);
    EXPECT_EQ(read_file(dir / "taken"), "there");
    EXPECT_EQ(partialOutput::rename_no_replace((dir / "a").string(), (dir / "free").string()), 0);
    EXPECT_EQ(read_file(dir / "free"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"free", "taken"}));
}

// ---- leftovers: partial files of killed runs ------------------------------------------

// A run about to write an output removes the partial files of that output that no
// process holds (what a killed run left), and leaves those that a running conversion
// holds, and those of other outputs.
TEST(PartialOutput, LeftoversOfTheSameOutputThatNobodyHoldsAreRemoved) {
    TempDir dir;
    const std::string final_path = (dir / "clip_QVR_encoded.mp4").string();
    const std::string held = ".clip_QVR_encoded.partial-held0001.mp4";
    const std::string left = ".clip_QVR_encoded.partial-left0001.mp4";
    const std::string other = ".other_QVR_encoded.partial-left0002.mp4";
    const std::string other_ending = ".clip_QVR_encoded.partial-left0003.mov";
    for (const auto& name : {held, left, other, other_ending}) write_file(dir / name, minimal_mp4("half"));
    {
        // Another process holds `held`, as a running conversion does (one process: its
        // end lets go of the lock).
        ProcessOptions o;
        o.argv = {"/bin/sh", "-c", "exec 9<\"$0\" && flock --exclusive 9 && echo held && exec sleep 30",
                  (dir / held).string()};
        o.stdin_mode = Stdio::Null;
        o.stdout_mode = Stdio::Pipe;
        o.stderr_mode = Stdio::Null;
        auto holder = reap_at_test_end(Process::spawn(o), false, 60.0);
        ASSERT_EQ(holder->read_stdout_line().value_or(""), "held");
        PartialOutput partial(final_path);
        const std::string own = fs::path(partial.path()).filename().string();
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{held, other, other_ending, own}));
        // Its own partial file is held while it is written: another run leaves it.
        EXPECT_EQ(partialOutput::remove_unheld_partials(final_path), 0);
        EXPECT_TRUE(fs::exists(partial.path()));
        holder->kill();
        holder->wait(10.0);
        // No longer held by anyone: the next run removes it.
        EXPECT_EQ(partialOutput::remove_unheld_partials(final_path), 1);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{other, other_ending, own}));
    }
}

}  // namespace
