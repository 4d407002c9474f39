#pragma once
// Draws the untouched frame scaled about the centre, with soft edges, over the
// previous pass's output.

#include "gpu/filters/base.h"

#include <vector>

namespace qvr {

class ZoomFilter : public Filter {
public:
    static const char* const FRAGMENT_SHADER;

    explicit ZoomFilter(double zoom = 1.0, double edge_blend = 0.0, double edge_blend_bottom = 0.0125,
                        double edge_crop = 0.0);

    void setup(int width, int height) override;
    void apply(GLuint input_texture, GLuint output_fbo, GLuint original_texture,
               const FilterUniforms& uniforms) override;
    // Zoom 1, no soft edge and no crop: every pixel samples the original at its own place.
    bool shows_original_unchanged(const FilterUniforms& uniforms) const override;
    // The full-frame quad mixes input and original into every pixel.
    bool draws_every_pixel() const override { return true; }

    double zoom, edge_blend, edge_blend_bottom, edge_crop;

    using Area = FrameArea;
    // The parts of a width x height output that come out plain white with these values
    // when the frame's first `rows.white_top` and last `rows.white_bottom` rows are white:
    // picture (alpha 1, safely away from every soft edge) that samples only white rows
    // (safely away from the others). The pass paints them white instead of sampling.
    std::vector<Area> plain_white_areas(const FilterUniforms& uniforms, int width, int height,
                                        const FrameRows& rows) const;
    // The plain white parts of the frame in hand, less two pixels all round (the input
    // is sampled between neighbouring pixels).
    std::vector<FrameArea> unsampled_input(const FilterUniforms& uniforms, int width, int height) const override;
};

}  // namespace qvr
