// An encode is a success only when its file is whole: a cut MP4 (no index, a box that
// runs past the end) or a failed write that ffmpeg reports while it exits 0 never takes
// the output's name, and an earlier output of that name stays as it was.
#include "engine/batch_runner.h"
#include "engine/partial_output.h"
#include "engine/task_planning.h"
#include "engine/worker_thread.h"
#include "engine_fakes.h"
#include "support/clips.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using qvr::test::names_in;

namespace {

// Writes the most significant byte first, the order in which MP4 stores box sizes: be32(8) gives
// the bytes 0, 0, 0, 8.
std::string be32(std::uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
    return s;
}

// Offset of the last top-level box of a whole MP4 (ffmpeg writes its index, `moov`, last).
std::size_t last_box(const std::string& mp4) {
    // Each box begins with a 4-byte size that counts its own header, so adding it to the offset
    // lands on the next box: boxes of 32 and 100 bytes take off from 0 to 32 to 132, and 32 is
    // returned. It needs a whole file with plain 32-bit sizes, since a size of 0 would keep off in
    // place.
    std::size_t off = 0, last = 0;
    while (off + 8 <= mp4.size()) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(mp4[off + i]);
        last = off;
        off += n;
    }
    return last;
}

TEST(WholeOutput, CompletenessCheckRefusesCutFilesAndAcceptsWholeOnes) {
    TempDir dir;
    const std::string whole = read_file(landscape_clip());
    const std::size_t index = last_box(whole);
    // The type follows the 4-byte size, hence index + 4. The cuts below are measured from this
    // offset, so the two assertions stop the test if the index is not last or is too short for
    // them to fall inside it.
    ASSERT_EQ(whole.substr(index + 4, 4), "moov");
    ASSERT_GT(whole.size() - index, 100u);
    struct Case {
        const char* name;
        std::string bytes;
        bool whole;
    };
    // In the 64-bit case a size of 1 defers to the 8 bytes after the type: seven zeros and 0x10
    // make 16, exactly 4 + 4 + 8, so the box is all header. index + 6 cuts after the size and two
    // letters of the type. The three bytes xyz are too few for another header, and a size of 4
    // cannot cover the 8 bytes of the header it stands in.
    const std::vector<Case> cases = {
        {"a whole file from ffmpeg", whole, true},
        {"the smallest whole file", minimal_mp4(), true},
        {"a last box of size 0 runs to the end", minimal_mp4().substr(0, 16) + be32(0) + "moov" + "index", true},
        {"a 64-bit box size", minimal_mp4().substr(0, 16) + be32(1) + "moov" + std::string(7, '\0') + "\x10", true},
        {"cut inside the first box header", whole.substr(0, 5), false},
        {"cut after the first box", whole.substr(0, 32), false},
        {"cut in the media data", whole.substr(0, whole.size() / 2), false},
        {"cut inside the header of the index", whole.substr(0, index + 6), false},
        {"cut inside the index", whole.substr(0, index + (whole.size() - index) / 2), false},
        {"the last byte of the index missing", whole.substr(0, whole.size() - 1), false},
        {"no index at all", whole.substr(0, index), false},
        {"trailing bytes after the last box", whole + "xyz", false},
        {"a box smaller than its header", whole.substr(0, index) + be32(4) + "moov", false},
        {"not an MP4", "fake encode\n", false},
    };
    for (const Case& c : cases) {
        const fs::path p = write_file(dir / "x.mp4", c.bytes);
        const auto problem = partialOutput::mp4_problem(p.string());
        EXPECT_EQ(!problem.has_value(), c.whole) << c.name << ": " << problem.value_or("whole");
    }
}

