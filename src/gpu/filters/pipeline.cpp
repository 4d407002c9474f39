#include "gpu/filters/pipeline.h"

namespace qvr {

using namespace GLUtils;

namespace {

// Binds fbo as the drawing target over the whole frame and fills it with white.
void clear_to_white(GLuint fbo, int width, int height) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    check_gl("glBindFramebuffer");
    glViewport(0, 0, width, height);
    check_gl("glViewport");
    glClearColor(1.0f, 1.0f, 1.0f, 1.0f);
    check_gl("glClearColor");
    glClear(GL_COLOR_BUFFER_BIT);
    check_gl("glClear");
}

}  // namespace

FilterPipeline::FilterPipeline(int width, int height) : width(width), height(height) {
    ping_texture = create_texture(width, height);
    ping_tex_owner_ = make_texture_owner(ping_texture);
    ping_fbo = create_fbo(ping_texture);
    ping_fbo_owner_ = make_framebuffer_owner(ping_fbo);
    pong_texture = create_texture(width, height);
    pong_tex_owner_ = make_texture_owner(pong_texture);
    pong_fbo = create_fbo(pong_texture);
    pong_fbo_owner_ = make_framebuffer_owner(pong_fbo);
    original_texture = create_texture(width, height);
    original_owner_ = make_texture_owner(original_texture);
    mesh = std::make_unique<Mesh>();
}

FilterPipeline::~FilterPipeline() = default;

void FilterPipeline::add_filter(std::unique_ptr<Filter> filter) {
    filter->setup(width, height);
    filter->mesh = mesh.get();
    filters.push_back(std::move(filter));
}

GLuint FilterPipeline::process_frame(const std::uint8_t* frame_data, const FilterUniforms& uniforms, int channels) {
    GLenum format = channels == 3 ? GL_RGB : GL_RGBA;
    // Rows of 3-byte pixels are tightly packed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    check_gl("glPixelStorei");
    auto upload = [&](GLuint tex) {
        glBindTexture(GL_TEXTURE_2D, tex);
        check_gl("glBindTexture");
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, frame_data);
        check_gl("glTexSubImage2D");
    };
    upload(original_texture);

    GLuint in_tex = ping_texture;
    GLuint out_fbo = pong_fbo;
    GLuint out_tex = pong_texture;
    std::vector<Filter*> active;
    for (auto& f : filters)
        if (f->enabled) active.push_back(f.get());
    // Nothing enabled: the uploaded frame itself is the result.
    if (active.empty()) {
        upload(ping_texture);
        return ping_texture;
    }
    // A last pass that shows the original unchanged over everything drawn before it
    // makes the whole chain the identity.
    if (active.back()->shows_original_unchanged(uniforms)) return original_texture;
    // The first pass draws over a plain white canvas (the colour of the letterbox bars):
    // a zoom pass without a background pass before it shows white around the picture,
    // never a copy of the frame.
    clear_to_white(ping_fbo, width, height);
    for (size_t i = 0; i < active.size(); ++i) {
        clear_to_white(out_fbo, width, height);
        active[i]->apply(in_tex, out_fbo, original_texture, uniforms);
        if (i + 1 < active.size()) {
            std::swap(in_tex, out_tex);
            out_fbo = out_fbo == pong_fbo ? ping_fbo : pong_fbo;
        }
    }
    return out_tex;
}

void FilterPipeline::cleanup() {
    if (cleaned_) return;
    cleaned_ = true;
    for (auto& f : filters) f->cleanup();
    if (has_current_context()) {
        GLuint textures[3] = {ping_tex_owner_.release(), pong_tex_owner_.release(), original_owner_.release()};
        glDeleteTextures(3, textures);
        check_gl("glDeleteTextures");
        GLuint fbos[2] = {ping_fbo_owner_.release(), pong_fbo_owner_.release()};
        glDeleteFramebuffers(2, fbos);
        check_gl("glDeleteFramebuffers");
    }
}

}  // namespace qvr
