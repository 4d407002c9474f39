#pragma once
// One GPU filter pass of the pipeline.

#include "gpu/gl_utils.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qvr {

// Per-frame values handed to every pass (text keys to numbers; flags as 0/1).
using FilterUniforms = std::map<std::string, double>;

// What the pipeline has seen of the frame in hand: how many of its first and of its
// last rows are plain white (every sample 255), such as letterbox bars.
struct FrameRows {
    int white_top = 0;
    int white_bottom = 0;
};

// A part of a frame, in pixels (x and y counted from the first column and row).
struct FrameArea {
    int x, y, w, h;
    bool operator==(const FrameArea&) const = default;
};

class Filter {
public:
    explicit Filter(std::string name) : name(std::move(name)) {}
    virtual ~Filter() = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Creates the pass's GPU resources; called once by FilterPipeline::add_filter.
    virtual void setup(int width, int height) = 0;
    // Draws into output_fbo, which the pipeline has bound and sized (and cleared to white
    // unless draws_every_pixel).
    virtual void apply(GLuint input_texture, GLuint output_fbo, GLuint original_texture,
                       const FilterUniforms& uniforms) = 0;
    virtual void cleanup() {}
    // True when, with these values, the pass draws the original frame unchanged over
    // every pixel (whatever its input holds): the chain's result is then the original.
    virtual bool shows_original_unchanged(const FilterUniforms&) const { return false; }
    // True when the pass writes every pixel of its output opaquely (no blending): the
    // pipeline then does not clear the output first.
    virtual bool draws_every_pixel() const { return false; }
    // False when the pass never samples its input: the pipeline then paints no white
    // canvas for it.
    virtual bool reads_input() const { return true; }
    // Parts of its input that the pass never samples with these values: the pass before
    // it need not draw them. Disjoint, in row order, all of the same columns.
    virtual std::vector<FrameArea> unsampled_input(const FilterUniforms&, int /*width*/, int /*height*/) const {
        return {};
    }

    std::string name;
    std::unique_ptr<GLUtils::Shader> shader;
    bool enabled = true;
    const GLUtils::Mesh* mesh = nullptr;  // the pipeline's quad, not owned
    const FrameRows* frame_rows = nullptr;  // the pipeline's, of the frame in hand; not owned
    // Set by the pipeline before apply: parts of the output the next pass never samples,
    // which this pass may leave undrawn.
    std::vector<FrameArea> undrawn;
};

}  // namespace qvr