// Every box after a whole MP4 has a size of at least its 8-byte header; 1 announces a
// 64-bit size (of at least 16) and 0 a box that runs to the end of the file.
TEST(WholeOutput, BoxSizesBelowTheHeaderAreRefusedAfterAWholeFile) {
    TempDir dir;
    const std::string whole = minimal_mp4();
    const std::string at = std::to_string(whole.size());
    // The bad box is appended directly after the whole file, so the byte offset in the message
    // equals that file's size.
    const std::string bad = "the box 'free' at byte " + at + " has a bad size";
    // Puts the high half first and fills the 8 bytes that follow the type when the 32-bit size is
    // 1. The size counts from the start of the box, so 16 is the least that covers 4 + 4 + 8.
    auto be64 = [](std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); };
    struct Case {
        std::string name;
        std::string tail;  // after the whole file
        std::optional<std::string> problem;
    };
    std::vector<Case> cases = {
        {"size 0, the last box", be32(0) + "free", std::nullopt},
        {"size 0 with a body", be32(0) + "free" + "to the end", std::nullopt},
        {"size 1 and a 64-bit size of 16", be32(1) + "free" + be64(16), std::nullopt},
        {"size 1 and a 64-bit size of 8", be32(1) + "free" + be64(8), bad},
        {"size 8, an empty box", be32(8) + "free", std::nullopt},
    };
    // For 4 to 7 what follows the box would make a whole file if the box were taken.
    for (std::uint32_t n = 2; n < 8; ++n)
        cases.push_back({"size " + std::to_string(n), be32(n) + "free" + std::string(n > 4 ? n - 4 : 0, 'x') +
                                                          be32(0) + "free",
                         bad});
    for (const Case& c : cases) {
        const fs::path p = write_file(dir / "x.mp4", whole + c.tail);
        EXPECT_EQ(partialOutput::mp4_problem(p.string()), c.problem) << c.name;
    }
}

TEST(WholeOutput, CommitRefusesACutMp4AndKeepsTheEarlierFile) {
    TempDir dir;
    const std::string whole = read_file(landscape_clip());
    const std::string final_path = (dir / "clip_QVR_encoded.mp4").string();
    write_file(final_path, "an earlier good output");
    {
        // The inner block ends this object before a second one is made for the same final path.
        // The bytes go to p.path(), so the final name changes only through a commit that succeeds.
        PartialOutput p(final_path);
        write_file(p.path(), whole.substr(0, last_box(whole) + 20));
        std::string why;
        EXPECT_FALSE(p.commit(&why));
        // Searching backwards from position 0 tests for a prefix. The byte number that follows
        // depends on the clip, so only the start is compared.
        EXPECT_EQ(why.rfind("the encode left an incomplete MP4 (the box 'moov' at byte ", 0), 0u) << why;
        EXPECT_EQ(read_file(final_path), "an earlier good output");
        // Checked while p still exists, so it is the failed commit, not the destructor, that must
        // leave no partial file behind.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"clip_QVR_encoded.mp4"});
    }
    PartialOutput p(final_path);
    write_file(p.path(), whole);
    EXPECT_TRUE(p.commit());
    EXPECT_EQ(read_file(final_path), whole);
}

TEST(WholeOutput, PartialFileNamesAreKnownByTheirForm) {
    struct Case {
        const char* name;
        bool partial;
    };
    // The form is a dot, a non-empty stem, ".partial-", exactly eight lower-case letters or
    // digits, and at most one ending. The false names break it by a missing leading dot, seven
    // characters, capitals, a second ending, no partial mark or no stem.
    for (const Case& c : {Case{".long_QVR_encoded.partial-ab12cd34.mp4", true}, Case{".a.partial-00000000.mkv", true},
                          Case{".x.partial-abcdefgh", true}, Case{"long_QVR_encoded.partial-ab12cd34.mp4", false},
                          Case{".long.partial-ab12cd3.mp4", false}, Case{".long.partial-AB12CD34.mp4", false},
                          Case{".long.partial-ab12cd34.mp4.mp4", false}, Case{".dotted.mp4", false},
                          Case{".partial-ab12cd34.mp4", false}, Case{"clip.mp4", false}}) {
        EXPECT_EQ(partialOutput::is_partial_name(c.name), c.partial) << c.name;
    }
    // Every letter and digit of a tag, in every place of it.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Traced: with first 0 and shift 0 the tag is abcdefgh, with shift 1 it is bcdefgha, so eight
    // shifts move each character of a block through all eight places. Blocks start at 0, 8, 16, 24
    // and 32; the last one runs past the 36 characters and wraps, giving 6789abcd.
    for (std::size_t shift = 0; shift < 8; ++shift) {
        for (std::size_t first = 0; first < letters.size(); first += 8) {
            std::string tag;
            for (std::size_t i = 0; i < 8; ++i) tag.push_back(letters[(first + (i + shift) % 8) % letters.size()]);
            const std::string name = ".clip_QVR_encoded.partial-" + tag + ".mp4";
            EXPECT_TRUE(partialOutput::is_partial_name(name)) << name;
        }
    }
    for (const char* tag : {"abcdefgA", "Zbcdefgh", "abc-efgh", "abc_efgh", "abc efgh", "abc.efgh", "abc~efgh"}) {
        const std::string name = std::string(".clip.partial-") + tag + ".mp4";
        EXPECT_FALSE(partialOutput::is_partial_name(name)) << name;
    }
    // The names the program makes are of that form.
    TempDir dir;
    PartialOutput p((dir / "clip_QVR_encoded.mp4").string());
    EXPECT_TRUE(partialOutput::is_partial_name(fs::path(p.path()).filename().string())) << p.path();
}

