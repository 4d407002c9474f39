#pragma once

namespace qvr {

// The vertex stage shared by every drawing pass: passes position and texture coordinate.
inline constexpr const char* STANDARD_VERTEX_SHADER = R"(
#version 330 core
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec2 aUV;
out vec2 vUV;
void main() {
    gl_Position = vec4(aPos.x, aPos.y, 0.0, 1.0);
    vUV = aUV;
}
)";

}  // namespace qvr
