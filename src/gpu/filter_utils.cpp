#include "gpu/filter_utils.h"

#include "gpu/gl_utils.h"

#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <mutex>
#include <stdexcept>

namespace qvr {

namespace {

void print_line(const std::string& s) { std::cout << s << std::endl; }

// GLFW's state is process-wide: one termination ends every window of the process. The
// live processors are counted so that GLFW is only terminated when none remains, and the
// probe answers from a live processor instead of initialising and terminating GLFW under it.
std::mutex& glfw_mutex() {
    static std::mutex m;
    return m;
}
int g_live_processors = 0;

void set_context_hints() {
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
}

// glfwInit, tried again a few times when a display is named: a display server that has
// just seen a connection close can refuse the next one for a moment.
bool init_glfw() {
    if (glfwInit()) return true;
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        if (glfwInit()) return true;
    }
    return false;
}

double config_value(const FilterUniforms& cfg, const char* key, double fallback) {
    auto it = cfg.find(key);
    return it != cfg.end() ? it->second : fallback;
}

}  // namespace

FilterProcessor::FilterProcessor(int width, int height, bool enable_gradient, bool enable_zoom,
                                 const std::optional<FilterUniforms>& config)
    : width(width), height(height), filter_config(config ? *config : FilterUniforms{}) {
    try {
        {
            std::lock_guard<std::mutex> lock(glfw_mutex());
            if (!init_glfw()) throw std::runtime_error("Failed to initialize GLFW");
            set_context_hints();
            window = glfwCreateWindow(width, height, "Filter Context", nullptr, nullptr);
            if (!window) {
                if (g_live_processors == 0) glfwTerminate();
                throw std::runtime_error("Failed to create GLFW window");
            }
            ++g_live_processors;
            counted_ = true;
        }
        check_version();
        pipeline = std::make_unique<FilterPipeline>(width, height);
        if (enable_gradient) {
            pipeline->add_filter(std::make_unique<GradientBackgroundFilter>(
                static_cast<int>(config_value(filter_config, "gradient_sample_size", 16)),
                config_value(filter_config, "gradient_sample_region", 0.15),
                config_value(filter_config, "gradient_corner_offset", 0.02),
                config_value(filter_config, "gradient_cache", 0.0) != 0.0,
                config_value(filter_config, "gradient_smoothing", 0.5)));
            print_line("Added GradientBackgroundFilter to pipeline");
        }
        if (enable_zoom) {
            pipeline->add_filter(std::make_unique<ZoomFilter>(config_value(filter_config, "zoom", 1.0),
                                                              config_value(filter_config, "edge_blend", 0.0),
                                                              config_value(filter_config, "edge_blend_bottom", 0.0125),
                                                              config_value(filter_config, "edge_crop", 0.0)));
            print_line("Added ZoomFilter to pipeline");
        }
        print_line("FilterProcessor initialized successfully (" + std::to_string(width) + "x" + std::to_string(height) +
                   ")");
    } catch (const std::exception& e) {
        cleanup();
        throw std::runtime_error(std::string("Failed to initialize FilterProcessor: ") + e.what());
    }
}

FilterProcessor::~FilterProcessor() { cleanup(announce_at_destruction_); }

void FilterProcessor::check_version() {
    glfwMakeContextCurrent(window);
    auto [supported, major, minor] = GLUtils::check_compute_shader_support();
    if (!supported) {
        throw std::runtime_error("OpenGL 4.3+ required for compute shaders (found " + std::to_string(major) + "." +
                                 std::to_string(minor) +
                                 "). Gradient background filter requires compute shader support.");
    }
    print_line("OpenGL " + std::to_string(major) + "." + std::to_string(minor) +
               " detected - compute shaders supported");
}

GLuint FilterProcessor::run_passes(int slot, const FrameBuffer& frame, const FilterUniforms* uniforms) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    if ((frame.channels != 3 && frame.channels != 4) || frame.data.size() != pixels * frame.channels) {
        throw std::runtime_error("frame holds " + std::to_string(frame.data.size()) + " bytes in " +
                                 std::to_string(frame.channels) + " channels, expected " +
                                 std::to_string(pixels * 3) + " (" + std::to_string(width) + "x" +
                                 std::to_string(height) + "x3) or " + std::to_string(pixels * 4) + " (" +
                                 std::to_string(width) + "x" + std::to_string(height) + "x4)");
    }
    const FilterUniforms* values = &filter_config;
    FilterUniforms merged;
    if (uniforms && !uniforms->empty()) {
        merged = filter_config;
        for (const auto& [k, v] : *uniforms) merged[k] = v;
        values = &merged;
    }
    // A 3-channel frame gets an opaque alpha sample per pixel before the upload
    // (much cheaper here than the driver's own RGB conversion).
    const std::uint8_t* upload = frame.data.data();
    if (frame.channels == 3) {
        rgba_scratch_.resize(pixels * 4);
        widen_to_rgba(frame.data.data(), pixels, rgba_scratch_.data());
        upload = rgba_scratch_.data();
    }
    return pipeline->process_frame(slot, upload, *values, 4);
}