// Every text ffmpeg uses for a failed write of its output counts, each one alone;
// its other lines do not.
TEST(WholeOutput, WriteErrorLinesAreKnownByEachOfTheirTexts) {
    struct Case {
        const char* line;
        bool write_error;
    };
    // The same kind of failure comes with different prefixes, or with none, so the text after the
    // prefix has to decide. The decoder line also contains the word Error but is about reading, so
    // that word alone must not count.
    for (const Case& c : {
             Case{"[mp4 @ 0x55d0] Error writing trailer of /out/.a.partial-ab12cd34.mp4: Input/output error", true},
             Case{"[out#0/mp4 @ 0x55d0] Error writing trailer: Input/output error", true},
             Case{"Error closing file /out/.a.partial-ab12cd34.mp4: Input/output error", true},
             Case{"[mp4 @ 0x55d0] av_interleaved_write_frame(): Input/output error", true},
             Case{"[out#0/mp4 @ 0x55d0] Error muxing a packet", true},
             Case{"[vost#0:0/libx264 @ 0x55d0] Error submitting a packet to the muxer: Input/output error", true},
             Case{"[mp4 @ 0x55d0] Cannot write moov atom: No space left on device", true},
             Case{"[mp4 @ 0x55d0] Cannot write moov atom: Disk quota exceeded", true},
             Case{"[mp4 @ 0x55d0] Cannot write moov atom: File too large", true},
             Case{"frame=   30 fps=0.0 q=-1.0 Lsize=      12kB time=00:00:01.00 bitrate=  98.3kbits/s", false},
             Case{"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/in/a.mp4':", false},
             Case{"[h264 @ 0x55d0] Error while decoding MB 3 4, bytestream -5", false},
             Case{"Stream mapping:", false},
             Case{"", false},
         }) {
        EXPECT_EQ(partialOutput::is_write_error_line(c.line), c.write_error) << c.line;
    }
}

// The command line's and the window's folder collection pass over the leftovers of
// killed runs; other dot-files are videos like any.
TEST(WholeOutput, FolderCollectionSkipsPartialFiles) {
    TempDir dir;
    write_file(dir / ".long_QVR_encoded.partial-ab12cd34.mp4", "left over");
    write_file(dir / ".dotted.mp4", "a video");
    write_file(dir / "clip.mp4", "a video");
    std::vector<std::string> files = planning::scan_video_folder(dir.str(), planning::video_exts());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{(dir / ".dotted.mp4").string(), (dir / "clip.mp4").string()}));
}

// A hand-made record with only some of the keys that build_task writes. The output name is not
// given: it follows from the input, so clip.mp4 becomes clip_QVR_encoded.mp4 in out_folder.
json task_for(const std::string& in, const std::string& out_folder) {
    return {{"file_path", in},      {"output_folder_path", out_folder}, {"model", "QVR-Test"},
            {"transpose", nullptr}, {"rotate180", false},               {"fps", nullptr},
            {"output_x", 8},        {"output_y", 4},                    {"video_codec", "libx264"},
            {"audio_samplerate", 48000}, {"adv_hwaccel", false},        {"filters", {{"enabled", false}}}};
}

// Joins the runner's callback to the event log: each result is stored as path, colon and code, so
// a success reads /in/clip.mp4:0.
class ResultObserver : public OperationObserver, public EventLog {
public:
    void file_result(const std::string& f, int c) override { add(f + ":" + std::to_string(c)); }
};

