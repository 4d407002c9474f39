/*
 * Wraps OpenGL calls so that a failure becomes an exception naming the call, and builds meshes,
 * programs, textures, framebuffers and storage buffers on top of that. Cleanup takes the opposite
 * course: it clears errors silently and does nothing without a current context, so it can run in
 * destructors and while another exception is under way. Creation functions return plain names that
 * the caller must delete or hand to an owner object. The last part decodes an image, resamples it
 * on the CPU and uploads it, turning failures into a printed warning.
 */
#include "gpu/gl_utils.h"

#include <GLFW/glfw3.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>

namespace qvr::GLUtils {

namespace {

const char* gl_error_name(GLenum e) {
    switch (e) {
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
    case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
    default: return "unknown error";
    }
}

// Pads to at least four digits, so 0x502 prints as 0502.
std::string hex4(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

// std::endl flushes, so a warning appears at once even when the output is buffered.
void print_line(const std::string& s) { std::cout << s << std::endl; }

// The reported length includes the terminating null while the count written does not, so the final
// resize drops that null.
std::string shader_log(GLuint shader) {
    GLint len = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    check_gl("glGetShaderiv");
    std::string log(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) {
        GLsizei got = 0;
        glGetShaderInfoLog(shader, len, &got, log.data());
        check_gl("glGetShaderInfoLog");
        log.resize(static_cast<size_t>(got));
    }
    return log;
}

// Follows the same steps as shader_log; the program must still exist when this is called.
std::string program_log(GLuint program) {
    GLint len = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
    check_gl("glGetProgramiv");
    std::string log(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0) {
        GLsizei got = 0;
        glGetProgramInfoLog(program, len, &got, log.data());
        check_gl("glGetProgramInfoLog");
        log.resize(static_cast<size_t>(got));
    }
    return log;
}

// Shared by both program classes; `title` starts the failure text.
GLuint compile_stage(const std::string& src, GLenum type, const std::string& title) {
    GLuint sh = glCreateShader(type);
    check_gl("glCreateShader");
    const char* text = src.c_str();
    // Passing the length makes OpenGL read exactly this many bytes instead of searching for a
    // terminating null.
    GLint length = static_cast<GLint>(src.size());
    glShaderSource(sh, 1, &text, &length);
    check_gl("glShaderSource");
    glCompileShader(sh);
    check_gl("glCompileShader");
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    check_gl("glGetShaderiv");
    // On success the caller owns the stage and has to delete it.
    if (ok) return sh;
    // The log has to be fetched before the stage is deleted, since it goes with it.
    std::string log = shader_log(sh);
    glDeleteShader(sh);
    check_gl("glDeleteShader");
    throw std::runtime_error(title + " shader compile failed:\n" + log +
                             "\nSource with line numbers:\n" + numbered_listing(src));
}

// Used where throwing is not an option: the error flag is read only to clear it, so a later
// check_gl does not blame another call.
void delete_program_quietly(GLuint id) {
    if (id != 0 && has_current_context()) {
        glDeleteProgram(id);
        glGetError();
    }
}

}  // namespace

// Call it straight after the OpenGL call named in the argument, because an error flag stays set
// until read and would otherwise be reported against the wrong call. A typical text is "OpenGL
// error 0x0502 (GL_INVALID_OPERATION) after glDrawArrays".
void check_gl(const char* what) {
    GLenum e = glGetError();
    if (e == GL_NO_ERROR) return;
    // Collect any further flags so the next test starts clean.
    while (glGetError() != GL_NO_ERROR) {
    }
    throw GLError(std::string("OpenGL error 0x") + hex4(e) + " (" + gl_error_name(e) + ") after " + what);
}

// GLFW tracks the current context per thread, so this answers for the calling thread only.
bool has_current_context() { return glfwGetCurrentContext() != nullptr; }

// Deletes the object held so far, then takes over the other's name and zeroes it there, so just
// one owner deletes it. The self test keeps an object assigned to itself from deleting its own
// name.
GLObject& GLObject::operator=(GLObject&& o) noexcept {
    if (this != &o) {
        reset();
        name_ = o.name_;
        del_ = o.del_;
        o.name_ = 0;
    }
    return *this;
}

// The name is forgotten even when no context is current and nothing can be deleted. A second call
// finds 0 and does nothing.
void GLObject::reset() {
    if (name_ != 0 && del_ && has_current_context()) {
        del_(name_);
        glGetError();
    }
    name_ = 0;
}

// The delete functions take a count and a pointer, so the lambda adapts them to the single name
// that GLObject passes.
GLObject make_texture_owner(GLuint name) {
    return GLObject(name, [](GLuint n) { glDeleteTextures(1, &n); });
}
GLObject make_framebuffer_owner(GLuint name) {
    return GLObject(name, [](GLuint n) { glDeleteFramebuffers(1, &n); });
}
GLObject make_buffer_owner(GLuint name) {
    return GLObject(name, [](GLuint n) { glDeleteBuffers(1, &n); });
}

// ---------------------------------------------------------------- Mesh

const std::array<float, 24> Mesh::quad_vertices = {
    -1.0f, -1.0f, 0.0f, 0.0f,
    1.0f, -1.0f, 1.0f, 0.0f,
    1.0f, 1.0f, 1.0f, 1.0f,
    -1.0f, -1.0f, 0.0f, 0.0f,
    1.0f, 1.0f, 1.0f, 1.0f,
    -1.0f, 1.0f, 0.0f, 1.0f,
};

// Each vertex is x, y, u, v. The positions match quad_vertices but v becomes 1 - v: the lower left
// corner reads (0, 1) here and (0, 0) there, which turns the picture upside down.
const std::array<float, 24> Mesh::quad_vertices_flipped = {
    -1.0f, -1.0f, 0.0f, 1.0f,
    1.0f, -1.0f, 1.0f, 1.0f,
    1.0f, 1.0f, 1.0f, 0.0f,
    -1.0f, -1.0f, 0.0f, 1.0f,
    1.0f, 1.0f, 1.0f, 0.0f,
    -1.0f, 1.0f, 0.0f, 0.0f,
};

Mesh::Mesh() : data_(quad_vertices.begin(), quad_vertices.end()) { build(); }
Mesh::Mesh(const std::vector<float>& vertices) : data_(vertices) { build(); }
// Narrows the values to float because build() describes the buffer to OpenGL as GL_FLOAT.
Mesh::Mesh(const std::vector<double>& vertices) {
    data_.reserve(vertices.size());
    for (double v : vertices) data_.push_back(static_cast<float>(v));
    build();
}

// Expects four floats per vertex in data_, which the constructors fill first; 24 floats give 6
// vertices, or two triangles. Leftover floats that do not make a full vertex are not counted.
void Mesh::build() {
    vertex_count = static_cast<int>(data_.size() / 4);
    glGenVertexArrays(1, &vao);
    check_gl("glGenVertexArrays");
    // The vertex array must be bound before the attribute calls, since it is what records them.
    glBindVertexArray(vao);
    check_gl("glBindVertexArray");
    glGenBuffers(1, &vbo);
    check_gl("glGenBuffers");
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    check_gl("glBindBuffer");
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data_.size() * sizeof(float)), data_.data(),
                 GL_STATIC_DRAW);
    check_gl("glBufferData");
    glEnableVertexAttribArray(0);
    check_gl("glEnableVertexAttribArray");
    // A vertex spans 16 bytes, four floats. Location 0 takes the first two; each pointer call also
    // captures the buffer bound at that moment.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(0));
    check_gl("glVertexAttribPointer");
    glEnableVertexAttribArray(1);
    check_gl("glEnableVertexAttribArray");
    // Location 1, the texture coordinate in the standard vertex shader, starts after two floats,
    // at byte 8.
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    check_gl("glVertexAttribPointer");
    // Unbinding is harmless here: the attributes already refer to the buffer, and this binding
    // point is not part of the vertex array's state.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    check_gl("glBindBuffer");
    glBindVertexArray(0);
    check_gl("glBindVertexArray");
}

