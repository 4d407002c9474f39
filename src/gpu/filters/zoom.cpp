/*
 * Blends a scaled copy of the original frame over the previous pass's output and skips the
 * sampling where the result is known to be white. A CPU copy of the shader's coordinate arithmetic
 * finds those white rectangles, so the shader and that copy must change together. While drawing,
 * the rectangles are left out of the quad and filled instead; the same rectangles, shrunk, are
 * reported as input that is not sampled. Per-frame uniforms override the stored settings
 * throughout.
 */
#include "gpu/filters/zoom.h"

#include "gpu/filters/pipeline.h"
#include "gpu/filters/shaders.h"

#include <algorithm>

namespace qvr {

using namespace GLUtils;

// Crop narrows the visible range first, then zoom divides the distance from the centre: with crop
// 0 and zoom 2, vUV.x 0.75 samples the original at 0.625. Alpha is 0 outside the original and
// ramps up from its edges. Distances inside are never negative, so a blend width of 0 fails the
// comparison and smoothstep, undefined for equal edges, is not reached.
const char* const ZoomFilter::FRAGMENT_SHADER = R"(
#version 330 core
in vec2 vUV;
out vec4 FragColor;
uniform sampler2D u_input;
uniform sampler2D u_original;
uniform float u_zoom;
uniform float u_edge_blend;
uniform float u_edge_blend_bottom;
uniform float u_edge_crop;
void main() {
    float cropRange = 1.0 - 2.0 * u_edge_crop;
    vec2 croppedUV = vec2(u_edge_crop) + vUV * cropRange;
    vec2 center = vec2(0.5, 0.5);
    vec2 scaledUV = center + (croppedUV - center) / max(u_zoom, 0.001);
    float alpha;
    if (scaledUV.x < 0.0 || scaledUV.x > 1.0 || scaledUV.y < 0.0 || scaledUV.y > 1.0) {
        alpha = 0.0;
    } else {
        float distLeft = scaledUV.x;
        float distRight = 1.0 - scaledUV.x;
        float distTop = scaledUV.y;
        float distBottom = 1.0 - scaledUV.y;
        float minSideTopDist = min(min(distLeft, distRight), distTop);
        float sideTopAlpha = 1.0;
        if (minSideTopDist < u_edge_blend) {
            sideTopAlpha = smoothstep(0.0, u_edge_blend, minSideTopDist);
        }
        float bottomAlpha = 1.0;
        if (distBottom < u_edge_blend_bottom) {
            bottomAlpha = smoothstep(0.0, u_edge_blend_bottom, distBottom);
        }
        alpha = min(sideTopAlpha, bottomAlpha);
    }
    vec4 videoColor = texture(u_original, scaledUV);
    vec4 bgColor = texture(u_input, vUV);
    FragColor = mix(bgColor, videoColor, alpha);
}
)";

// Holding the crop argument within 0 to 0.49 leaves a visible range of at least 0.02 of the frame,
// so it cannot vanish or turn over.
ZoomFilter::ZoomFilter(double zoom, double edge_blend, double edge_blend_bottom, double edge_crop)
    : Filter("Zoom"), zoom(zoom), edge_blend(edge_blend), edge_blend_bottom(edge_blend_bottom),
      edge_crop(std::max(std::min(edge_crop, 0.49), 0.0)) {}

// Needs a current context, and must run before apply, which uses the shader made here. The size is
// ignored because the shader works in 0 to 1 coordinates.
void ZoomFilter::setup(int, int) { shader = std::make_unique<Shader>(STANDARD_VERTEX_SHADER, FRAGMENT_SHADER); }

namespace {

GLint location(GLuint program, const char* name) {
    GLint loc = glGetUniformLocation(program, name);
    check_gl("glGetUniformLocation");
    return loc;
}

double pick(const FilterUniforms& u, const char* key, double fallback) {
    auto it = u.find(key);
    return it != u.end() ? it->second : fallback;
}

}  // namespace

// Compares exactly, but after narrowing to float: a zoom of 1.00000001 becomes 1.0f and counts as
// unchanged. With the constructor's default bottom blend of 0.0125 the answer is false unless a
// uniform sets it to 0.
bool ZoomFilter::shows_original_unchanged(const FilterUniforms& uniforms) const {
    // The values as the shader receives them.
    const float z = static_cast<float>(pick(uniforms, "zoom", zoom));
    const float blend = static_cast<float>(pick(uniforms, "edge_blend", edge_blend));
    const float bottom = static_cast<float>(pick(uniforms, "edge_blend_bottom", edge_blend_bottom));
    const float crop = static_cast<float>(pick(uniforms, "edge_crop", edge_crop));
    return enabled && z == 1.0f && blend == 0.0f && bottom == 0.0f && crop == 0.0f;
}

