#include "engine/gpu_encode.h"

#include "engine/engine_log.h"
#include "engine/ffmpeg_engine.h"
#include "engine/video_source.h"
#include "engine/task_parameters.h"
#include "engine/thread_join.h"
#include "gpu/filter_utils.h"
#include "platform/thread_start.h"
#include "platform/utils.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/process.h"
#include "toolchain/process_registry.h"
#include "platform/pyformat.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <sstream>

namespace qvr::ffmpegUtils {

using json = nlohmann::ordered_json;

namespace {

const json& sub_record(const json& filters, const char* key) {
    static const json empty = json::object();
    if (filters.is_object()) {
        auto it = filters.find(key);
        if (it != filters.end() && it->is_object()) return *it;
    }
    return empty;
}

double number_or(const json& rec, const char* key, double fallback) {
    auto it = rec.find(key);
    if (it == rec.end()) return fallback;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    return fallback;
}

// A missing switch counts as on.
bool switch_on(const json& rec) {
    auto it = rec.find("enabled");
    if (it == rec.end()) return true;
    return pyformat::truthy(*it);
}

// Reals in plain decimal, as the command lines take them.
std::string text_of(const json& v) {
    return v.is_number_float() ? pyformat::decimal_text(v.get<double>()) : pyformat::str(v);
}

}  // namespace

std::string _exception_trace(const std::exception& e) { return pyformat::exception_trace_text(e); }

namespace {

// One frame of the loop between its read and its write: the decoder's bytes, and how
// its filtering began.
struct LoopFrame {
    FrameBuffer frame;
    bool started = false;     // the filter took it (the result is still to be collected)
    FrameBuffer result;       // the result of a filter that works one frame at a time
    std::string error, trace;  // why the filter refused it
};

}  // namespace

FrameLoopResult _run_frame_loop(int width, int height, const FrameLoopIo& io) {
    const std::size_t frame_size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    FrameLoopResult res;
    io.log("Starting frame-by-frame processing...");

    const bool overlapped = io.submit && io.collect;
    LoopFrame frames[2];
    const int in_channels = io.frame_channels == 4 ? 4 : 3;
    for (LoopFrame& f : frames) f.frame = FrameBuffer{width, height, in_channels, {}};
    // Kept across frames: its storage is the buffer the encoder's writer last gave back.
    FrameBuffer filtered;

    auto start = [&](LoopFrame& f) {
        f.started = false;
        try {
            if (overlapped)
                io.submit(f.frame);
            else
                f.result = io.filter(f.frame);
            f.started = true;
        } catch (const std::exception& e) {
            f.error = e.what();
            f.trace = _exception_trace(e);
        }
    };

    // Finishes the frame's filtering and writes it; false when the encoder's side ends
    // the loop (res.end says why).
    auto finish = [&](LoopFrame& f) {
        bool use_filtered = false;
        if (f.started) {
            try {
                if (overlapped)
                    io.collect(filtered);
                else
                    filtered = std::move(f.result);
                use_filtered = true;
            } catch (const std::exception& e) {
                f.error = e.what();
                f.trace = _exception_trace(e);
            }
        }
        if (use_filtered) {
            ++res.frame_count;
            if (res.frame_count % 30 == 0) {
                io.log("Processed " + std::to_string(res.frame_count) + " frames through filters");
            }
        } else {
            io.log("Filter processing failed for frame " + std::to_string(res.frame_count) + ": " + f.error);
            io.log(f.trace);
        }
        FrameBuffer& result = use_filtered ? filtered : f.frame;

        try {
            const int channels = result.channels == 4 ? 4 : 3;
            // The encoder gets R, G and B of every pixel.
            const std::size_t count = channels == 4 ? result.data.size() / 4 * 3 : result.data.size();
            if (count != frame_size) {
                io.log("Warning: Filtered frame size mismatch (" + std::to_string(count) + " vs " +
                       std::to_string(frame_size) + ")");
            }
            WriteStatus st = io.write(result.data, channels);
            if (st == WriteStatus::BrokenPipe) {
                io.log("Output pipe broken, stopping frame processing");
                res.end = FrameLoopEnd::PipeBroken;
                return false;
            }
            if (st == WriteStatus::Failed) {
                io.log("Error writing frame: could not write to the encoder's input");
                res.end = FrameLoopEnd::WriteError;
                return false;
            }
        } catch (const std::exception& e) {
            io.log(std::string("Error writing frame: ") + e.what());
            res.end = FrameLoopEnd::WriteError;
            return false;
        }
        return true;
    };

    // The frame read but not yet written (-1: none). The next frame is read and started
    // before it is finished, so that the filter works on both at once; what is logged
    // comes in the order of the frames all the same.
    int held = -1;
    while (true) {
        if (io.stop.stop_requested()) {
            if (held >= 0 && !finish(frames[held])) break;
            io.log("Stop requested, ending frame processing");
            res.end = FrameLoopEnd::Stopped;
            break;
        }
        const int cur = held == 0 ? 1 : 0;
        std::size_t got = io.read_exact(frames[cur].frame.data, frame_size);
        if (got == frame_size) start(frames[cur]);
        if (held >= 0) {
            const bool go_on = finish(frames[held]);
            held = -1;
            if (!go_on) break;
        }
        if (got == 0) {
            res.end = FrameLoopEnd::EndOfInput;
            break;
        }
        if (got < frame_size) {
            io.log("Warning: Incomplete frame read (" + std::to_string(got) + " bytes, expected " +
                   std::to_string(frame_size) + ")");
            res.end = FrameLoopEnd::ShortRead;
            break;
        }
        held = cur;
    }
    return res;
}

int _even_down(int v) { return v % 2 == 0 ? v : v - 1; }

FilterUniforms _build_filter_uniforms(const json& filters) {
    const json& zoom = sub_record(filters, "zoom");
    FilterUniforms u;
    if (switch_on(zoom)) {
        u["zoom"] = number_or(zoom, "zoom_level", 0.925);
        u["edge_blend"] = number_or(zoom, "edge_blend", 0.025);
        u["edge_blend_bottom"] = number_or(zoom, "edge_blend_bottom", 0.0125);
        u["edge_crop"] = number_or(zoom, "edge_crop", 0.005);
    } else {
        // Zoom off: the picture is drawn at the frame's size, with hard edges.
        u["zoom"] = 1.0;
        u["edge_blend"] = 0.0;
        u["edge_blend_bottom"] = 0.0;
        u["edge_crop"] = 0.0;
    }
    u["bg_gamma"] = 2.2;
    u["fg_min"] = 0.0;
    u["time"] = 0.0;
    return u;
}

FilterEncodePlan _plan_filter_encode(const FilterTaskView& task, const EncodingContext& ctx,
                                     const std::string& ffmpeg, const std::string& outfile) {
    FilterEncodePlan plan;
    plan.target_w = _even_down(task.output_w);
    plan.target_h = _even_down(task.output_h);
    plan.uniforms = _build_filter_uniforms(task.filters);

    const json& grad = sub_record(task.filters, "gradient_bg");
    if (switch_on(grad)) {
        GradientPassSettings g;
        g.sample_size = static_cast<int>(number_or(grad, "sample_size", 16));
        g.sample_region = number_or(grad, "sample_region", 0.15);
        g.corner_offset = number_or(grad, "corner_offset", 0.02);
        g.smoothing_factor = number_or(grad, "smoothing_factor", 0.5);
        g.cache_gradient = number_or(grad, "cache_gradient", 0.0) != 0.0;
        plan.gradient = g;
    }
    plan.zoom_enabled = switch_on(sub_record(task.filters, "zoom"));

    const std::string w = std::to_string(plan.target_w), h = std::to_string(plan.target_h);

    // Decoder: every frame scaled to fit, centred between white bars, as raw rgb24.
    auto& in = plan.input_cmd;
    in.push_back(ffmpeg);
    if (task.hwaccel && ctx.decode_hw && !ctx.decode_hw->empty()) {
        in.push_back("-hwaccel");
        in.push_back(*ctx.decode_hw);
    }
    in.push_back("-i");
    // A name that would read as an option or a protocol reaches ffmpeg as the same file.
    in.push_back(_media_path_arg(task.file_path));
    const VideoSource source = _video_source(ctx);
    // A cover picture ahead of the video is not what ffmpeg should decode.
    if (source.skip_attached_pictures) in.insert(in.end(), {"-map", "0:V:0"});
    std::vector<std::string> chain;
    for (const auto& step : _source_steps(source))
        chain.push_back(ffmpeg::filter_text(step.name, step.args, step.kwargs));
    if (task.transpose) chain.push_back("transpose=" + std::to_string(*task.transpose));
    // The fit writes the RGB frames, read with the source's own matrix and range.
    for (const auto& step : _letterbox_steps(plan.target_w, plan.target_h, source, true))
        chain.push_back(ffmpeg::filter_text(step.name, step.args, step.kwargs));
    if (task.rotate180) {
        chain.push_back("vflip");
        chain.push_back("hflip");
    }
    std::string vf;
    for (size_t i = 0; i < chain.size(); ++i) vf += (i ? "," : "") + chain[i];
    in.insert(in.end(), {"-vf", vf, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});

    // Encoder.
    std::vector<std::string> gargs = _progress_global_args();
    for (auto& arg : _extra_global_args(task.hwaccel, ctx, task.global_args)) gargs.push_back(std::move(arg));
    // A source without a known rate is taken as 25 frames per second.
    const double source_fps = ctx.vfps.value_or(25.0);
    const bool forced = task.fps.is_number() && task.fps.get<double>() != 0.0;

    auto& out = plan.output_cmd;
    out.push_back(ffmpeg);
    out.insert(out.end(), gargs.begin(), gargs.end());
    out.insert(out.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", w + "x" + h, "-r",
                           pyformat::decimal_text(source_fps), "-i", "-"});
    // The sound of the file, or, when it has none, the standard path's silent track: as
    // long as the video, or running on until the video ends when its length is unknown.
    const bool open_ended_silence = !task.has_audio && !(ctx.vdur && *ctx.vdur > 0);
    if (task.has_audio) {
        out.insert(out.end(), {"-i", _media_path_arg(task.file_path), "-map", "0:v:0", "-map", "1:a:0?"});
    } else {
        out.insert(out.end(), {"-f", "lavfi"});
        if (!open_ended_silence) out.insert(out.end(), {"-t", pyformat::decimal_text(*ctx.vdur)});
        out.insert(out.end(), {"-i", "anullsrc=r=" + std::to_string(task.audio_samplerate) + ":cl=stereo", "-map",
                               "0:v:0", "-map", "1:a:0"});
    }
    out.insert(out.end(), {"-vcodec", ctx.encoder, "-acodec", "aac", "-ar", std::to_string(task.audio_samplerate)});
    // The frames are square-pixelled now; the output says so, as the standard path's does.
    if (source.non_square_pixels) out.insert(out.end(), {"-aspect", w + ":" + h});
    // The RGB frames go back to YUV with the standard path's matrix, in limited range,
    // and declare square pixels.
    const FilterStep to_yuv = _rgb_to_output_step(source);
    std::string out_vf = ffmpeg::filter_text(to_yuv.name, to_yuv.args, to_yuv.kwargs) + ",setsar=1";
    const bool resample = forced && task.fps.get<double>() != source_fps;
    if (resample) out_vf = "fps=" + text_of(task.fps) + "," + out_vf;
    out.insert(out.end(), {"-vf", out_vf});
    if (!resample) {
        out.push_back("-r");
        out.push_back(forced ? text_of(task.fps) : pyformat::decimal_text(source_fps));
    }
    for (const auto& [name, value] : _output_colour_tags(source)) out.insert(out.end(), {"-" + name, value});
    if (ctx.encoder_opts.is_object()) {
        std::vector<std::string> names;
        for (auto it = ctx.encoder_opts.begin(); it != ctx.encoder_opts.end(); ++it) names.push_back(it.key());
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            out.push_back("-" + n);
            const json& v = ctx.encoder_opts.at(n);
            if (!v.is_null()) out.push_back(text_of(v));
        }
    }
    if (open_ended_silence) out.push_back("-shortest");
    out.push_back("-y");
    out.push_back(_media_path_arg(outfile));
    return plan;
}

