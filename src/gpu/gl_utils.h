#pragma once
// Small OpenGL building blocks of the filter passes: the full-screen quad, drawing and
// compute programs, textures, framebuffers and storage buffers. Every call works on the
// context current on the calling thread; every GL call is followed by an error test and
// an error state throws GLError.

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace qvr::GLUtils {

// An OpenGL error state seen right after a call.
class GLError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws GLError when the GL error state is set; `what` names the call that preceded.
void check_gl(const char* what);

// True when some context is current on this thread.
bool has_current_context();

// Owner of one GL object name; the deleter runs only while a context is current and
// ignores errors (objects of an ended context go with it).
class GLObject {
public:
    using Deleter = void (*)(GLuint);
    GLObject() = default;
    GLObject(GLuint name, Deleter del) : name_(name), del_(del) {}
    ~GLObject() { reset(); }
    GLObject(GLObject&& o) noexcept : name_(o.name_), del_(o.del_) { o.name_ = 0; }
    GLObject& operator=(GLObject&& o) noexcept;
    GLObject(const GLObject&) = delete;
    GLObject& operator=(const GLObject&) = delete;

    GLuint get() const { return name_; }
    GLuint release() { GLuint n = name_; name_ = 0; return n; }
    void reset();

private:
    GLuint name_ = 0;
    Deleter del_ = nullptr;
};

GLObject make_texture_owner(GLuint name);
GLObject make_framebuffer_owner(GLuint name);
GLObject make_buffer_owner(GLuint name);

// One interleaved piece of geometry: x, y, u, v per vertex.
class Mesh {
public:
    static const std::array<float, 24> quad_vertices;
    static const std::array<float, 24> quad_vertices_flipped;

    Mesh();  // the default quad
    explicit Mesh(const std::vector<float>& vertices);
    explicit Mesh(const std::vector<double>& vertices);
    ~Mesh();
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    void draw() const;

    int vertex_count = 0;
    GLuint vao = 0;
    GLuint vbo = 0;
    const std::vector<float>& data() const { return data_; }

private:
    void build();
    std::vector<float> data_;
};

// A linked drawing program (vertex + fragment stage). Deletes its program when it goes.
class Shader {
public:
    Shader(const std::string& vertex_src, const std::string& fragment_src);
    ~Shader();
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    void use() const;
    GLuint id = 0;

    static GLuint _compile(const std::string& src, GLenum shader_type);
};

// A linked compute program. Deletes its program when it goes.
class ComputeShader {
public:
    explicit ComputeShader(const std::string& compute_src);
    ~ComputeShader();
    ComputeShader(const ComputeShader&) = delete;
    ComputeShader& operator=(const ComputeShader&) = delete;
    void use() const;
    void dispatch(GLuint num_groups_x, GLuint num_groups_y = 1, GLuint num_groups_z = 1) const;
    GLuint id = 0;

    static GLuint _compile(const std::string& src, GLenum shader_type);
};

// The source with each line numbered: "   1: ...", joined by '\n'.
std::string numbered_listing(const std::string& src);

// Parses a GL_VERSION text: (supported, major, minor). Throws std::runtime_error when
// the first word is not a dotted version with a minor part.
std::tuple<bool, int, int> parse_gl_version(const std::string& text);

GLuint create_texture(int width, int height);
GLuint create_fbo(GLuint texture);
GLuint create_storage_buffer(std::int64_t size_bytes);
std::vector<std::uint8_t> read_buffer_data(GLuint buffer_id, std::int64_t size_bytes);
std::tuple<bool, int, int> check_compute_shader_support();
// Reads a binary PNM image (P6 RGB, P5 grey), resizes it with Lanczos-3 to width x height
// and uploads it as an RGB8 texture; 0 on any failure (with a warning line).
GLuint load_underlay_image(const std::string& path, int width, int height);

}  // namespace qvr::GLUtils
