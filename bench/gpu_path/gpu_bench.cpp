// Usage: qvr_gpu_bench filter|standard <input> <output> <width> <height> [codec]
// Encodes one file for a model of the given size, on the two-process filter path or on
// the standard path, with the FFmpeg directory of an unpackaged run (the working
// directory). Exit status 0 when the encode succeeded.
#include "engine/ffmpeg_engine.h"
#include "engine/gpu_encode.h"
#include "engine/task_parameters.h"
#include "platform/host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace qvr;
using json = nlohmann::ordered_json;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s filter|standard <input> <output> <width> <height> [codec]\n", argv[0]);
        return 2;
    }
    set_host(detect_host(argv[0]));
    const std::string mode = argv[1];
    const std::string codec = argc > 6 ? argv[6] : "libx264";
    json task = {{"file_path", argv[2]},
                 {"output_x", std::atoi(argv[4])},
                 {"output_y", std::atoi(argv[5])},
                 {"video_codec", codec},
                 {"audio_samplerate", 48000},
                 {"filters",
                  {{"enabled", mode == "filter"},
                   {"gradient_bg", {{"enabled", true}, {"sample_size", 16}, {"sample_region", 0.15},
                                    {"corner_offset", 0.02}, {"smoothing_factor", 0.5}, {"cache_gradient", false}}},
                   {"zoom", {{"enabled", true}, {"zoom_level", 0.925}, {"edge_blend", 0.025},
                             {"edge_blend_bottom", 0.0125}, {"edge_crop", 0.005}}}}}};
    TaskParameters p = TaskParameters::from_dict(task);
    auto ctx = ffmpegUtils::_prepare_encoding_context(p.file_path, p.video_codec, p.hwaccel, p.crf_value, p.preset,
                                                      p.pix_fmt, p.vtag, p.encoder_override);
    if (!ctx) {
        std::fprintf(stderr, "no video stream in %s\n", argv[2]);
        return 1;
    }
    int rc;
    if (mode == "filter") {
        rc = ffmpegUtils::_encode_with_filters(p, *ctx, argv[3], nullptr, {}, {});
    } else {
        std::vector<std::string> extra = ffmpegUtils::split_whitespace(p.global_args);
        rc = ffmpegUtils::_run_standard_encode(p.file_path, p.transpose, p.rotate180, p.fps, p.scale_x, p.scale_y,
                                               p.output_w, p.output_h, p.audio_samplerate, *ctx, argv[3], extra,
                                               nullptr, {}, {});
    }
    // Peak memory of this process alone (the ffmpeg children are not counted).
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) std::fprintf(stderr, "peak_rss %s\n", line.c_str() + 6);
    return rc == 0 ? 0 : 1;
}