FilterTaskView _filter_task_view(const TaskParameters& params) {
    FilterTaskView t;
    t.output_w = static_cast<int>(params.output_w);
    t.output_h = static_cast<int>(params.output_h);
    if (params.filters && params.filters->is_object()) t.filters = *params.filters;
    t.hwaccel = params.hwaccel;
    t.file_path = params.file_path;
    if (params.transpose.is_number()) t.transpose = static_cast<long long>(params.transpose.get<double>());
    t.rotate180 = params.rotate180;
    t.global_args = params.global_args;
    t.audio_samplerate = params.audio_samplerate;
    t.fps = params.fps;
    return t;
}

// ---- the run -----------------------------------------------------------------------

namespace {

void stop_child(const std::shared_ptr<Process>& p) {
    if (p) p->stop_gracefully(1.5);
}

// A frame crosses each pipe in many pieces of the pipe's capacity, every piece a wake-up
// of the other side; a larger pipe (1 MiB, or the system's limit) takes far fewer. A
// pipe that keeps its size works as before.
void widen_pipe(int fd) {
    if (fd < 0) return;
    int size = 1 << 20;
    if (std::FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        int limit = 0;
        if (std::fscanf(f, "%d", &limit) == 1 && limit > 0 && limit < size) size = limit;
        std::fclose(f);
    }
    (void)fcntl(fd, F_SETPIPE_SZ, size);
}

// The decoder's frames are read one ahead on a helper thread, so that reading the next
// frame overlaps the filtering of the current one; at most one read frame waits. Each
// frame is handed on as RGBA: the alpha sample is added piece by piece as the frame
// comes in, while each piece is still in the cache.
class FramePrefetcher {
public:
    FramePrefetcher(std::shared_ptr<Process> proc, std::size_t frame_size)
        : proc_(std::move(proc)), frame_size_(frame_size), thread_(start_thread([this] { run(); })) {}
    ~FramePrefetcher() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    FramePrefetcher(const FramePrefetcher&) = delete;
    FramePrefetcher& operator=(const FramePrefetcher&) = delete;