// ffmpeg writes a whole-looking file, says on its error output that a write failed, and
// exits 0: the file fails, the line names the cause, the earlier output is kept. Through
// the batch and through the single-file worker.
TEST(WholeOutput, WriteErrorOnFfmpegsErrorOutputFailsTheFileEvenWithExitZero) {
    for (const std::string report :
         {"Error writing trailer of OUT: No space left on device", "Error writing trailer of OUT: Input/output error",
          "Error closing file OUT: Input/output error", "av_interleaved_write_frame(): No space left on device"}) {
        for (const bool worker : {false, true}) {
            SCOPED_TRACE(report + (worker ? " (single-file worker)" : " (batch)"));
            FfmpegDir dir;
            TempDir out;
            write_fake_ffprobe(dir, ProbeSpec{});
            FakeTool ff;
            // The fake tool offers libx264 and aac and no hardware acceleration, so the requested
            // codec is available and the error text is what is left to fail the file.
            ff.encoders = encoders_listing({"libx264"}, {"aac"});
            ff.hwaccels = hwaccels_listing({});
            ff.stdout_text = progress_text();
            ff.stderr_text = report + "\n";
            dir.fake_ffmpeg(ff);
            FfmpegDirScope scope(dir.path());
            const fs::path final_path = out / "clip_QVR_encoded.mp4";
            write_file(final_path, "an earlier good output");
            StdoutCapture cap;
            // Starts at a value that is neither success nor the expected -1, so a worker that
            // never reports its result fails the test.
            int code = 1;
            if (worker) {
                WorkerThread w("/in/clip.mp4", out.str(), "QVR-Test", nullptr, false, nullptr, nullptr, nullptr, 8, 4,
                               "libx264", 48000);
                // A lambda connected without a receiver runs directly in the emitting thread.
                // run() is called here instead of start(), so the encode is over and code is set
                // by the time it returns.
                QObject::connect(&w, &WorkerThread::result_ready, [&](int c) { code = c; });
                w.run();
            } else {
                ResultObserver obs;
                BatchRunner runner({task_for("/in/clip.mp4", out.str())}, obs);
                runner.run();
                ASSERT_EQ(obs.events().size(), 1u);
                // Anything but the success event becomes -1, so for the batch the check below
                // shows that the file failed, not which code it got.
                code = obs.events()[0] == "/in/clip.mp4:0" ? 0 : -1;
            }
            EXPECT_EQ(code, -1);
            EXPECT_EQ(read_file(final_path), "an earlier good output");
            // The earlier output is the only name left, so the refused partial file is gone as
            // well.
            EXPECT_EQ(names_in(out.path()), std::set<std::string>{"clip_QVR_encoded.mp4"});
            EXPECT_TRUE(contains_line(cap.lines(), "[hw][clip.mp4] No output written to " + final_path.string() +
                                                       ": ffmpeg could not write it: " + report))
                << cap.text();
        }
    }
}

}  // namespace

// Only a file with a picture counts as converted: as ffprobe reads the output, it has a
// video stream that is not an attached picture and whose frame count is not 0.
TEST(WholeOutput, AnOutputWithoutAPictureIsNoConversion) {
    struct Case {
        const char* name;
        FakeTool probe;
        std::optional<std::string> problem;
    };
    auto answer = [](const std::string& streams) {
        FakeTool t;
        t.stdout_text = "{\"streams\": [" + streams + "], \"format\": {}}";
        return t;
    };
    FakeTool unreadable;
    unreadable.stderr_text = "out.mp4: Invalid data found when processing input\n";
    unreadable.exit_code = 1;
    // Traced: nb_frames arrives as text; "25" passes, "0" is refused, and a missing count is
    // accepted, because only a known zero shows that there is no frame. The cover picture has a
    // frame but is passed over as an attached picture, so the answer is the same as for sound
    // alone.
    const std::vector<Case> cases = {
        {"a picture", answer(R"({"codec_type": "audio"}, {"codec_type": "video", "nb_frames": "25"})"), std::nullopt},
        {"a picture without a frame count", answer(R"({"codec_type": "video"})"), std::nullopt},
        {"sound alone", answer(R"({"codec_type": "audio", "nb_frames": "47"})"), "it has no video stream"},
        {"a cover picture alone",
         answer(R"({"codec_type": "video", "nb_frames": "1", "disposition": {"attached_pic": 1}})"),
         "it has no video stream"},
        {"a video stream of no frame", answer(R"({"codec_type": "video", "nb_frames": "0"})"),
         "its video stream has no frame"},
        {"unreadable", unreadable, "ffprobe cannot read it: out.mp4: Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FfmpegDir tools;
        tools.fake_ffprobe(c.probe);
        FfmpegDirScope scope(tools.path());
        EXPECT_EQ(partialOutput::video_problem("out.mp4"), c.problem);
    }
}
