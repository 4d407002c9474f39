#pragma once
// Types shared by the engine's two encode paths (standard run in ffmpeg_engine.h,
// two-process filter path in gpu_encode.h) and the worker threads.
//
// For the filter path: the batch worker calls
//   int qvr::ffmpegUtils::_encode_with_filters(const TaskParameters& params,
//                                              const EncodingContext& ctx,
//                                              const std::string& outfile,
//                                              ProcessHolder* holder,
//                                              const FrameCallback& on_frame,
//                                              const PctCallback& on_pct);
// Hand the encoding child (never the decoding child) to holder->set_process() as soon
// as it is started (holder may be null). set_process() may stop the child right away
// when a stop was already requested; that is the holder's business.

#include "toolchain/ffmpeg_utils.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvr {

class Process;

// Somebody who keeps the running ffmpeg child so it can be stopped from another
// thread (the batch worker's _proc, the developer worker's process).
class ProcessHolder {
public:
    virtual ~ProcessHolder() = default;
    // Called with the started child; called with nullptr to forget it.
    virtual void set_process(std::shared_ptr<Process> proc) = 0;
};

namespace ffmpegUtils {

// Frame callback (encoder's frame count) and percentage callback (0..99).
// An empty std::function is skipped.
using FrameCallback = std::function<void(int)>;
using PctCallback = std::function<void(int)>;

// The per-file decisions made before an encode.
struct EncodingContext {
    nlohmann::ordered_json vinfo = nlohmann::ordered_json::object();  // first video stream as ffprobe reports it
    std::optional<double> vdur;        // stream duration, else container duration less its start (seconds)
    std::optional<double> vfps;        // source frame rate (r_frame_rate, else avg_frame_rate)
    std::string encoder;               // ffmpeg encoder name for the output
    nlohmann::ordered_json encoder_opts = nlohmann::ordered_json::object();  // output option name -> value (int or text), in order
    std::optional<std::string> decode_hw;  // hardware decoder name, only when hardware was wished
    std::vector<std::string> decode_globals;  // extra global args of that decoder (empty in practice)
    // The file's audio probe (and the file it is of), started together with its stream
    // probe; the standard path takes its answer (and writes its lines) when it builds
    // the graph of that file. Not part of the record form.
    std::string audio_probe_path;
    std::shared_future<AudioProbe> audio_probe;
    // A cover picture comes before vinfo's stream in the file. Not part of the record form.
    bool after_attached_picture = false;
    // The build lists the zscale filter; asked only for an HDR picture, which it
    // tone-maps (see _tone_maps). Not part of the record form.
    bool zscale_listed = false;
    // The first frame's side data (ffprobe's side_data_list), read for a PQ picture that
    // can be tone-mapped and whose stream states no peak (see _hdr_peak_nits). Not part
    // of the record form.
    nlohmann::ordered_json frame_side_data = nlohmann::ordered_json::array();

    // The record form, keys in the order above (nulls for missing values).
    nlohmann::ordered_json to_json() const;
};

}  // namespace ffmpegUtils
}  // namespace qvr