    // Swaps the next frame into `buf`; returns the bytes of its rgb24 form read (0 at the
    // end; fewer than a frame at a cut-off end).
    std::size_t next(std::vector<std::uint8_t>& buf) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return full_ || done_; });
        if (!full_) {
            if (error_) std::rethrow_exception(error_);
            return 0;
        }
        buf.swap(slot_);
        full_ = false;
        std::size_t n = slot_bytes_;
        cv_.notify_all();
        return n;
    }

private:
    // Reads one frame into `rgba`; the bytes of the rgb24 frame read.
    std::size_t read_frame(std::vector<std::uint8_t>& rgba) {
        const std::size_t pixels = frame_size_ / 3;
        rgba.resize(pixels * 4);
        std::size_t got = 0;
        while (got < frame_size_) {
            const std::size_t want = std::min(piece_.size(), frame_size_ - got);
            const std::size_t n = proc_->read_stdout_exact(piece_.data(), want);
            widen_to_rgba(piece_.data(), n / 3, rgba.data() + got / 3 * 4);
            got += n;
            if (n < want) break;
        }
        return got;
    }

    void run() {
        std::vector<std::uint8_t> work;
        try {
            while (true) {
                std::size_t n = read_frame(work);
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return !full_ || stop_; });
                if (stop_) break;
                if (n == 0) break;
                slot_.swap(work);
                slot_bytes_ = n;
                full_ = true;
                cv_.notify_all();
                if (n < frame_size_) break;
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_);
            error_ = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        cv_.notify_all();
    }

    std::shared_ptr<Process> proc_;
    std::size_t frame_size_;
    std::vector<std::uint8_t> piece_ = std::vector<std::uint8_t>(3 * 64 * 1024);  // whole pixels
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> slot_;
    std::size_t slot_bytes_ = 0;
    bool full_ = false, done_ = false, stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once everything above is set up
};