// Yields one column range shared by one or more runs of rows. For a 1000 x 1000 output at zoom 2,
// no blends or crop and 300 white rows on top, output row y samples near row 249.75 + y / 2; rows
// 0 to 94 qualify, giving the area 0, 0, 1000, 95.
std::vector<ZoomFilter::Area> ZoomFilter::plain_white_areas(const FilterUniforms& uniforms, int width, int height,
                                                             const FrameRows& rows) const {
    std::vector<Area> areas;
    if (width <= 0 || height <= 0 || (rows.white_top == 0 && rows.white_bottom == 0)) return areas;
    // The values as the shader receives them; the shader's arithmetic is in float, this
    // in double: every test keeps a margin of a thousandth of the frame, and sampled rows
    // keep two rows from any row that is not white.
    const double z = std::max(static_cast<double>(static_cast<float>(pick(uniforms, "zoom", zoom))), 0.001);
    const double blend = static_cast<float>(pick(uniforms, "edge_blend", edge_blend));
    const double bottom = static_cast<float>(pick(uniforms, "edge_blend_bottom", edge_blend_bottom));
    const double crop = static_cast<float>(pick(uniforms, "edge_crop", edge_crop));
    const double margin = 1e-3;
    // Maps the centre of output pixel i to its place in the original, as the shader does; one
    // function serves both axes because crop and zoom are the same for both.
    auto scaled = [&](int i, int n) {
        const double uv = (i + 0.5) / n;
        return 0.5 + (crop + uv * (1.0 - 2.0 * crop) - 0.5) / z;
    };
    // Columns of full picture: inside, and the side edges' blend does not reach them.
    int x0 = -1, x1 = -1;
    // The mapping is linear, so the accepted columns form a single run and its first and last
    // members describe it.
    for (int x = 0; x < width; ++x) {
        const double s = scaled(x, width);
        if (s - blend >= margin && 1.0 - s - blend >= margin && s >= margin && 1.0 - s >= margin) {
            if (x0 < 0) x0 = x;
            x1 = x + 1;
        }
    }
    if (x0 < 0) return areas;
    // Rows of full picture whose two sampled rows (and two more each way) are white.
    int run_start = -1;
    // Goes one step past the last row, where white stays false, so that a run reaching the bottom
    // edge is closed too.
    for (int y = 0; y <= height; ++y) {
        bool white = false;
        if (y < height) {
            const double s = scaled(y, height);
            const double row = s * height - 0.5;  // between the two rows sampled
            // The top edge fades by the side blend and the bottom edge by its own width, matching
            // the shader's two ramps.
            const bool full = s - blend >= margin && 1.0 - s - bottom >= margin && s >= margin && 1.0 - s >= margin;
            // Linear filtering reads the rows on both sides of this position: at 96.9 it reads 96
            // and 97, which passes with 100 white rows on top.
            const bool sampled_white = row + 3.0 < rows.white_top || row - 2.0 > height - 1 - rows.white_bottom;
            white = full && sampled_white;
        }
        if (white && run_start < 0) run_start = y;
        if (!white && run_start >= 0) {
            areas.push_back(Area{x0, run_start, x1 - x0, y - run_start});
            run_start = -1;
        }
    }
    return areas;
}

std::vector<FrameArea> ZoomFilter::unsampled_input(const FilterUniforms& uniforms, int width, int height) const {
    std::vector<FrameArea> areas;
    if (!frame_rows) return areas;
    // Areas of 4 pixels or less either way would have nothing left after the trim; 1000 x 95 at 0,
    // 0 becomes 996 x 91 at 2, 2.
    for (const Area& a : plain_white_areas(uniforms, width, height, *frame_rows))
        if (a.w > 4 && a.h > 4) areas.push_back(FrameArea{a.x + 2, a.y + 2, a.w - 4, a.h - 4});
    return areas;
}

// Draws into whatever framebuffer and viewport the caller has bound; the framebuffer argument is
// not used.
void ZoomFilter::apply(GLuint input_texture, GLuint, GLuint original_texture, const FilterUniforms& uniforms) {
    shader->use();
    GLuint p = shader->id;
    // Samplers take texture unit numbers, not texture names, and glUniform acts on the program in
    // use, hence use() first.
    glUniform1i(location(p, "u_input"), 0);
    check_gl("glUniform1i");
    glUniform1i(location(p, "u_original"), 1);
    check_gl("glUniform1i");
    glUniform1f(location(p, "u_zoom"), static_cast<float>(pick(uniforms, "zoom", zoom)));
    check_gl("glUniform1f");
    glUniform1f(location(p, "u_edge_blend"), static_cast<float>(pick(uniforms, "edge_blend", edge_blend)));
    check_gl("glUniform1f");
    glUniform1f(location(p, "u_edge_blend_bottom"),
                static_cast<float>(pick(uniforms, "edge_blend_bottom", edge_blend_bottom)));
    check_gl("glUniform1f");
    glUniform1f(location(p, "u_edge_crop"), static_cast<float>(pick(uniforms, "edge_crop", edge_crop)));
    check_gl("glUniform1f");
    glActiveTexture(GL_TEXTURE0);
    check_gl("glActiveTexture");
    glBindTexture(GL_TEXTURE_2D, input_texture);
    check_gl("glBindTexture");
    glActiveTexture(GL_TEXTURE1);
    check_gl("glActiveTexture");
    glBindTexture(GL_TEXTURE_2D, original_texture);
    check_gl("glBindTexture");
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    check_gl("glGetIntegerv");
    const int width = viewport[2], height = viewport[3];
    // Without row counts for the frame the list is empty and the whole quad is drawn.
    const std::vector<Area> white =
        frame_rows ? plain_white_areas(uniforms, width, height, *frame_rows) : std::vector<Area>{};
    if (white.empty()) {
        mesh->draw();
        return;
    }
    // The quad is drawn everywhere else; the plain white parts are filled as such.
    draw_outside(*mesh, width, height, white);
    fill_white(white);
}

}  // namespace qvr