Mesh::~Mesh() {
    // Quiet: a failed buffer deletion skips the vertex array, nothing is reported, and
    // nothing is called once the context has ended.
    if (!has_current_context()) return;
    if (vbo != 0) {
        glDeleteBuffers(1, &vbo);
        if (glGetError() != GL_NO_ERROR) return;
    }
    if (vao != 0) {
        glDeleteVertexArrays(1, &vao);
        glGetError();
    }
}

// The program, textures and target must be set by the caller; only the vertex array is bound here,
// and 0 is left bound afterwards.
void Mesh::draw() const {
    glBindVertexArray(vao);
    check_gl("glBindVertexArray");
    glDrawArrays(GL_TRIANGLES, 0, vertex_count);
    check_gl("glDrawArrays");
    glBindVertexArray(0);
    check_gl("glBindVertexArray");
}

// ---------------------------------------------------------------- programs

GLuint Shader::_compile(const std::string& src, GLenum shader_type) {
    std::string title = shader_type == GL_VERTEX_SHADER     ? "Vertex"
                        : shader_type == GL_FRAGMENT_SHADER ? "Fragment"
                                                            : "Shader";
    return compile_stage(src, shader_type, title);
}

namespace {

// Attaches the compiled stages to the program, links it and deletes the stages again;
// a failed link throws "<title> link failed:" with the program's log (the caller
// deletes the program).
void link_stages(GLuint program, std::initializer_list<GLuint> stages, const std::string& title) {
    try {
        for (GLuint stage : stages) {
            glAttachShader(program, stage);
            check_gl("glAttachShader");
        }
        glLinkProgram(program);
        check_gl("glLinkProgram");
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        check_gl("glGetProgramiv");
        if (!ok) throw std::runtime_error(title + " link failed:\n" + program_log(program));
    } catch (...) {
        // A stage still attached is only marked for deletion and goes away when the caller deletes
        // the program. Errors are cleared, not checked, so the original exception is the one that
        // travels on.
        for (GLuint stage : stages) glDeleteShader(stage);
        glGetError();
        throw;
    }
    for (GLuint stage : stages) {
        glDeleteShader(stage);
        check_gl("glDeleteShader");
    }
}

}  // namespace

