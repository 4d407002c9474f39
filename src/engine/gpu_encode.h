#pragma once
// The two-process filter path: a decoding ffmpeg writes rgb24 frames of the output size,
// every frame goes through the GPU filters, and an encoding ffmpeg reads the result on
// its standard input (with the source file as second input for the audio).

#include "engine/encode_types.h"
#include "gpu/filters/base.h"
#include "gpu/frame_buffer.h"
#include "platform/operation.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvr {
struct TaskParameters;
}

namespace qvr::ffmpegUtils {

// What the filter path reads of a task.
struct FilterTaskView {
    int output_w = 0;
    int output_h = 0;
    nlohmann::ordered_json filters = nlohmann::ordered_json::object();  // FilterSettings record
    bool hwaccel = false;
    std::string file_path;
    std::optional<long long> transpose;
    bool rotate180 = false;
    std::string global_args;
    long long audio_samplerate = 48000;
    nlohmann::ordered_json fps;  // null, an integer or a real (kept apart for the text form)
    // Whether the input has sound; without it the encoder takes a silent track as long
    // as the video.
    bool has_audio = true;
};

// The gradient pass the task asks for (fields of the gradient_bg sub-record).
struct GradientPassSettings {
    int sample_size = 16;
    double sample_region = 0.15;
    double corner_offset = 0.02;
    double smoothing_factor = 0.5;
    bool cache_gradient = false;
};

struct FilterEncodePlan {
    int target_w = 0;
    int target_h = 0;
    FilterUniforms uniforms;                       // handed with every frame
    std::optional<GradientPassSettings> gradient;  // absent: no gradient pass
    bool zoom_enabled = true;                      // false: zoom pass at 1.0 without blend or crop
    std::vector<std::string> input_cmd;
    std::vector<std::string> output_cmd;
};

// The frame pump: reads whole rgb24 frames from the decoder, filters each and writes
// the RGB result to the encoder. With a filter that can take a frame while the one
// before is still being filtered (FrameLoopIo::submit), the next frame is read and
// started before the previous one is finished and written.
// Stopped: a stop was asked through FrameLoopIo::stop before the next frame.
enum class FrameLoopEnd { EndOfInput, ShortRead, BadFrame, PipeBroken, WriteError, Stopped };

struct FrameLoopResult {
    int frame_count = 0;  // frames that went through the filters
    FrameLoopEnd end = FrameLoopEnd::EndOfInput;
};

enum class WriteStatus { Ok, BrokenPipe, Failed };

struct FrameLoopIo {
    // Fills `buf` with the next `size` bytes (one rgb24 frame) unless the stream ends first
    // (it may swap in another buffer); returns the bytes read. May throw: a read error is
    // not handled by the loop.
    std::function<std::size_t(std::vector<std::uint8_t>& buf, std::size_t size)> read_exact;
    // 4 when read_exact hands every whole frame on as RGBA instead (an alpha sample 255
    // after each pixel; it still returns the bytes of the rgb24 frame read).
    int frame_channels = 3;
    // Filters one frame (width x height x 3); returns 3 or 4 channels. May throw.
    std::function<FrameBuffer(const FrameBuffer&)> filter;
    // When both are set, used instead of `filter`: `submit` starts filtering one frame
    // and may return before it is done; `collect` finishes the oldest frame submitted and
    // not yet collected into `out`, whose storage it may reuse (the loop hands it the
    // buffer the encoder last gave back). At most two frames are submitted and not yet
    // collected. Either may throw; a frame whose submit threw is not collected.
    std::function<void(const FrameBuffer& in)> submit;
    std::function<void(FrameBuffer& out)> collect;
    // Hands one frame to the encoder (it may swap the buffer out): its bytes, `channels`
    // (3 or 4) per pixel; of a 4-channel frame the encoder gets R, G and B of each pixel.
    std::function<WriteStatus(std::vector<std::uint8_t>& bytes, int channels)> write;
    // One diagnostic line.
    std::function<void(const std::string&)> log;
    // Checked before every frame.
    StopToken stop;
};

// "Traceback: <type>: <message>" of a caught error (exception_trace_text).
std::string _exception_trace(const std::exception& e);

FrameLoopResult _run_frame_loop(int width, int height, const FrameLoopIo& io);

// Rounds a size down to even (1081 -> 1080, 1 -> 0).
int _even_down(int v);

// The per-frame values: the task's zoom settings (fallbacks 0.925, 0.025, 0.0125, 0.005)
// when its zoom is on, else 1.0 / 0.0 / 0.0 / 0.0; then bg_gamma 2.2, fg_min 0.0, time 0.0.
FilterUniforms _build_filter_uniforms(const nlohmann::ordered_json& filters);

// Both argument lists and the passes; `ffmpeg` is the resolved executable.
FilterEncodePlan _plan_filter_encode(const FilterTaskView& task, const EncodingContext& ctx,
                                     const std::string& ffmpeg, const std::string& outfile);

FilterTaskView _filter_task_view(const TaskParameters& params);

// Runs one file through the filter path. 0 on success, -1 on any failure; the one error
// it passes on is ProbeFailed, when the file's audio probe gave no answer (nothing has
// been started then).
// A stop asked through `stop` ends the frame loop and both children (terminate, 1.5 s,
// kill); the run then gives -1.
int _encode_with_filters(const TaskParameters& params, const EncodingContext& ctx, const std::string& outfile,
                         ProcessHolder* process_holder, const FrameCallback& on_frame, const PctCallback& on_pct,
                         StopToken stop = {});

}  // namespace qvr::ffmpegUtils