// Frames go to the encoder from a helper thread, so that writing one frame overlaps the
// filtering of the next; at most one frame waits to be written. The helper also drops
// the alpha samples of a 4-channel frame.
class FrameWriter {
public:
    explicit FrameWriter(std::shared_ptr<Process> proc)
        : proc_(std::move(proc)), thread_(start_thread([this] { run(); })) {}
    ~FrameWriter() {
        finish();
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Takes the bytes, `channels` (3 or 4) per pixel (swapping `bytes` with a spare
    // buffer). False once a write failed.
    bool submit(std::vector<std::uint8_t>& bytes, int channels) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return !pending_ || failed_; });
        if (failed_) return false;
        slot_.swap(bytes);
        slot_channels_ = channels;
        pending_ = true;
        cv_.notify_all();
        return true;
    }
    // Waits until everything handed over is written; false when any write failed.
    bool finish() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return !pending_ && !writing_; });
        return !failed_;
    }

private:
    void run() {
        std::vector<std::uint8_t> work, rgb;
        std::unique_lock<std::mutex> lock(m_);
        while (true) {
            cv_.wait(lock, [this] { return pending_ || stop_; });
            if (!pending_) break;
            work.swap(slot_);
            const int channels = slot_channels_;
            pending_ = false;
            writing_ = true;
            cv_.notify_all();
            lock.unlock();
            const std::vector<std::uint8_t>* bytes = &work;
            if (channels == 4) {
                rgb.resize(work.size() / 4 * 3);
                keep_rgb(work.data(), work.size() / 4, rgb.data());
                bytes = &rgb;
            }
            bool ok = proc_->write_stdin(bytes->data(), bytes->size());
            lock.lock();
            writing_ = false;
            if (!ok) failed_ = true;
            cv_.notify_all();
        }
    }

    std::shared_ptr<Process> proc_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> slot_;
    int slot_channels_ = 3;
    bool pending_ = false, writing_ = false, failed_ = false, stop_ = false;
    std::thread thread_;
};

}  // namespace