FrameBuffer FilterProcessor::process_frame(const FrameBuffer& frame, const FilterUniforms* uniforms) {
    if (!pipeline) throw std::runtime_error("FilterProcessor not initialized");
    try {
        GLuint result = run_passes(0, frame, uniforms);
        glBindTexture(GL_TEXTURE_2D, result);
        GLUtils::check_gl("glBindTexture");
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        GLUtils::check_gl("glPixelStorei");
        FrameBuffer out;
        out.width = width;
        out.height = height;
        out.channels = 4;
        out.data.resize(pixels * 4);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data.data());
        GLUtils::check_gl("glGetTexImage");
        return out;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to process frame: ") + e.what());
    }
}

void FilterProcessor::submit_frame(const FrameBuffer& frame, const FilterUniforms* uniforms) {
    if (!pipeline) throw std::runtime_error("FilterProcessor not initialized");
    try {
        if (in_flight_ == 2) throw std::runtime_error("two frames are in flight already");
        // Consecutive frames use the pipeline's two slots in turn: the upload of this frame
        // does not wait for the passes of the one before.
        GLuint result = run_passes(next_slot_, frame, uniforms);
        // The passes start drawing now, while the caller goes on.
        glFlush();
        GLUtils::check_gl("glFlush");
        in_flight_results_[in_flight_++] = result;
        next_slot_ ^= 1;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to process frame: ") + e.what());
    }
}

void FilterProcessor::collect_frame(FrameBuffer& out, int channels) {
    if (!pipeline) throw std::runtime_error("FilterProcessor not initialized");
    try {
        if (in_flight_ == 0) throw std::runtime_error("no frame in flight");
        const GLuint result = in_flight_results_[0];
        in_flight_results_[0] = in_flight_results_[1];
        --in_flight_;
        glBindTexture(GL_TEXTURE_2D, result);
        GLUtils::check_gl("glBindTexture");
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        // Rows of 3-byte pixels are tightly packed.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        GLUtils::check_gl("glPixelStorei");
        out.width = width;
        out.height = height;
        out.channels = channels == 3 ? 3 : 4;
        out.data.resize(pixels * out.channels);
        glGetTexImage(GL_TEXTURE_2D, 0, out.channels == 3 ? GL_RGB : GL_RGBA, GL_UNSIGNED_BYTE, out.data.data());
        GLUtils::check_gl("glGetTexImage");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to process frame: ") + e.what());
    }
}

void FilterProcessor::cleanup(bool announce) {
    try {
        if (pipeline) {
            in_flight_ = 0;
            pipeline->cleanup();
            pipeline.reset();
        }
        std::lock_guard<std::mutex> lock(glfw_mutex());
        if (window) {
            if (glfwGetCurrentContext() == window) glfwMakeContextCurrent(nullptr);
            glfwDestroyWindow(window);
            window = nullptr;
        }
        if (counted_) {
            counted_ = false;
            --g_live_processors;
        }
        if (g_live_processors == 0) glfwTerminate();
        if (announce) print_line("FilterProcessor cleanup complete");
    } catch (const std::exception& e) {
        if (announce) print_line(std::string("Warning: Error during FilterProcessor cleanup: ") + e.what());
    }
}

// ---- the processor kept from run to run ---------------------------------------------

namespace {

// The kept processor, the passes its pipeline holds, and whether a run has it.
struct KeptProcessor {
    std::mutex m;
    std::unique_ptr<FilterProcessor> processor;
    std::optional<FramePasses> passes;
    bool in_use = false;

    bool release_at_exit = false;  // the release at the end of the process is arranged

    KeptProcessor() { glfw_mutex(); }  // made first, so ended after this one
    // Only reached with a processor a run still has (the exit handler releases it
    // otherwise): its context is not this thread's to end.
    ~KeptProcessor() { (void)processor.release(); }
};

KeptProcessor& kept() {
    static KeptProcessor k;
    return k;
}

}  // namespace

