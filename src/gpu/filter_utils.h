#pragma once
// The layer between the OpenGL filters and the frame path: FilterProcessor owns a hidden
// GLFW window with an OpenGL 4.3 core context and a FilterPipeline of the frame size.

#include "gpu/filters/gradient_bg.h"
#include "gpu/filters/pipeline.h"
#include "gpu/filters/zoom.h"
#include "gpu/frame_buffer.h"

#include <memory>
#include <optional>

struct GLFWwindow;

namespace qvr {

class FilterProcessor {
public:
    // Throws std::runtime_error "Failed to initialize FilterProcessor: ..." on any failure,
    // after releasing what was made. Pass enable_gradient = enable_zoom = false to get a
    // pipeline without the default passes.
    FilterProcessor(int width, int height, bool enable_gradient = true, bool enable_zoom = true,
                    const std::optional<FilterUniforms>& filter_config = std::nullopt);
    ~FilterProcessor();
    FilterProcessor(const FilterProcessor&) = delete;
    FilterProcessor& operator=(const FilterProcessor&) = delete;

    // Returns a new width x height x 4 frame. Throws "FilterProcessor not initialized"
    // after cleanup, "Failed to process frame: ..." on any other failure.
    FrameBuffer process_frame(const FrameBuffer& frame, const FilterUniforms* uniforms = nullptr);
    // The same filtering for the frame path, where consecutive frames overlap:
    // submit_frame uploads a frame and starts its passes without waiting for them;
    // collect_frame waits for the oldest frame submitted and not yet collected and reads
    // its result back straight into the (reused) storage of `out`, which becomes
    // width x height x `channels` (4: RGBA; 3: RGB, the read-back dropping the alpha). At
    // most two frames are in flight. Same errors as process_frame (also for a submit
    // beyond two or a collect of nothing); a frame whose submit failed is not in flight.
    // Not to be mixed with process_frame while frames are in flight.
    void submit_frame(const FrameBuffer& frame, const FilterUniforms* uniforms);
    void collect_frame(FrameBuffer& out, int channels = 4);
    int frames_in_flight() const { return in_flight_; }
    // Forgets the frames in flight; their results are never read.
    void drop_frames_in_flight() { in_flight_ = 0; }
    // Releases pipeline, window and GLFW, then prints "FilterProcessor cleanup complete"
    // (unless `announce` is false); never throws; may run any number of times.
    void cleanup(bool announce = true);

    int width;
    int height;
    GLFWwindow* window = nullptr;
    std::unique_ptr<FilterPipeline> pipeline;
    FilterUniforms filter_config;

private:
    friend class FilterProcessorLease;
    // Makes the context current on this thread and prints the version line; throws when
    // the version is below 4.3.
    void check_version();
    // Checks the frame, uploads it into the textures of `slot`, runs the passes and
    // returns the result texture.
    unsigned int run_passes(int slot, const FrameBuffer& frame, const FilterUniforms* uniforms);
    bool counted_ = false;  // this processor is one of the live GLFW users
    bool announce_at_destruction_ = true;
    std::vector<std::uint8_t> rgba_scratch_;  // the 4-channel form of a 3-channel frame
    // The frame path's frames in flight: their result textures, oldest first.
    unsigned int in_flight_results_[2] = {0, 0};
    int in_flight_ = 0;
    int next_slot_ = 0;  // the pipeline slot of the next submitted frame
};

// The passes of the frame path: a gradient pass when asked for, then a zoom pass.
struct FramePasses {
    struct Gradient {
        int sample_size = 16;
        double sample_region = 0.15;
        double corner_offset = 0.02;
        bool cache_gradient = false;
        double smoothing_factor = 0.5;
        bool operator==(const Gradient&) const = default;
    };
    struct Zoom {
        double zoom = 1.0;
        double edge_blend = 0.0;
        double edge_blend_bottom = 0.0125;
        double edge_crop = 0.0;
        bool operator==(const Zoom&) const = default;
    };
    std::optional<Gradient> gradient;
    Zoom zoom;
    bool operator==(const FramePasses&) const = default;
};

// The frame path's processor for one run (one file), without default passes. The window,
// context, pipeline and passes made for a run are kept for the process once made and
// handed to the next run of the same frame size (and passes): made current on that run's
// thread, with the passes' state of the earlier run forgotten. A run prints the same
// lines either way, as a processor made for it would. At the end of the process the kept
// processor is released (and GLFW terminated) without a line.
class FilterProcessorLease {
public:
    // Prints and throws like FilterProcessor(width, height, false, false).
    FilterProcessorLease(int width, int height);
    // cleanup().
    ~FilterProcessorLease();
    FilterProcessorLease(const FilterProcessorLease&) = delete;
    FilterProcessorLease& operator=(const FilterProcessorLease&) = delete;

    FilterProcessor& processor() { return *processor_; }
    // Gives the pipeline exactly these passes; passes made with the same settings for an
    // earlier run are used again (reset). Throws what a pass's setup throws.
    void use_passes(const FramePasses& passes);
    // Ends the run: prints "FilterProcessor cleanup complete" (every call, like
    // FilterProcessor::cleanup), leaves the kept processor to the next run and releases
    // its context from this thread; a processor that could not be kept is cleaned up.
    // Never throws.
    void cleanup();

    // Releases the kept processor (on this thread, without a line; GLFW terminated when
    // no other processor lives) unless a run has it. Runs by itself at the end of the
    // process.
    static void release_kept();
    // Whether a processor is kept.
    static bool has_kept();

private:
    FilterProcessor* processor_ = nullptr;
    std::unique_ptr<FilterProcessor> own_;  // when the kept one is in use elsewhere
    bool open_ = false;
};

namespace filterUtils {

// True when a hidden OpenGL 4.3 core context can be made here. Never throws. The
// answer is found once and kept for the process (the display does not change within
// a run).
bool is_opengl_available();
// How many times this process made a test context to find that answer.
int opengl_checks_made();

}  // namespace filterUtils
}  // namespace qvr
