/*
 * Samples a grid of pixels near the four corners of the original frame in a compute shader, reads
 * them back, picks one colour per corner on the CPU and draws the blend of the four. setup must
 * run before the first apply, since it builds both shaders and the sample buffer. The compute
 * shader and select_corner_colors share one buffer layout, so a change to either must be made in
 * both. Between frames the pass carries the cached and the previously drawn colours, which reset
 * forgets.
 */
#include "gpu/filters/gradient_bg.h"

#include "gpu/filters/pipeline.h"
#include "gpu/filters/shaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace qvr {

using namespace GLUtils;

const char* const GradientBackgroundFilter::COMPUTE_SHADER_TEMPLATE = R"(
#version 430 core
layout(local_size_x = {SAMPLE_SIZE}, local_size_y = {SAMPLE_SIZE}, local_size_z = 1) in;
layout(binding = 0) uniform sampler2D u_input;
layout(std430, binding = 1) buffer SampledColors {
    vec4 samples[{TOTAL_SAMPLES}];
};
uniform float u_sample_region;
uniform float u_corner_offset;
void main() {
    uint corner = gl_WorkGroupID.x;
    uint x = gl_LocalInvocationID.x;
    uint y = gl_LocalInvocationID.y;
    vec2 base;
    vec2 dir;
    if (corner == 0u) { base = vec2(0.0, 0.0); dir = vec2(1.0, 1.0); }
    else if (corner == 1u) { base = vec2(1.0, 0.0); dir = vec2(-1.0, 1.0); }
    else if (corner == 2u) { base = vec2(0.0, 1.0); dir = vec2(1.0, -1.0); }
    else { base = vec2(1.0, 1.0); dir = vec2(-1.0, -1.0); }
    vec2 offset = vec2(float(x), float(y)) / float({SAMPLE_SIZE} - 1) * u_sample_region;
    vec2 pos = base + u_corner_offset * dir + offset * dir;
    uint index = corner * uint({SAMPLE_SIZE} * {SAMPLE_SIZE}) + y * uint({SAMPLE_SIZE}) + x;
    if (pos.x >= 0.0 && pos.x <= 1.0 && pos.y >= 0.0 && pos.y <= 1.0) {
        vec3 c = texture(u_input, pos).rgb;
        float luma = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
        samples[index] = vec4(c, luma);
    } else {
        samples[index] = vec4(0.0);
    }
}
)";

// Blends along x first, then along y: vUV (0.5, 0) gives the even mix of the two top colours.
// Alpha is fixed at 1.0, as draws_every_pixel promises opaque output.
const char* const GradientBackgroundFilter::FRAGMENT_SHADER_PASS2 = R"(
#version 330 core
in vec2 vUV;
out vec4 FragColor;
uniform vec3 u_color_tl;
uniform vec3 u_color_tr;
uniform vec3 u_color_bl;
uniform vec3 u_color_br;
void main() {
    vec3 top = mix(u_color_tl, u_color_tr, vUV.x);
    vec3 bottom = mix(u_color_bl, u_color_br, vUV.x);
    FragColor = vec4(mix(top, bottom, vUV.y), 1.0);
}
)";

// For each corner, drops the outliers around the mean colour, then takes the remaining sample
// nearest to white. The result is a real sample, not an average; a corner without valid samples
// stays white.
CornerColors select_corner_colors(const float* samples, int spc) {
    CornerColors out{};
    for (int c = 0; c < 4; ++c) {
        std::vector<std::array<float, 3>> valid;
        for (int i = 0; i < spc; ++i) {
            const float* s = samples + (static_cast<size_t>(c) * spc + i) * 4;
            // Zero luma means an out-of-frame position or a pure black pixel; both are left out.
            if (s[3] > 0.0f) valid.push_back({s[0], s[1], s[2]});
        }
        std::array<float, 3> chosen{1.0f, 1.0f, 1.0f};
        if (!valid.empty()) {
            double mean[3] = {0, 0, 0};
            for (auto& v : valid)
                for (int k = 0; k < 3; ++k) mean[k] += v[k];
            for (double& m : mean) m /= static_cast<double>(valid.size());
            // The allowed distance scales with brightness: a mean of (0.8, 0.6, 0.4) accepts
            // samples within 0.4 of it.
            double threshold = 0.5 * std::max({mean[0], mean[1], mean[2]});
            std::vector<const std::array<float, 3>*> inliers;
            for (auto& v : valid) {
                double d = std::sqrt((v[0] - mean[0]) * (v[0] - mean[0]) + (v[1] - mean[1]) * (v[1] - mean[1]) +
                                     (v[2] - mean[2]) * (v[2] - mean[2]));
                if (d <= threshold) inliers.push_back(&v);
            }
            // Strongly mixed samples can all lie too far out: pure red and pure green average to
            // (0.5, 0.5, 0), each 0.71 away against a threshold of 0.25. All valid samples then
            // compete, so pick is never null below.
            if (inliers.empty())
                for (auto& v : valid) inliers.push_back(&v);
            double best = 0;
            const std::array<float, 3>* pick = nullptr;
            for (auto* v : inliers) {
                double d = std::sqrt((1.0 - (*v)[0]) * (1.0 - (*v)[0]) + (1.0 - (*v)[1]) * (1.0 - (*v)[1]) +
                                     (1.0 - (*v)[2]) * (1.0 - (*v)[2]));
                if (!pick || d < best) {
                    best = d;
                    pick = v;
                }
            }
            chosen = *pick;
        }
        out[c * 4 + 0] = chosen[0];
        out[c * 4 + 1] = chosen[1];
        out[c * 4 + 2] = chosen[2];
        out[c * 4 + 3] = 1.0f;
    }
    return out;
}

