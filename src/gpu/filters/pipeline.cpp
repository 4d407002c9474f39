#include "gpu/filters/pipeline.h"

#include <cstring>

namespace qvr {

using namespace GLUtils;

namespace {

// Binds fbo as the drawing target over the whole frame.
void bind_target(GLuint fbo, int width, int height) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    check_gl("glBindFramebuffer");
    glViewport(0, 0, width, height);
    check_gl("glViewport");
}

// Binds fbo as the drawing target over the whole frame and fills it with white.
void clear_to_white(GLuint fbo, int width, int height) {
    bind_target(fbo, width, height);
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    check_gl("glClearColor");
    glClear(GL_COLOR_BUFFER_BIT);
    check_gl("glClear");
}

// The scissor test, on for the scope.
struct ScissorScope {
    ScissorScope() {
        glEnable(GL_SCISSOR_TEST);
        check_gl("glEnable");
    }
    ~ScissorScope() { glDisable(GL_SCISSOR_TEST); }
    ScissorScope(const ScissorScope&) = delete;
    ScissorScope& operator=(const ScissorScope&) = delete;
};

}  // namespace

void fill_white(const std::vector<FrameArea>& areas) {
    if (areas.empty()) return;
    ScissorScope scissor;
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    check_gl("glClearColor");
    for (const FrameArea& a : areas) {
        glScissor(a.x, a.y, a.w, a.h);
        check_gl("glScissor");
        glClear(GL_COLOR_BUFFER_BIT);
        check_gl("glClear");
    }
}

void draw_outside(const GLUtils::Mesh& mesh, int width, int height, const std::vector<FrameArea>& areas) {
    if (areas.empty()) {
        mesh.draw();
        return;
    }
    ScissorScope scissor;
    auto draw_in = [&](int x, int y, int w, int h) {
        if (w <= 0 || h <= 0) return;
        glScissor(x, y, w, h);
        check_gl("glScissor");
        mesh.draw();
    };
    const int x0 = areas.front().x, x1 = areas.front().x + areas.front().w;
    int y = 0;
    for (const FrameArea& a : areas) {
        draw_in(0, y, width, a.y - y);
        draw_in(0, a.y, x0, a.h);
        draw_in(x1, a.y, width - x1, a.h);
        y = a.y + a.h;
    }
    draw_in(0, y, width, height - y);
}

void FilterPipeline::make_targets(Targets& t) {
    t.ping = create_texture(width, height);
    t.ping_owner = make_texture_owner(t.ping);
    t.ping_fbo = create_fbo(t.ping);
    t.ping_fbo_owner = make_framebuffer_owner(t.ping_fbo);
    t.pong = create_texture(width, height);
    t.pong_owner = make_texture_owner(t.pong);
    t.pong_fbo = create_fbo(t.pong);
    t.pong_fbo_owner = make_framebuffer_owner(t.pong_fbo);
    t.original = create_texture(width, height);
    t.original_owner = make_texture_owner(t.original);
}

FilterPipeline::FilterPipeline(int width, int height) : width(width), height(height) {
    Targets& t = slots_[0];
    make_targets(t);
    ping_texture = t.ping;
    ping_fbo = t.ping_fbo;
    pong_texture = t.pong;
    pong_fbo = t.pong_fbo;
    original_texture = t.original;
    mesh = std::make_unique<Mesh>();
}

FilterPipeline::~FilterPipeline() = default;

void FilterPipeline::add_filter(std::unique_ptr<Filter> filter) {
    filter->setup(width, height);
    filter->mesh = mesh.get();
    filter->frame_rows = &rows_;
    filters.push_back(std::move(filter));
}

void FilterPipeline::find_white_rows(const std::uint8_t* frame_data, int channels) {
    const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
    if (white_row_.size() != row) white_row_.assign(row, 255);
    auto white = [&](int y) { return std::memcmp(frame_data + row * static_cast<size_t>(y), white_row_.data(), row) == 0; };
    int top = 0;
    while (top < height && white(top)) ++top;
    int bottom = 0;
    while (bottom < height - top && white(height - 1 - bottom)) ++bottom;
    rows_ = FrameRows{top, bottom};
}

GLuint FilterPipeline::process_frame(const std::uint8_t* frame_data, const FilterUniforms& uniforms, int channels) {
    return process_frame(0, frame_data, uniforms, channels);
}

GLuint FilterPipeline::process_frame(int slot, const std::uint8_t* frame_data, const FilterUniforms& uniforms,
                                     int channels) {
    Targets& t = slots_[slot == 0 ? 0 : 1];
    if (t.original == 0) make_targets(t);
    GLenum format = channels == 3 ? GL_RGB : GL_RGBA;
    // Rows of 3-byte pixels are tightly packed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    check_gl("glPixelStorei");
    glBindTexture(GL_TEXTURE_2D, t.original);
    check_gl("glBindTexture");
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, frame_data);
    check_gl("glTexSubImage2D");
    find_white_rows(frame_data, channels == 3 ? 3 : 4);

    std::vector<Filter*> active;
    for (auto& f : filters)
        if (f->enabled) active.push_back(f.get());
    // Nothing enabled, or a last pass that shows the original unchanged over everything
    // drawn before it: the uploaded frame itself is the result.
    if (active.empty() || active.back()->shows_original_unchanged(uniforms)) return t.original;

    GLuint in_tex = t.ping;
    GLuint out_fbo = t.pong_fbo;
    GLuint out_tex = t.pong;
    // The first pass draws over a plain white canvas (the colour of the letterbox bars):
    // a zoom pass without a background pass before it shows white around the picture,
    // never a copy of the frame. A pass that never looks at its input needs no canvas.
    if (active.front()->reads_input()) clear_to_white(t.ping_fbo, width, height);
    for (size_t i = 0; i < active.size(); ++i) {
        // A pass that paints every pixel of its output needs no white underneath.
        if (active[i]->draws_every_pixel())
            bind_target(out_fbo, width, height);
        else
            clear_to_white(out_fbo, width, height);
        // What the next pass never samples need not be drawn.
        active[i]->undrawn.clear();
        if (i + 1 < active.size()) active[i]->undrawn = active[i + 1]->unsampled_input(uniforms, width, height);
        active[i]->apply(in_tex, out_fbo, t.original, uniforms);
        if (i + 1 < active.size()) {
            std::swap(in_tex, out_tex);
            out_fbo = out_fbo == t.pong_fbo ? t.ping_fbo : t.pong_fbo;
        }
    }
    return out_tex;
}

void FilterPipeline::cleanup() {
    if (cleaned_) return;
    cleaned_ = true;
    for (auto& f : filters) f->cleanup();
    if (has_current_context()) {
        for (Targets& t : slots_) {
            GLuint textures[3] = {t.ping_owner.release(), t.pong_owner.release(), t.original_owner.release()};
            glDeleteTextures(3, textures);
            check_gl("glDeleteTextures");
            GLuint fbos[2] = {t.ping_fbo_owner.release(), t.pong_fbo_owner.release()};
            glDeleteFramebuffers(2, fbos);
            check_gl("glDeleteFramebuffers");
        }
    }
}

}  // namespace qvr