FilterProcessorLease::FilterProcessorLease(int width, int height) {
    KeptProcessor& k = kept();
    std::unique_lock<std::mutex> lock(k.m);
    if (k.in_use) {
        // Another run has the kept one: this run gets a processor of its own.
        lock.unlock();
        own_ = std::make_unique<FilterProcessor>(width, height, false, false);
        own_->announce_at_destruction_ = false;  // cleanup() prints the lines of a run
        processor_ = own_.get();
        open_ = true;
        return;
    }
    if (k.processor && (k.processor->width != width || k.processor->height != height || !k.processor->pipeline)) {
        // Another size: the kept processor goes (on this thread, quietly) for a new one.
        lock.unlock();
        release_kept();
        lock.lock();
    }
    if (k.processor) {
        try {
            k.processor->check_version();
            print_line("FilterProcessor initialized successfully (" + std::to_string(width) + "x" +
                       std::to_string(height) + ")");
        } catch (const std::exception& e) {
            // As a processor that fails to start: its clean-up line, then the error.
            glfwMakeContextCurrent(nullptr);
            print_line("FilterProcessor cleanup complete");
            throw std::runtime_error(std::string("Failed to initialize FilterProcessor: ") + e.what());
        }
        k.processor->drop_frames_in_flight();
    } else {
        k.processor = std::make_unique<FilterProcessor>(width, height, false, false);
        if (!k.release_at_exit) {
            // Runs before the kept state itself ends, which was made before.
            std::atexit([] { FilterProcessorLease::release_kept(); });
            k.release_at_exit = true;
        }
    }
    k.in_use = true;
    processor_ = k.processor.get();
    open_ = true;
}

FilterProcessorLease::~FilterProcessorLease() { cleanup(); }

void FilterProcessorLease::release_kept() {
    KeptProcessor& k = kept();
    std::unique_ptr<FilterProcessor> p;
    {
        std::lock_guard<std::mutex> lock(k.m);
        if (!k.processor || k.in_use) return;
        p = std::move(k.processor);
        k.passes.reset();
    }
    if (p->window) glfwMakeContextCurrent(p->window);
    p->announce_at_destruction_ = false;
    p.reset();
}

bool FilterProcessorLease::has_kept() {
    KeptProcessor& k = kept();
    std::lock_guard<std::mutex> lock(k.m);
    return k.processor != nullptr;
}

void FilterProcessorLease::use_passes(const FramePasses& passes) {
    FilterPipeline& pl = *processor_->pipeline;
    KeptProcessor& k = kept();
    if (!own_) {
        std::lock_guard<std::mutex> lock(k.m);
        if (k.passes == passes) {
            // The same passes as the last run: compiled already, their state forgotten.
            for (auto& f : pl.filters)
                if (auto* g = dynamic_cast<GradientBackgroundFilter*>(f.get())) g->reset();
            return;
        }
        k.passes.reset();
    }
    for (auto& f : pl.filters) f->cleanup();
    pl.filters.clear();
    if (passes.gradient) {
        const auto& g = *passes.gradient;
        pl.add_filter(std::make_unique<GradientBackgroundFilter>(g.sample_size, g.sample_region, g.corner_offset,
                                                                 g.cache_gradient, g.smoothing_factor));
    }
    const auto& z = passes.zoom;
    pl.add_filter(std::make_unique<ZoomFilter>(z.zoom, z.edge_blend, z.edge_blend_bottom, z.edge_crop));
    if (!own_) {
        std::lock_guard<std::mutex> lock(k.m);
        k.passes = passes;
    }
}

void FilterProcessorLease::cleanup() {
    if (!open_) {
        print_line("FilterProcessor cleanup complete");
        return;
    }
    open_ = false;
    if (own_) {
        own_->cleanup();
        return;
    }
    KeptProcessor& k = kept();
    std::lock_guard<std::mutex> lock(k.m);
    processor_->drop_frames_in_flight();
    if (glfwGetCurrentContext() == processor_->window) glfwMakeContextCurrent(nullptr);
    k.in_use = false;
    print_line("FilterProcessor cleanup complete");
}

namespace filterUtils {

namespace {

// The answer, once found: the display does not change within a run.
std::optional<bool> g_opengl_answer;
int g_opengl_checks = 0;

bool check_opengl() {
    try {
        if (g_live_processors > 0) return true;  // a live processor already holds a 4.3 context
        ++g_opengl_checks;
        if (!init_glfw()) return false;
        GLFWwindow* win = nullptr;
        try {
            set_context_hints();
            win = glfwCreateWindow(64, 64, "Test", nullptr, nullptr);
            if (!win) {
                glfwTerminate();
                return false;
            }
            GLFWwindow* previous = glfwGetCurrentContext();
            glfwMakeContextCurrent(win);
            auto [supported, major, minor] = GLUtils::check_compute_shader_support();
            (void)major;
            (void)minor;
            glfwMakeContextCurrent(previous);
            glfwDestroyWindow(win);
            glfwTerminate();
            return supported;
        } catch (...) {
            if (win) glfwDestroyWindow(win);
            glfwTerminate();
            return false;
        }
    } catch (...) {
        return false;
    }
}

}  // namespace

bool is_opengl_available() {
    try {
        std::lock_guard<std::mutex> lock(glfw_mutex());
        if (!g_opengl_answer) g_opengl_answer = check_opengl();
        return *g_opengl_answer;
    } catch (...) {
        return false;
    }
}

int opengl_checks_made() {
    std::lock_guard<std::mutex> lock(glfw_mutex());
    return g_opengl_checks;
}

}  // namespace filterUtils
}  // namespace qvr
