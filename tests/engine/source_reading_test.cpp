// Real encodes of sources the engine reads by their transfer or frame by frame:
//  - an HDR clip going into a 10-bit output (the options panel's pixel format) keeps its
//    HDR tags and picture, and its letterbox bars are at HDR reference white, not peak;
//  - a progressive clip whose stream states no field order gives the very frames it gave
//    without the frame-by-frame deinterlacer.
#include "engine/batch_worker_thread.h"
#include "engine/ffmpeg_engine.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/hdr_clips.h"
#include "support/player_view.h"
#include "support/real_ffmpeg_test.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace qvr;
using namespace qvr::test;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// The mean 10-bit luma of a box of the first frame.
double luma10(const fs::path& file, const PixelBox& box) {
    const json v = video_stream_of(file);
    const int w = v.at("width").get<int>();
    const std::string raw = run_tool({kSystemFfmpeg, "-v", "error", "-i", file.string(), "-frames:v", "1", "-vf",
                                      "extractplanes=y,format=gray10le", "-f", "rawvideo", "-"});
    double sum = 0;
    int n = 0;
    for (int y = static_cast<int>(box.y); y < static_cast<int>(box.y + box.h); ++y)
        for (int x = static_cast<int>(box.x); x < static_cast<int>(box.x + box.w); ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 2;
            sum += static_cast<unsigned char>(raw.at(i)) | (static_cast<unsigned char>(raw.at(i + 1)) << 8);
            ++n;
        }
    return sum / n;
}

std::string tags_of(const json& v) {
    return v.value("color_space", "") + " " + v.value("color_primaries", "") + " " + v.value("color_transfer", "") +
           " " + v.value("color_range", "");
}

class SourceReading : public RealFfmpegTest {};

// A portrait output (1080x1920) of the 640x360 clip: the picture lies between y 656 and
// 1264; the bars above it. Without filters the picture is not zoomed.
TEST_F(SourceReading, HdrIntoTenBitsKeepsItsTagsAndDrawsBarsAtReferenceWhite) {
    json tasks = json::array();
    std::vector<std::pair<const HdrKind*, bool>> runs;
    for (const HdrKind* k : {&kHlg, &kPq}) {
        const fs::path in = work_ / (k->stem + ".mkv");
        make_hdr_clip(*k, in);
        for (bool filters : {false, true}) {
            if (filters && !has_display()) continue;
            json t = {{"file_path", in.string()},
                      {"output_folder_path", work_.str()},
                      {"model", "QVR-Test"},
                      {"transpose", nullptr},
                      {"rotate180", false},
                      {"fps", nullptr},
                      {"output_x", 1080},
                      {"output_y", 1920},
                      {"video_codec", "libx265"},
                      {"audio_samplerate", 48000},
                      {"adv_preset", "ultrafast"},
                      {"adv_output_pix_fmt", "yuv420p10le"},
                      {"adv_hwaccel", false},
                      {"expected_output", (work_ / (k->stem + (filters ? "_filters.mp4" : "_standard.mp4"))).string()},
                      {"filters", {{"enabled", filters}}}};
            tasks.push_back(t);
            runs.emplace_back(k, filters);
        }
    }
    std::vector<int> codes;
    {
        BatchWorkerThread w(tasks);
        QObject::connect(&w, &BatchWorkerThread::file_result, [&](const QString&, int c) { codes.push_back(c); });
        StdoutCapture quiet;
        w.start();
        ASSERT_TRUE(w.wait(QDeadlineTimer(100000)));
    }
    ASSERT_EQ(codes, std::vector<int>(runs.size(), 0));
    for (const auto& [k, filters] : runs) {
        SCOPED_TRACE(k->stem + (filters ? " on the filter path" : " on the standard path"));
        const fs::path out = work_ / (k->stem + (filters ? "_filters.mp4" : "_standard.mp4"));
        const json v = video_stream_of(out);
        EXPECT_EQ(v.value("pix_fmt", ""), "yuv420p10le");
        EXPECT_EQ(tags_of(v), "bt2020nc bt2020 " + k->transfer + " tv");
        // The bars: reference white, far below the peak (940).
        const double bars = luma10(out, {300, 200, 480, 300});
        EXPECT_NEAR(bars, k->white, 8.0);
        // The picture keeps its signal: reference white stays where it was.
        const double white = luma10(out, {2 * 128.0 * 1080 / 640 + 30, 656 + 40, 60, 80});
        EXPECT_NEAR(white, k->white, 12.0);
    }
}

// An MPEG-4 Part 2 clip in AVI: ffprobe states no field order, and every frame is
// progressive. Its frames through the standard path's graph are the same with the
// frame-by-frame deinterlacer as without it.
TEST_F(SourceReading, ProgressiveFramesPassTheFrameByFrameDeinterlacerUnchanged) {
    const fs::path in = work_ / "clip.avi";
    run_tool({kSystemFfmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-frames:v",
              "10", "-c:v", "mpeg4", "-q:v", "3", in.string()});
    const json probed = video_stream_of(in);
    ASSERT_EQ(probed.value("field_order", std::string("unknown")), "unknown");
    ffmpegUtils::EncodingContext ctx;
    ctx.vinfo = probed;
    ffmpegUtils::VideoSource by_frame = ffmpegUtils::_video_source(ctx);
    ASSERT_TRUE(by_frame.scan_by_frame);
    ffmpegUtils::VideoSource without = by_frame;
    without.scan_by_frame = false;
    // framemd5 lists one line per frame after its header.
    auto frames = [&](const ffmpegUtils::VideoSource& source, const std::string& name, std::string& graph) {
        auto [v, a] = ffmpegUtils::_build_graph(in.string(), nullptr, false, nullptr, nullptr, nullptr, 1080, 1920,
                                                48000, 0.4, std::nullopt, false, source);
        const fs::path md5 = work_ / name;
        const std::vector<std::string> argv =
            ffmpeg::output({v}, md5.string(), {{"f", "framemd5"}}).overwrite_output().compile(kSystemFfmpeg);
        for (const auto& arg : argv) graph += arg + " ";
        run_tool(argv);
        std::vector<std::string> out;
        for (const auto& l : lines_of(run_tool({"/bin/cat", md5.string()})))
            if (!l.empty() && l[0] != '#') out.push_back(l);
        return out;
    };
    std::string with_graph, plain_graph;
    const auto with_deint = frames(by_frame, "with.md5", with_graph);
    const auto plain = frames(without, "without.md5", plain_graph);
    EXPECT_NE(with_graph.find("bwdif=deint=interlaced:mode=send_frame"), std::string::npos) << with_graph;
    EXPECT_EQ(plain_graph.find("bwdif"), std::string::npos) << plain_graph;
    EXPECT_EQ(with_deint.size(), 10u);
    EXPECT_EQ(with_deint, plain);
}

}  // namespace