int _encode_with_filters(const TaskParameters& params, const EncodingContext& ctx, const std::string& outfile,
                         ProcessHolder* process_holder, const FrameCallback& on_frame, const PctCallback& on_pct,
                         StopToken stop) {
    FilterTaskView task = _filter_task_view(params);
    const int target_w = _even_down(task.output_w);
    const int target_h = _even_down(task.output_h);
    if (target_w <= 0 || target_h <= 0) {
        engine_log("Cannot determine output dimensions for filter processing");
        return -1;
    }

    // The audio probe started with the stream probe answers for this very file. One that
    // gave no answer fails the file before anything is set up (ProbeFailed reaches the caller).
    task.has_audio = ctx.audio_probe.valid() && ctx.audio_probe_path == task.file_path
                         ? _audio_answer(ctx.audio_probe.get())
                         : _has_audio(task.file_path);

    std::unique_ptr<FilterProcessorLease> filter_processor;
    std::shared_ptr<Process> input_proc, output_proc;
    std::vector<NamedThreadPtr> stderr_threads;
    NamedThreadPtr progress_thread;
    std::unique_ptr<FramePrefetcher> prefetcher;
    std::unique_ptr<FrameWriter> writer;
    int result = -1;

    try {
        engine_log("Initializing OpenGL filter processor (" + std::to_string(target_w) + "x" +
                   std::to_string(target_h) + ")");
        // The processor starts without its own passes: the task decides the chain. One
        // made for an earlier file of this size is used again.
        filter_processor = std::make_unique<FilterProcessorLease>(target_w, target_h);

        // The executable is resolved once the passes are set up; its slot is filled then.
        FilterEncodePlan plan = _plan_filter_encode(task, ctx, std::string(), outfile);
        FramePasses passes;
        if (plan.gradient) {
            const auto& g = *plan.gradient;
            passes.gradient =
                FramePasses::Gradient{g.sample_size, g.sample_region, g.corner_offset, g.cache_gradient, g.smoothing_factor};
        }
        const FilterUniforms& u = plan.uniforms;
        passes.zoom = {u.at("zoom"), u.at("edge_blend"), u.at("edge_blend_bottom"), u.at("edge_crop")};
        filter_processor->use_passes(passes);
        engine_log("Filter pipeline initialized successfully");

        const std::string ffmpeg = _resolve_cmd("ffmpeg");
        plan.input_cmd.front() = ffmpeg;
        plan.output_cmd.front() = ffmpeg;

        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
            return s;
        };
        engine_log("Input FFmpeg command: " + join(plan.input_cmd));
        engine_log("Output FFmpeg command: " + join(plan.output_cmd));

        const unsigned long flags = utils::get_creationflags();
        std::map<std::string, std::optional<std::string>> env;
        for (const auto& [k, v] : _get_ffmpeg_env()) env[k] = v;

        ProcessOptions in_opts;
        in_opts.argv = plan.input_cmd;
        // The decoder reads nothing from us; keep it off the terminal.
        in_opts.stdin_mode = Stdio::Null;
        in_opts.die_with_parent = true;
        in_opts.stdout_mode = Stdio::Pipe;
        in_opts.stderr_mode = Stdio::Pipe;
        in_opts.env_changes = env;
        in_opts.creationflags = flags;
        input_proc = Process::spawn(in_opts);
        ProcessRegistry::register_(input_proc);

        ProcessOptions out_opts;
        out_opts.argv = plan.output_cmd;
        out_opts.stdin_mode = Stdio::Pipe;
        out_opts.die_with_parent = true;
        out_opts.stdout_mode = Stdio::Pipe;
        out_opts.stderr_mode = Stdio::Pipe;
        out_opts.env_changes = env;
        out_opts.creationflags = flags;
        output_proc = Process::spawn(out_opts);
        ProcessRegistry::register_(output_proc);
        widen_pipe(input_proc->stdout_fd());
        widen_pipe(output_proc->stdin_fd());
        if (process_holder) process_holder->set_process(output_proc);
        // A stop ends both children: the frame loop then sees the ends of their pipes.
        std::stop_callback on_stop(stop, [input_proc, output_proc] {
            stop_child(output_proc);
            stop_child(input_proc);
        });

        stderr_threads.push_back(_drain_stderr_async(input_proc));
        stderr_threads.push_back(_drain_stderr_async(output_proc));
        {
            auto proc = output_proc;
            auto vdur = ctx.vdur;
            auto threads = stderr_threads;
            FrameCallback f = on_frame;
            PctCallback p = on_pct;
            progress_thread = NamedThread::start_new("progress-monitor", [proc, vdur, f, p, threads]() {
                _read_progress_lines(proc, vdur, f, p, threads);
            });
        }

        // Frame loop.
        FilterProcessor* fp = &filter_processor->processor();
        const FilterUniforms uniforms = plan.uniforms;
        FrameLoopIo io;
        const std::size_t frame_size = static_cast<std::size_t>(target_w) * static_cast<std::size_t>(target_h) * 3;
        prefetcher = std::make_unique<FramePrefetcher>(input_proc, frame_size);
        writer = std::make_unique<FrameWriter>(output_proc);
        io.read_exact = [&](std::vector<std::uint8_t>& buf, std::size_t) { return prefetcher->next(buf); };
        io.frame_channels = 4;
        io.filter = [fp, &uniforms](const FrameBuffer& f) { return fp->process_frame(f, &uniforms); };
        // One frame's passes draw while the next is uploaded; the result is read back as
        // it is stored (RGBA) straight into a reused buffer, and the writer keeps its RGB.
        io.submit = [fp, &uniforms](const FrameBuffer& f) { fp->submit_frame(f, &uniforms); };
        io.collect = [fp](FrameBuffer& out) { fp->collect_frame(out, 4); };
        // A refused write means the encoder's end of the pipe is gone.
        io.write = [&](std::vector<std::uint8_t>& bytes, int channels) {
            return writer->submit(bytes, channels) ? WriteStatus::Ok : WriteStatus::BrokenPipe;
        };
        io.log = [](const std::string& s) { engine_log(s); };
        io.stop = stop;
        FrameLoopResult loop = _run_frame_loop(target_w, target_h, io);
        // A loop ended by the encoder may leave a frame started and never collected.
        fp->drop_frames_in_flight();
        if (!writer->finish() && loop.end == FrameLoopEnd::EndOfInput) {
            engine_log("Output pipe broken, stopping frame processing");
            loop.end = FrameLoopEnd::PipeBroken;
        }

        // Completion.
        engine_log("Finished processing " + std::to_string(loop.frame_count) + " frames");
        output_proc->close_stdin();
        if (loop.end != FrameLoopEnd::EndOfInput) {
            // Nobody reads the decoder any more: it cannot reach its end by itself.
            stop_child(input_proc);
        }
        const int input_code = input_proc->wait();
        const int output_code = output_proc->wait();
        engine_log("Filter encoding complete (input: " + std::to_string(input_code) +
                   ", output: " + std::to_string(output_code) + ")");
        if (progress_thread && progress_thread->is_alive()) _safe_join_threads({progress_thread}, 5.0);
        // A failing decoder or an interrupted stream leaves a truncated file: not a success.
        result = (output_code == 0 && input_code == 0 && loop.end == FrameLoopEnd::EndOfInput) ? 0 : -1;
        // A stopped run is never a success, however its children ended.
        if (stop.stop_requested()) result = -1;
    } catch (const std::exception& e) {
        engine_log(std::string("Filter encoding failed: ") + e.what());
        engine_log(_exception_trace(e));
        result = -1;
        // The run has failed: end both children now, so that their reader threads (and
        // the frame helpers) reach the ends of their streams instead of timing out.
        stop_child(input_proc);
        stop_child(output_proc);
    } catch (...) {
        engine_log("Filter encoding failed: unknown error");
        engine_log("Traceback: unknown exception");
        result = -1;
        stop_child(input_proc);
        stop_child(output_proc);
    }

    // Clean-up, on every way out.
    std::vector<NamedThreadPtr> threads_to_join;
    if (progress_thread) threads_to_join.push_back(progress_thread);
    threads_to_join.insert(threads_to_join.end(), stderr_threads.begin(), stderr_threads.end());
    if (!threads_to_join.empty()) _safe_join_threads(threads_to_join, 5.0);
    if (filter_processor) {
        try {
            filter_processor->cleanup();
            engine_log("Filter processor cleaned up");
        } catch (const std::exception& e) {
            engine_log(std::string("Error during filter cleanup: ") + e.what());
        }
        filter_processor.reset();
    }
    stop_child(input_proc);
    stop_child(output_proc);
    // Both children have ended: the helper threads see the ends of their pipes.
    writer.reset();
    prefetcher.reset();
    return result;
}

}  // namespace qvr::ffmpegUtils
