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
    // Releases pipeline, window and GLFW; never throws; may run any number of times.
    void cleanup();

    int width;
    int height;
    GLFWwindow* window = nullptr;
    std::unique_ptr<FilterPipeline> pipeline;
    FilterUniforms filter_config;

private:
    // Checks the frame, uploads it into the textures of `slot`, runs the passes and
    // returns the result texture.
    unsigned int run_passes(int slot, const FrameBuffer& frame, const FilterUniforms* uniforms);
    bool counted_ = false;  // this processor is one of the live GLFW users
    std::vector<std::uint8_t> rgba_scratch_;  // the 4-channel form of a 3-channel frame
    // The frame path's frames in flight: their result textures, oldest first.
    unsigned int in_flight_results_[2] = {0, 0};
    int in_flight_ = 0;
    int next_slot_ = 0;  // the pipeline slot of the next submitted frame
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