// A constructor that throws gets no destructor call, so the outer handler deletes the program
// itself before passing the exception on.
Shader::Shader(const std::string& vertex_src, const std::string& fragment_src) {
    id = glCreateProgram();
    check_gl("glCreateProgram");
    try {
        GLuint vs = _compile(vertex_src, GL_VERTEX_SHADER);
        GLuint fs = 0;
        try {
            fs = _compile(fragment_src, GL_FRAGMENT_SHADER);
        } catch (...) {
            // Until link_stages is entered the vertex stage belongs to this constructor; from then
            // on link_stages deletes both stages, whether linking works or not.
            glDeleteShader(vs);
            glGetError();
            throw;
        }
        link_stages(id, {vs, fs}, "Program");
    } catch (...) {
        delete_program_quietly(id);
        id = 0;
        throw;
    }
}

Shader::~Shader() { delete_program_quietly(id); }

void Shader::use() const {
    glUseProgram(id);
    check_gl("glUseProgram");
}

GLuint ComputeShader::_compile(const std::string& src, GLenum shader_type) {
    return compile_stage(src, shader_type, "Compute");
}

// With a single stage no inner handler is needed: if compiling fails, compile_stage has already
// deleted the stage, and only the program is left to remove.
ComputeShader::ComputeShader(const std::string& compute_src) {
    id = glCreateProgram();
    check_gl("glCreateProgram");
    try {
        link_stages(id, {_compile(compute_src, GL_COMPUTE_SHADER)}, "Compute program");
    } catch (...) {
        delete_program_quietly(id);
        id = 0;
        throw;
    }
}

ComputeShader::~ComputeShader() { delete_program_quietly(id); }

void ComputeShader::use() const {
    glUseProgram(id);
    check_gl("glUseProgram");
}

