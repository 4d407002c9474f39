#pragma once
// Paints the whole output with a four-corner gradient of the untouched frame's corner
// colours (sampled on the GPU, chosen on the CPU, optionally cached and smoothed).

#include "gpu/filters/base.h"

#include <array>
#include <optional>

namespace qvr {

// Four corners (top-left, top-right, bottom-left, bottom-right), each R, G, B, 1.0.
using CornerColors = std::array<float, 16>;

// Chooses each corner's colour from its samples (4 floats per sample: R, G, B, luma),
// `samples_per_corner` consecutive samples per corner in corner order.
CornerColors select_corner_colors(const float* samples, int samples_per_corner);

class GradientBackgroundFilter : public Filter {
public:
    static const char* const COMPUTE_SHADER_TEMPLATE;
    static const char* const FRAGMENT_SHADER_PASS2;

    explicit GradientBackgroundFilter(int sample_size = 16, double sample_region = 0.15,
                                      double corner_offset = 0.02, bool cache_gradient = false,
                                      double smoothing_factor = 0.5);

    void setup(int width, int height) override;
    void apply(GLuint input_texture, GLuint output_fbo, GLuint original_texture,
               const FilterUniforms& uniforms) override;
    void reset();
    // The gradient covers the whole output and is made from the original alone.
    bool draws_every_pixel() const override { return true; }
    bool reads_input() const override { return false; }

    CornerColors _compute_corner_colors(GLuint input_texture);
    void _render_gradient(GLuint output_fbo, const CornerColors& colors);

    int sample_size;
    double sample_region;
    double corner_offset;
    bool cache_gradient;
    double smoothing_factor;

    std::unique_ptr<GLUtils::ComputeShader> compute_shader;
    GLuint samples_buffer = 0;
    std::unique_ptr<GLUtils::Shader> fragment_shader;
    int samples_per_corner = 0;
    std::optional<CornerColors> cached_colors;
    std::optional<CornerColors> previous_colors;

private:
    GLUtils::GLObject buffer_owner_;
};

}  // namespace qvr
