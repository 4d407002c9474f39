#pragma once
// Runs an ordered list of passes over one frame, ping-ponging between two textures;
// the untouched frame stays in a third texture for every pass.

#include "gpu/filters/base.h"
#include "gpu/gl_utils.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qvr {

// Draws the mesh over the whole width x height target except the areas (disjoint, in
// row order, all of the same columns).
void draw_outside(const GLUtils::Mesh& mesh, int width, int height, const std::vector<FrameArea>& areas);

// Fills the areas of the bound target with white.
void fill_white(const std::vector<FrameArea>& areas);

class FilterPipeline {
public:
    FilterPipeline(int width, int height);
    ~FilterPipeline();
    FilterPipeline(const FilterPipeline&) = delete;
    FilterPipeline& operator=(const FilterPipeline&) = delete;

    // setup(width, height), then the quad, then appended. A failing setup adds nothing.
    void add_filter(std::unique_ptr<Filter> filter);
    // Uploads width*height pixels of `channels` (3 or 4) bytes each, top row first, runs
    // every enabled pass and returns the texture holding the result.
    GLuint process_frame(const std::uint8_t* frame_data, const FilterUniforms& uniforms, int channels = 4);
    // The same on the textures of `slot` (0: the members below; 1: a second set, made on
    // its first use). Frames in turn on both slots overlap: the next frame's upload need
    // not wait for the passes still drawing the previous frame's result.
    GLuint process_frame(int slot, const std::uint8_t* frame_data, const FilterUniforms& uniforms, int channels = 4);
    void cleanup();

    int width, height;
    std::vector<std::unique_ptr<Filter>> filters;
    // The textures and framebuffers of slot 0.
    GLuint ping_texture = 0, ping_fbo = 0, pong_texture = 0, pong_fbo = 0, original_texture = 0;
    std::unique_ptr<GLUtils::Mesh> mesh;

private:
    struct Targets {
        GLuint ping = 0, ping_fbo = 0, pong = 0, pong_fbo = 0, original = 0;
        GLUtils::GLObject ping_owner, ping_fbo_owner, pong_owner, pong_fbo_owner, original_owner;
    };
    void make_targets(Targets& t);
    // Counts the frame's plain white first and last rows into rows_.
    void find_white_rows(const std::uint8_t* frame_data, int channels);
    Targets slots_[2];
    FrameRows rows_;
    std::vector<std::uint8_t> white_row_;
    bool cleaned_ = false;
};

}  // namespace qvr