// Counts are work groups, not invocations; the shader's local size multiplies them. The barrier
// makes storage buffer writes of this dispatch visible to storage accesses by later shaders. The
// program must already be in use.
void ComputeShader::dispatch(GLuint num_groups_x, GLuint num_groups_y, GLuint num_groups_z) const {
    glDispatchCompute(num_groups_x, num_groups_y, num_groups_z);
    check_gl("glDispatchCompute");
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    check_gl("glMemoryBarrier");
}

// Splits first, then joins, so a final newline adds no empty last line. "a", an empty line and "b"
// give "   1: a", "   2: " and "   3: b", with no newline at the end; empty source gives empty
// text.
std::string numbered_listing(const std::string& src) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < src.size()) {
        size_t nl = src.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(src.substr(start));
            break;
        }
        lines.push_back(src.substr(start, nl - start));
        start = nl + 1;
    }
    std::string out;
    char num[32];
    for (size_t i = 0; i < lines.size(); ++i) {
        std::snprintf(num, sizeof num, "%4zu: ", i + 1);
        if (i) out += '\n';
        out += num;
        out += lines[i];
    }
    return out;
}

// Reads the first word only and needs a major and a minor number in it. "4.6.0 Build 1" gives
// true, 4, 6 and "3.3" gives false, 3, 3, while text starting with "OpenGL ES" throws because its
// first word has no dot.
std::tuple<bool, int, int> parse_gl_version(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) throw std::runtime_error("empty version text");
    size_t e = text.find_first_of(" \t\r\n\f\v", b);
    std::string word = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    std::vector<std::string> pieces;
    size_t s = 0;
    while (true) {
        size_t d = word.find('.', s);
        pieces.push_back(word.substr(s, d == std::string::npos ? std::string::npos : d - s));
        if (d == std::string::npos) break;
        s = d + 1;
    }
    if (pieces.size() < 2) throw std::runtime_error("no minor version in '" + word + "'");
    auto to_int = [](const std::string& p) {
        // Nine digits at most keep std::stoi within a 32-bit int, and the digit test rejects signs
        // and suffixes.
        if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("invalid version number '" + p + "'");
        return std::stoi(p);
    };
    int major = to_int(pieces[0]);
    int minor = to_int(pieces[1]);
    // Compute shaders became part of core OpenGL in version 4.3.
    bool supported = major > 4 || (major == 4 && minor >= 3);
    return {supported, major, minor};
}

// ---------------------------------------------------------------- resources

namespace {
// A new texture, bound, with linear filtering and edges clamped.
GLuint new_bound_texture() {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    check_gl("glGenTextures");
    glBindTexture(GL_TEXTURE_2D, tex);
    check_gl("glBindTexture");
    // The default minifying filter expects mipmaps; as none are made, sampling would treat the
    // texture as incomplete without this.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    check_gl("glTexParameteri");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    check_gl("glTexParameteri");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    check_gl("glTexParameteri");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    check_gl("glTexParameteri");
    return tex;
}
}  // namespace

// Only storage is allocated: the null pointer leaves the pixels undefined until something is
// uploaded or drawn.
GLuint create_texture(int width, int height) {
    GLuint tex = new_bound_texture();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    check_gl("glTexImage2D");
    glBindTexture(GL_TEXTURE_2D, 0);
    check_gl("glBindTexture");
    return tex;
}

// Attaches the texture without taking it over, so the caller still deletes both. Framebuffer 0 is
// bound on a normal return, whatever was bound before.
GLuint create_fbo(GLuint texture) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    check_gl("glGenFramebuffers");
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    check_gl("glBindFramebuffer");
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    check_gl("glFramebufferTexture2D");
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    check_gl("glCheckFramebufferStatus");
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        throw std::runtime_error("FBO incomplete: 0x" + hex4(status));
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    check_gl("glBindFramebuffer");
    return fbo;
}

// The contents are undefined until written; the usage value is a hint that the GPU both writes and
// reads the data often.
GLuint create_storage_buffer(std::int64_t size_bytes) {
    GLuint buf = 0;
    glGenBuffers(1, &buf);
    check_gl("glGenBuffers");
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buf);
    check_gl("glBindBuffer");
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(size_bytes), nullptr, GL_DYNAMIC_COPY);
    check_gl("glBufferData");
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    check_gl("glBindBuffer");
    return buf;
}

