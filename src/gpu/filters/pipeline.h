#pragma once
// Runs an ordered list of passes over one frame, ping-ponging between two textures;
// the untouched frame stays in a third texture for every pass.

#include "gpu/filters/base.h"
#include "gpu/gl_utils.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qvr {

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
    void cleanup();

    int width, height;
    std::vector<std::unique_ptr<Filter>> filters;
    GLuint ping_texture = 0, ping_fbo = 0, pong_texture = 0, pong_fbo = 0, original_texture = 0;
    std::unique_ptr<GLUtils::Mesh> mesh;

private:
    GLUtils::GLObject ping_tex_owner_, ping_fbo_owner_, pong_tex_owner_, pong_fbo_owner_, original_owner_;
    bool cleaned_ = false;
};

}  // namespace qvr