GradientBackgroundFilter::GradientBackgroundFilter(int sample_size, double sample_region, double corner_offset,
                                                   bool cache_gradient, double smoothing_factor)
    : Filter("GradientBackground"), sample_size(sample_size), sample_region(sample_region),
      corner_offset(corner_offset), cache_gradient(cache_gradient), smoothing_factor(smoothing_factor) {}

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues after the inserted text, so a replacement containing the token cannot loop
        // forever.
        pos += to.size();
    }
    return s;
}

// A name that is not an active uniform yields -1, which glUniform calls silently ignore, so a
// misspelt name raises no GL error.
GLint location(GLuint program, const char* name) {
    GLint loc = glGetUniformLocation(program, name);
    check_gl("glGetUniformLocation");
    return loc;
}

}  // namespace

void GradientBackgroundFilter::setup(int, int) {
    // The grid spacing divides by S - 1.
    if (sample_size < 2) {
        throw std::runtime_error("Gradient sample size must be at least 2 (got " + std::to_string(sample_size) + ")");
    }
    const int S = sample_size;
    const int total = 4 * S * S;
    std::string src = replace_all(COMPUTE_SHADER_TEMPLATE, "{SAMPLE_SIZE}", std::to_string(S));
    src = replace_all(src, "{TOTAL_SAMPLES}", std::to_string(total));
    compute_shader = std::make_unique<ComputeShader>(src);
    // Each sample is a vec4 of 16 bytes; S = 16 gives 1024 samples and 16384 bytes.
    samples_buffer = create_storage_buffer(static_cast<std::int64_t>(total) * 16);
    buffer_owner_ = make_buffer_owner(samples_buffer);
    samples_per_corner = S * S;
    fragment_shader = std::make_unique<Shader>(STANDARD_VERTEX_SHADER, FRAGMENT_SHADER_PASS2);
}

// Keeps the shaders and buffer, so the pass can serve another run without a new setup; the next
// apply samples afresh and does not blend with old colours.
void GradientBackgroundFilter::reset() {
    previous_colors.reset();
    cached_colors.reset();
}

CornerColors GradientBackgroundFilter::_compute_corner_colors(GLuint input_texture) {
    compute_shader->use();
    glActiveTexture(GL_TEXTURE0);
    check_gl("glActiveTexture");
    glBindTexture(GL_TEXTURE_2D, input_texture);
    check_gl("glBindTexture");
    glUniform1i(location(compute_shader->id, "u_input"), 0);
    check_gl("glUniform1i");
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, samples_buffer);
    check_gl("glBindBufferBase");
    glUniform1f(location(compute_shader->id, "u_sample_region"), static_cast<float>(sample_region));
    check_gl("glUniform1f");
    glUniform1f(location(compute_shader->id, "u_corner_offset"), static_cast<float>(corner_offset));
    check_gl("glUniform1f");
    // Four groups along x, because the shader takes the corner number from gl_WorkGroupID.x.
    compute_shader->dispatch(4, 1, 1);
    // The CPU read-back below needs the buffer-update barrier as well.
    glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
    check_gl("glMemoryBarrier");
    const std::int64_t bytes = static_cast<std::int64_t>(4) * samples_per_corner * 16;
    std::vector<std::uint8_t> raw = read_buffer_data(samples_buffer, bytes);
    std::vector<float> floats(raw.size() / sizeof(float));
    std::memcpy(floats.data(), raw.data(), floats.size() * sizeof(float));
    return select_corner_colors(floats.data(), samples_per_corner);
}

// Relies on the viewport the pipeline set to the full frame, whose size it reads back to draw
// around the undrawn areas.
void GradientBackgroundFilter::_render_gradient(GLuint output_fbo, const CornerColors& colors) {
    glBindFramebuffer(GL_FRAMEBUFFER, output_fbo);
    check_gl("glBindFramebuffer");
    fragment_shader->use();
    const char* names[4] = {"u_color_tl", "u_color_tr", "u_color_bl", "u_color_br"};
    for (int c = 0; c < 4; ++c) {
        glUniform3f(location(fragment_shader->id, names[c]), colors[c * 4], colors[c * 4 + 1], colors[c * 4 + 2]);
        check_gl("glUniform3f");
    }
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    check_gl("glGetIntegerv");
    // What the next pass never samples is left undrawn.
    draw_outside(*mesh, viewport[2], viewport[3], undrawn);
}

void GradientBackgroundFilter::apply(GLuint, GLuint output_fbo, GLuint original_texture, const FilterUniforms&) {
    CornerColors colors;
    // The cache holds the colours before smoothing; once filled, later frames skip the dispatch
    // and read-back.
    if (cache_gradient && cached_colors) {
        colors = *cached_colors;
    } else {
        colors = _compute_corner_colors(original_texture);
        if (cache_gradient) {
            cached_colors = colors;
            std::cout << "Gradient colors cached for video (will reuse for all frames)" << std::endl;
        }
    }
    // The first frame has nothing to blend with, and a factor of 1.0 or more turns smoothing off.
    // With 0.5, a previous 0.8 and a new 0.4 give 0.6.
    if (previous_colors && smoothing_factor < 1.0) {
        for (size_t i = 0; i < colors.size(); ++i) {
            colors[i] = static_cast<float>((*previous_colors)[i] * (1.0 - smoothing_factor) + colors[i] * smoothing_factor);
        }
    }
    // Stores the blended colours, not the sampled ones, so older frames keep a fading influence.
    previous_colors = colors;
    _render_gradient(output_fbo, colors);
}

}  // namespace qvr