// Copies from the start of the buffer and waits for GPU work that writes it. A size of 0 or less
// gives an empty vector; a size beyond the buffer's end raises an OpenGL error and so throws.
std::vector<std::uint8_t> read_buffer_data(GLuint buffer_id, std::int64_t size_bytes) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer_id);
    check_gl("glBindBuffer");
    std::vector<std::uint8_t> out(size_bytes > 0 ? static_cast<size_t>(size_bytes) : 0, 0);
    if (!out.empty()) {
        glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(out.size()), out.data());
        check_gl("glGetBufferSubData");
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    check_gl("glBindBuffer");
    return out;
}

// A missing context or an unreadable version ends in a warning and false, 0, 0, whereas a version
// that is merely too old keeps its real numbers.
std::tuple<bool, int, int> check_compute_shader_support() {
    try {
        if (!has_current_context()) throw std::runtime_error("no current OpenGL context");
        const GLubyte* v = glGetString(GL_VERSION);
        check_gl("glGetString");
        if (v == nullptr) throw std::runtime_error("the driver returned no version text");
        return parse_gl_version(reinterpret_cast<const char*>(v));
    } catch (const std::exception& e) {
        print_line(std::string("Warning: Could not detect OpenGL version: ") + e.what());
        return {false, 0, 0};
    }
}

// ---------------------------------------------------------------- underlay image

namespace {

// Samples are interleaved R, G, B floats, rows in file order, scaled to 0 to 255 by read_pnm.
struct RgbImage {
    int w = 0, h = 0;
    std::vector<float> px;  // w*h*3
};

// Accepts binary PNM only, P6 for colour and P5 for grey. Failures throw, including std::stoi on a
// header field that is not a number.
RgbImage read_pnm(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("[Errno 2] No such file or directory: '" + path + "'");
    // Returns the next header word, skipping whitespace and # comments before it. It consumes
    // exactly one whitespace character after the word, so after the maximum value the stream
    // stands on the first pixel byte.
    auto token = [&]() {
        std::string t;
        char c;
        while (f.get(c)) {
            if (c == '#') {
                std::string skip;
                std::getline(f, skip);
                continue;
            }
            if (std::isspace(static_cast<unsigned char>(c))) {
                if (!t.empty()) break;
                continue;
            }
            t += c;
        }
        return t;
    };
    std::string magic = token();
    if (magic != "P6" && magic != "P5") throw std::runtime_error("cannot identify image file '" + path + "'");
    // The three declarations are evaluated left to right, which matches the header order: width,
    // height, maximum.
    int w = std::stoi(token()), h = std::stoi(token()), maxv = std::stoi(token());
    // A maximum above 255 would mean two bytes per sample, which the reading below does not
    // handle.
    if (w <= 0 || h <= 0 || maxv <= 0 || maxv > 255) throw std::runtime_error("unsupported image layout in '" + path + "'");
    int ch = magic == "P6" ? 3 : 1;
    std::vector<unsigned char> raw(static_cast<size_t>(w) * h * ch);
    f.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    if (f.gcount() != static_cast<std::streamsize>(raw.size())) throw std::runtime_error("image file is truncated");
    RgbImage img{w, h, std::vector<float>(static_cast<size_t>(w) * h * 3)};
    // Stretches samples to 0 to 255 and copies a grey sample into all three channels: with a
    // maximum of 15, a sample of 5 becomes 85.
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
        for (int c = 0; c < 3; ++c) img.px[i * 3 + c] = raw[i * ch + (ch == 3 ? c : 0)] * (255.0f / maxv);
    return img;
}

// Lanczos window of radius 3: 1 at the centre, about 0.608 at 0.5, and 0 from 3 outwards. The
// small-value test avoids dividing 0 by 0. Some weights are negative, so results can overshoot the
// input range.
double lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double pi = 3.14159265358979323846;
    return 3.0 * std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi * pi * x * x);
}

