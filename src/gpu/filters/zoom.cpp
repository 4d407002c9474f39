#include "gpu/filters/zoom.h"

#include "gpu/filters/shaders.h"

#include <algorithm>

namespace qvr {

using namespace GLUtils;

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

ZoomFilter::ZoomFilter(double zoom, double edge_blend, double edge_blend_bottom, double edge_crop)
    : Filter("Zoom"), zoom(zoom), edge_blend(edge_blend), edge_blend_bottom(edge_blend_bottom),
      edge_crop(std::max(std::min(edge_crop, 0.49), 0.0)) {}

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

bool ZoomFilter::shows_original_unchanged(const FilterUniforms& uniforms) const {
    // The values as the shader receives them.
    const float z = static_cast<float>(pick(uniforms, "zoom", zoom));
    const float blend = static_cast<float>(pick(uniforms, "edge_blend", edge_blend));
    const float bottom = static_cast<float>(pick(uniforms, "edge_blend_bottom", edge_blend_bottom));
    const float crop = static_cast<float>(pick(uniforms, "edge_crop", edge_crop));
    return enabled && z == 1.0f && blend == 0.0f && bottom == 0.0f && crop == 0.0f;
}

void ZoomFilter::apply(GLuint input_texture, GLuint, GLuint original_texture, const FilterUniforms& uniforms) {
    shader->use();
    GLuint p = shader->id;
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
    mesh->draw();
}

}  // namespace qvr