// Resamples one axis; `n_in` source samples per line, `lines` lines, stride between samples.
std::vector<float> resample_axis(const std::vector<float>& src, int in_w, int in_h, int out_w, bool horizontal) {
    int n_in = horizontal ? in_w : in_h;
    int n_out = horizontal ? out_w : in_h;
    int lines = horizontal ? in_h : in_w;
    if (!horizontal) n_out = out_w;  // out_w carries the new length of the axis
    // When shrinking, the window widens by the same factor so that no source sample is passed
    // over: 400 to 100 gives scale 4 and a reach of 12 samples. When enlarging, the reach stays at
    // 3.
    double scale = static_cast<double>(n_in) / n_out;
    double support = 3.0 * std::max(scale, 1.0);
    double fscale = std::max(scale, 1.0);
    int ow = horizontal ? n_out : in_w, oh = horizontal ? in_h : n_out;
    std::vector<float> dst(static_cast<size_t>(ow) * oh * 3);
    for (int o = 0; o < n_out; ++o) {
        // Lines up pixel centres, not corners. With scale 4, output 0 is centred at 2.0 and takes
        // source samples 0 to 14 after clipping at the edge.
        double center = (o + 0.5) * scale;
        int lo = std::max(0, static_cast<int>(std::floor(center - support)));
        int hi = std::min(n_in - 1, static_cast<int>(std::ceil(center + support)));
        // The weights depend only on the output position, so they are computed once and reused for
        // every line and channel.
        std::vector<double> wts;
        double sum = 0;
        for (int i = lo; i <= hi; ++i) {
            double wgt = lanczos3((i + 0.5 - center) / fscale);
            wts.push_back(wgt);
            sum += wgt;
        }
        if (sum == 0) sum = 1;
        for (int l = 0; l < lines; ++l) {
            for (int c = 0; c < 3; ++c) {
                double acc = 0;
                for (int i = lo; i <= hi; ++i) {
                    // In the horizontal pass l is a row and i a column; in the vertical pass they
                    // swap roles.
                    size_t idx = horizontal ? (static_cast<size_t>(l) * in_w + i) : (static_cast<size_t>(i) * in_w + l);
                    acc += src[idx * 3 + c] * wts[i - lo];
                }
                size_t od = horizontal ? (static_cast<size_t>(l) * ow + o) : (static_cast<size_t>(o) * ow + l);
                // Dividing by the sum keeps a flat colour unchanged, also at the borders where
                // part of the window is cut off.
                dst[od * 3 + c] = static_cast<float>(acc / sum);
            }
        }
    }
    return dst;
}

}  // namespace

// Returns a texture the caller must delete, or 0 after a printed warning. The picture is stretched
// to the target size without keeping its proportions.
GLuint load_underlay_image(const std::string& path, int width, int height) {
    try {
        RgbImage img = read_pnm(path);
        // Must come before the resampling, which divides by the target size.
        if (width <= 0 || height <= 0) throw std::runtime_error("invalid target size");
        // Width first, then height: the second call therefore gets the new width together with the
        // old height.
        std::vector<float> a = resample_axis(img.px, img.w, img.h, width, true);
        std::vector<float> b = resample_axis(a, width, img.h, height, false);
        std::vector<std::uint8_t> bytes(b.size());
        for (size_t i = 0; i < b.size(); ++i) {
            // Rounds, then clamps the filter's overshoot, so 260 becomes 255 and -3 becomes 0;
            // converting such values straight to a byte would be undefined.
            float v = std::nearbyint(b[i]);
            bytes[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        GLuint tex = new_bound_texture();
        // Rows of 3-byte pixels are tightly packed.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        check_gl("glPixelStorei");
        // With the default alignment of 4, a row of 5 pixels, 15 bytes, would be read as 16 and
        // later rows would shift. The alignment of 1 stays in force for later uploads.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, bytes.data());
        check_gl("glTexImage2D");
        glBindTexture(GL_TEXTURE_2D, 0);
        check_gl("glBindTexture");
        return tex;
    } catch (const std::exception& e) {
        print_line(std::string("Warning: Could not load underlay image: ") + e.what());
        return 0;
    }
}

}  // namespace qvr::GLUtils
