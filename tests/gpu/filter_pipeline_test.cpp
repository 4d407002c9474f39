// The GL resources, the ping-pong pipeline and both passes on a real context (Mesa
// llvmpipe under xvfb-run).
#include "gpu_support.h"

#include "gpu/filters/shaders.h"
#include "gpu/gl_utils.h"

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace qvr;
using qvr::test::make_frame;

namespace {

// Alpha starts at 255 and is overwritten only by a fourth channel, so a 3-channel frame compares
// equal to an opaque 4-channel one. Rows are taken as tightly packed, and a frame may have at most
// four channels.
std::array<std::uint8_t, 4> pixel(const FrameBuffer& f, int x, int y) {
    std::array<std::uint8_t, 4> p{0, 0, 0, 255};
    for (int c = 0; c < f.channels; ++c) p[c] = f.data[(static_cast<size_t>(y) * f.width + x) * f.channels + c];
    return p;
}

// An asymmetric picture: a red ramp left to right, a green ramp top to bottom, blue
// marks the top-left quarter.
std::array<std::uint8_t, 4> asym(int x, int y, int w, int h) {
    // Both sizes must be above 1, as the ramps divide by size minus one so that they end at
    // exactly 255. With a width of 64, column 32 gives 32 * 255 / 63 = 129. A mirrored, flipped or
    // turned picture therefore differs from the right one.
    return {static_cast<std::uint8_t>(x * 255 / (w - 1)), static_cast<std::uint8_t>(y * 255 / (h - 1)),
            static_cast<std::uint8_t>((x < w / 4 && y < h / 4) ? 200 : 20), 255};
}

// Records what the pipeline hands it; draws nothing.
struct RecordingFilter : Filter {
    explicit RecordingFilter(std::vector<std::pair<GLuint, GLuint>>* log) : Filter("Rec"), log(log) {}
    void setup(int, int) override { ++setups; }
    void apply(GLuint in, GLuint out, GLuint, const FilterUniforms& u) override {
        log->push_back({in, out});
        // Keeps the address, not a copy, so a test can tell that the caller's own record reached
        // the pass.
        seen_uniforms = &u;
    }
    std::vector<std::pair<GLuint, GLuint>>* log;
    int setups = 0;
    const FilterUniforms* seen_uniforms = nullptr;
};

// Lets a test see what the pipeline keeps when a pass cannot be set up.
struct FailingSetup : Filter {
    FailingSetup() : Filter("Bad") {}
    void setup(int, int) override { throw std::runtime_error("setup refused"); }
    void apply(GLuint, GLuint, GLuint, const FilterUniforms&) override {}
};

class GpuTest : public ::testing::Test {
protected:
    // The check for a usable context comes first, since the processor needs one. The captures
    // around making and destroying the processor keep its messages out of the test output.
    void SetUp() override {
        QVR_REQUIRE_GL();
        testing::internal::CaptureStdout();
        proc = std::make_unique<FilterProcessor>(W, H, false, false);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp ended early, and then there is no processor to
        // destroy.
        if (proc) {
            testing::internal::CaptureStdout();
            proc.reset();
            testing::internal::GetCapturedStdout();
        }
    }
    // Width and height differ, so swapped axes show up in the results.
    static constexpr int W = 64, H = 48;
    std::unique_ptr<FilterProcessor> proc;
};

}  // namespace

TEST_F(GpuTest, ZoomIdentityKeepsFrameAndOrientation) {
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>(1.0, 0.0, 0.0, 0.0));
    FrameBuffer rgb = make_frame(W, H, 3, [](int x, int y) { return asym(x, y, W, H); });
    // These values ask for the unchanged frame, for which the pipeline hands back the upload
    // without drawing. That is why the samples are compared exactly, with no rounding allowance.
    FilterUniforms u{{"zoom", 1.0}, {"edge_blend", 0.0}, {"edge_blend_bottom", 0.0}, {"edge_crop", 0.0}};
    FrameBuffer out = proc->process_frame(rgb, &u);
    ASSERT_EQ(out.channels, 4);
    ASSERT_EQ(out.data.size(), static_cast<size_t>(W * H * 4));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            auto a = pixel(rgb, x, y), b = pixel(out, x, y);
            ASSERT_EQ(a, b) << "at " << x << "," << y;
        }
    // A 4-channel frame goes up with its own alpha.
    FrameBuffer rgba = make_frame(W, H, 4, [](int x, int y) {
        auto p = asym(x, y, W, H);
        // Alpha runs from 0 to 47 * 5 = 235, so an alpha forced to 255 on the way would be seen.
        p[3] = static_cast<std::uint8_t>(y * 5);
        return p;
    });
    FrameBuffer out4 = proc->process_frame(rgba, &u);
    EXPECT_EQ(out4.data, rgba.data);
}

namespace {

// The same curve as the GLSL function of this name: 0 up to e0, 1 from e1, and 0.5 halfway. The
// two edges must differ, or it divides by zero; the reference below calls it only when the blend
// width is above the distance, and so above zero.
double smoothstep(double e0, double e1, double x) {
    double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// Bilinear sampling with edge clamping, as the textures are set up.
std::array<double, 4> sample(const FrameBuffer& f, double u, double v) {
    // Texel centres lie at half positions, hence the 0.5. With a width of 64, u = 0.5 / 64 gives x
    // = 0, which is texel 0 at full weight.
    double x = u * f.width - 0.5, y = v * f.height - 0.5;
    // floor is needed because x can be -0.5 at the border. A plain cast would give 0 and a
    // negative weight, while floor gives -1, which the clamp below turns into texel 0.
    int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    double fx = x - x0, fy = y - y0;
    auto at = [&](int xi, int yi) {
        xi = std::clamp(xi, 0, f.width - 1);
        yi = std::clamp(yi, 0, f.height - 1);
        return pixel(f, xi, yi);
    };
    std::array<double, 4> r{};
    auto p00 = at(x0, y0), p10 = at(x0 + 1, y0), p01 = at(x0, y0 + 1), p11 = at(x0 + 1, y0 + 1);
    for (int c = 0; c < 4; ++c)
        r[c] = (p00[c] * (1 - fx) + p10[c] * fx) * (1 - fy) + (p01[c] * (1 - fx) + p11[c] * fx) * fy;
    return r;
}

// Computes on the CPU what the zoom shader should give for one pixel: crop the coordinates, scale
// them about the centre, find how opaque the picture is there, then mix it over the background.
// Rows count from the top, as in the frames.
std::array<double, 4> zoom_reference(const FrameBuffer& bg, const FrameBuffer& orig, int px, int py, double zoom,
                                     double blend, double blend_bottom, double crop) {
    double u = (px + 0.5) / orig.width, v = (py + 0.5) / orig.height;
    // The crop is taken as given, without a limit. At 0.6 the range is -0.2, so the coordinate
    // runs backwards from 0.6 to 0.4 and the picture appears mirrored.
    double range = 1.0 - 2.0 * crop;
    double cu = crop + u * range, cv = crop + v * range;
    // The floor of 0.001 keeps a zoom of 0 from dividing by zero. The pixel nearest the centre is
    // 0.0078 away from it at width 64, which becomes 7.8 and falls outside, so just the background
    // is left.
    double su = 0.5 + (cu - 0.5) / std::max(zoom, 0.001), sv = 0.5 + (cv - 0.5) / std::max(zoom, 0.001);
    double alpha;
    if (su < 0 || su > 1 || sv < 0 || sv > 1) {
        alpha = 0;
    } else {
        // Left, right and top share one blend width, and the bottom has its own, so the distance
        // to the bottom is left out here.
        double side = std::min({su, 1 - su, sv});
        // With a blend of 0 the comparison is never true inside the picture, which gives a hard
        // edge and avoids the division by zero in smoothstep.
        double a1 = side < blend ? smoothstep(0, blend, side) : 1.0;
        double a2 = (1 - sv) < blend_bottom ? smoothstep(0, blend_bottom, 1 - sv) : 1.0;
        // Where two soft edges meet the smaller value counts. A product would make the corners
        // fainter.
        alpha = std::min(a1, a2);
    }
    auto vc = sample(orig, su, sv);
    auto bc = sample(bg, u, v);
    std::array<double, 4> out{};
    for (int c = 0; c < 4; ++c) out[c] = bc[c] * (1 - alpha) + vc[c] * alpha;
    return out;
}

// A pass that fills its output with one colour (a known background for the zoom).
struct SolidFilter : Filter {
    SolidFilter() : Filter("Solid") {}
    void setup(int, int) override {
        // The colour comes out as the bytes 51, 102 and 153 (0.2, 0.4 and 0.6 of 255), which the
        // tests use as the known background.
        shader = std::make_unique<GLUtils::Shader>(STANDARD_VERTEX_SHADER, R"(
#version 330 core
in vec2 vUV;
out vec4 FragColor;
void main() { FragColor = vec4(0.2, 0.4, 0.6, 1.0); }
)");
    }
    // Binds no target and ignores its arguments, so it relies on the pipeline having bound the
    // output. The mesh is the one the pipeline hands to a pass when it is added.
    void apply(GLuint, GLuint, GLuint, const FilterUniforms&) override {
        shader->use();
        mesh->draw();
    }
};

}  // namespace

TEST_F(GpuTest, ZoomMatchesCpuReference) {
    proc->pipeline->add_filter(std::make_unique<SolidFilter>());
    // Constructed with other values: the per-frame record must win.
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>(1.3, 0.2, 0.2, 0.3));
    FrameBuffer rgb = make_frame(W, H, 3, [](int x, int y) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                                           static_cast<std::uint8_t>((x * y) % 256)};
    });
    // Stands for the solid pass on the CPU side and must hold the same bytes as its shader writes.
    FrameBuffer bg = make_frame(W, H, 4, [](int, int) { return std::array<std::uint8_t, 4>{51, 102, 153, 255}; });
    struct Params {
        double zoom, blend, bottom, crop;
    };
    // The first three are ordinary mixes of zoom, soft edges and crop. The fourth has zoom 0,
    // where the picture vanishes, and the last has a blend wider than half the picture and a crop
    // past the middle.
    for (Params p : {Params{0.8, 0.05, 0.03, 0.02}, Params{0.925, 0.025, 0.0125, 0.005}, Params{1.0, 0.0, 0.0125, 0.05},
                     Params{0.0, 0.0, 0.0, 0.0}, Params{0.9, 0.6, 0.0, 0.6}}) {
        // The reference has no gamma term, so the extra key must leave the result unchanged.
        FilterUniforms u{{"zoom", p.zoom}, {"edge_blend", p.blend}, {"edge_blend_bottom", p.bottom},
                         {"edge_crop", p.crop}, {"bg_gamma", 2.2}};
        FrameBuffer out = proc->process_frame(rgb, &u);
        int bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                auto ref = zoom_reference(bg, rgb, x, y, p.zoom, p.blend, p.bottom, p.crop);
                auto got = pixel(out, x, y);
                // The allowance of 2 covers rounding in the texture and the blend. The counter
                // grows with every bad sample, but just the first five are printed, so a broken
                // shader does not flood the log.
                for (int c = 0; c < 4; ++c)
                    if (std::fabs(ref[c] - got[c]) > 2.0 && bad++ < 5)
                        ADD_FAILURE() << "zoom " << p.zoom << " crop " << p.crop << " at " << x << "," << y << " ch "
                                      << c << ": " << ref[c] << " vs " << int(got[c]);
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(GpuTest, ZoomUsesOwnFieldsWhenRecordLacksKeysAndClampsCrop) {
    // The constructor holds the crop within 0 to 0.49, where the visible range stays positive: 1 -
    // 2 * 0.49 = 0.02.
    EXPECT_DOUBLE_EQ(ZoomFilter(1.0, 0.0, 0.0, 0.6).edge_crop, 0.49);
    EXPECT_DOUBLE_EQ(ZoomFilter(1.0, 0.0, 0.0, -0.1).edge_crop, 0.0);
    proc->pipeline->add_filter(std::make_unique<SolidFilter>());
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>(0.5, 0.0, 0.0, 0.0));
    FrameBuffer rgb = make_frame(W, H, 3, [](int, int) { return std::array<std::uint8_t, 3>{250, 0, 0}; });
    // Without a record the pass falls back to its own zoom of 0.5. The corner pixel then maps to
    // about -0.48 in the picture, which is outside, and shows the background.
    FrameBuffer out = proc->process_frame(rgb, nullptr);
    EXPECT_EQ(pixel(out, 0, 0), (std::array<std::uint8_t, 4>{51, 102, 153, 255}));  // outside the half-size picture
    EXPECT_EQ(pixel(out, W / 2, H / 2), (std::array<std::uint8_t, 4>{250, 0, 0, 255}));
    // Just the zoom is given, so the edges and the crop still come from the filter's own zeros.
    // The record's 1.0 beats the constructed 0.5, and the picture reaches the corner.
    FilterUniforms u{{"zoom", 1.0}};
    out = proc->process_frame(rgb, &u);
    EXPECT_EQ(pixel(out, 0, 0), (std::array<std::uint8_t, 4>{250, 0, 0, 255}));
}

TEST_F(GpuTest, ZoomWithoutBackgroundPassShowsPlainWhiteAround) {
    // The chain of the GPU path with the gradient off: the zoom pass alone.
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>(1.0, 0.0, 0.0, 0.0));
    FrameBuffer rgb = make_frame(W, H, 3, [](int x, int y) {
        auto p = asym(x, y, W, H);
        return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
    });
    // At half size the picture covers columns 16 to 47 and rows 12 to 35 of the 64 by 48 output.
    FilterUniforms u{{"zoom", 0.5}, {"edge_blend", 0.0}, {"edge_blend_bottom", 0.0}, {"edge_crop", 0.0}};
    FrameBuffer out = proc->process_frame(rgb, &u);
    // Outside the half-size picture: white everywhere, never the frame itself.
    int not_white = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Leaves out one pixel around the picture's border, where rounding or sampling could
            // go either way.
            const bool outside = x < W / 4 - 1 || x >= 3 * W / 4 + 1 || y < H / 4 - 1 || y >= 3 * H / 4 + 1;
            if (outside && pixel(out, x, y) != std::array<std::uint8_t, 4>{255, 255, 255, 255}) ++not_white;
        }
    EXPECT_EQ(not_white, 0);
    // The picture's centre is the frame's centre, and its top-left corner is the frame's.
    auto centre = pixel(out, W / 2, H / 2);
    auto frame_centre = asym(W / 2, H / 2, W, H);
    // At half size one output pixel steps over two source pixels, and the green ramp rises by
    // about 5.4 per row, so 12 allows for roughly two rows.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], frame_centre[c], 12) << c;
    EXPECT_EQ(pixel(out, W / 4 + 2, H / 4 + 2)[2], 200);  // blue mark of the top-left quarter
    // A second frame draws over white again, not over the first frame's result.
    FrameBuffer dark = make_frame(W, H, 3, [](int, int) { return std::array<std::uint8_t, 3>{0, 0, 0}; });
    out = proc->process_frame(dark, &u);
    EXPECT_EQ(pixel(out, 1, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(out, W / 2, H / 2), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

TEST_F(GpuTest, PingPongResultFor1_2_4Passes) {
    auto& pl = *proc->pipeline;
    std::vector<std::pair<GLuint, GLuint>> log;
    std::vector<RecordingFilter*> recs;
    for (int i = 0; i < 4; ++i) {
        auto f = std::make_unique<RecordingFilter>(&log);
        // The pipeline takes ownership in the next step, so the plain pointer is taken first and
        // stays valid while the pipeline keeps the pass.
        recs.push_back(f.get());
        pl.add_filter(std::move(f));
        // Adding a pass sets it up at once, and once only, and gives it the pipeline's shared
        // mesh.
        EXPECT_EQ(recs.back()->setups, 1);
        EXPECT_EQ(recs.back()->mesh, pl.mesh.get());
    }
    std::vector<std::uint8_t> frame(W * H * 4, 7);
    FilterUniforms u{{"zoom", 0.5}};
    struct Case {
        int enabled;
        GLuint expected;
    };
    // The first pass reads ping and writes pong, the next one does the reverse, and so on. One
    // pass therefore ends in pong, while two or four end in ping.
    for (Case c : {Case{1, pl.pong_texture}, Case{2, pl.ping_texture}, Case{4, pl.ping_texture}}) {
        for (int i = 0; i < 4; ++i) recs[i]->enabled = i < c.enabled;
        // The log is shared by all four passes and has to be emptied, or the count would include
        // earlier rounds.
        log.clear();
        GLuint result = pl.process_frame(frame.data(), u);
        EXPECT_EQ(result, c.expected) << c.enabled << " passes";
        ASSERT_EQ(log.size(), static_cast<size_t>(c.enabled));
        for (size_t i = 0; i < log.size(); ++i) {
            bool odd = i % 2 == 1;
            // The input is a texture name and the output a framebuffer name. The two must belong
            // to opposite sides, as a pass may not sample the texture it draws into.
            EXPECT_EQ(log[i].first, odd ? pl.pong_texture : pl.ping_texture) << i;
            EXPECT_EQ(log[i].second, odd ? pl.ping_fbo : pl.pong_fbo) << i;
        }
        EXPECT_EQ(recs[0]->seen_uniforms, &u);
    }
    // A disabled pass in the middle touches nothing.
    recs[0]->enabled = recs[2]->enabled = true;
    // Passes 0 and 2 run. The sides swap per pass that runs, not per position in the list, so the
    // second one to run reads pong. Counting by position would have it read ping, which still
    // holds no result of pass 0.
    recs[1]->enabled = recs[3]->enabled = false;
    log.clear();
    EXPECT_EQ(pl.process_frame(frame.data(), u), pl.ping_texture);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].first, pl.pong_texture);

    size_t before = pl.filters.size();
    // The failure reaches the caller, and the half-made pass must not stay in the list, where
    // later frames would run it.
    EXPECT_THROW(pl.add_filter(std::make_unique<FailingSetup>()), std::runtime_error);
    EXPECT_EQ(pl.filters.size(), before);
}

TEST_F(GpuTest, PassThatDrawsNothingLeavesWhite) {
    std::vector<std::pair<GLuint, GLuint>> log;
    // The recording pass leaves its target as it finds it, so the white has to come from the
    // pipeline clearing the target beforehand.
    proc->pipeline->add_filter(std::make_unique<RecordingFilter>(&log));
    FrameBuffer rgb = make_frame(W, H, 3, [](int x, int y) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
    FrameBuffer out = proc->process_frame(rgb);
    for (size_t i = 0; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], 255);
}

TEST_F(GpuTest, GradientFromFourQuadrants) {
    proc->pipeline->add_filter(std::make_unique<GradientBackgroundFilter>());
    const std::array<std::uint8_t, 3> tl{200, 30, 30}, tr{30, 200, 30}, bl{30, 30, 200}, br{200, 200, 30};
    // Each corner lies in its own colour, so swapped or flipped corners in the gradient are
    // noticed.
    FrameBuffer rgb = make_frame(W, H, 3, [&](int x, int y) {
        bool left = x < W / 2, top = y < H / 2;
        return top ? (left ? tl : tr) : (left ? bl : br);
    });
    FrameBuffer out = proc->process_frame(rgb);
    // Allows a difference of 3 per colour for averaging and rounding, but wants alpha to be
    // exactly opaque.
    auto near = [](std::array<std::uint8_t, 4> got, std::array<std::uint8_t, 3> want) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(got[c]) - int(want[c])) > 3) return false;
        return got[3] == 255;
    };
    EXPECT_TRUE(near(pixel(out, 0, 0), tl));
    EXPECT_TRUE(near(pixel(out, W - 1, 0), tr));
    EXPECT_TRUE(near(pixel(out, 0, H - 1), bl));
    EXPECT_TRUE(near(pixel(out, W - 1, H - 1), br));
    // Starts at index 3 and steps by 4, which visits the alpha of every pixel.
    for (size_t i = 3; i < out.data.size(); i += 4) ASSERT_EQ(out.data[i], 255);

    // Black corners have no valid samples: white everywhere.
    FrameBuffer black = make_frame(W, H, 3, [](int, int) { return std::array<std::uint8_t, 3>{0, 0, 0}; });
    auto* g = static_cast<GradientBackgroundFilter*>(proc->pipeline->filters[0].get());
    // Makes the black frame count as a first one, so no colours from the quadrant frame can enter
    // its result.
    g->reset();
    out = proc->process_frame(black);
    for (size_t i = 0; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], 255);
}

TEST_F(GpuTest, GradientSmoothingAndCache) {
    // The last argument is the smoothing factor, the share of the new frame in the colours, and
    // the false before it leaves the cache off.
    auto smooth = std::make_unique<GradientBackgroundFilter>(16, 0.15, 0.02, false, 0.5);
    auto* g = smooth.get();
    proc->pipeline->add_filter(std::move(smooth));
    auto solid = [](std::uint8_t v) {
        return make_frame(W, H, 3, [v](int, int) { return std::array<std::uint8_t, 3>{v, v, v}; });
    };
    FrameBuffer a = solid(100), b = solid(200);
    FrameBuffer out = proc->process_frame(a);  // first frame: never blended
    EXPECT_NEAR(out.data[0], 100, 1);
    out = proc->process_frame(b);
    // Halfway between the two frames: 0.5 * 200 + 0.5 * 100 = 150.
    EXPECT_NEAR(out.data[0], 150, 1);
    // At 1.0 the new frame counts alone, so nothing of the 150 is left.
    g->smoothing_factor = 1.0;
    out = proc->process_frame(a);
    EXPECT_NEAR(out.data[0], 100, 1);

    // The reset has to follow, so that the next frame is the one whose colours are stored.
    g->cache_gradient = true;
    g->reset();
    testing::internal::CaptureStdout();
    proc->process_frame(a);
    out = proc->process_frame(b);
    std::string printed = testing::internal::GetCapturedStdout();
    // The factor is still 1.0, so without the cache this would be 200.
    EXPECT_NEAR(out.data[0], 100, 1);  // the first frame's colours are reused
    size_t first = printed.find("Gradient colors cached for video (will reuse for all frames)");
    EXPECT_NE(first, std::string::npos);
    // The search goes on behind the first hit. A second message would mean that the colours were
    // stored again for the second frame.
    EXPECT_EQ(printed.find("Gradient colors cached", first + 1), std::string::npos);
}

TEST_F(GpuTest, ShaderErrorsCarryLogAndListing) {
    const std::string bad_vs = "\n#version 330 core\nvoid main() { this is not glsl }\n";
    try {
        GLUtils::Shader s(bad_vs, ZoomFilter::FRAGMENT_SHADER);
        FAIL() << "compiled";
    } catch (const std::runtime_error& e) {
        std::string t = e.what();
        EXPECT_EQ(t.rfind("Vertex shader compile failed:\n", 0), 0u) << t;
        EXPECT_NE(t.find("\nSource with line numbers:\n   1: \n   2: #version 330 core\n   3: void main()"),
                  std::string::npos)
            << t;
    }
    try {
        // The vertex shader is a good one and the fragment shader uses an undeclared name, so the
        // message must name the fragment stage.
        GLUtils::Shader s(STANDARD_VERTEX_SHADER, "\n#version 330 core\nout vec4 c; void main() { c = oops; }\n");
        FAIL() << "compiled";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Fragment shader compile failed:\n", 0), 0u);
    }
    try {
        GLUtils::ComputeShader s("\n#version 430 core\nlayout(local_size_x=1) in; void main() { nope; }\n");
        FAIL() << "compiled";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Compute shader compile failed:\n", 0), 0u);
    }
    try {
        // A fragment shader without main still compiles, as a function may be defined elsewhere.
        // The error appears at linking, which gives this step its own message.
        GLUtils::Shader s(STANDARD_VERTEX_SHADER,
                          "\n#version 330 core\nout vec4 c;\nvoid helper() { c = vec4(1.0); }\n");
        FAIL() << "linked";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Program link failed:\n", 0), 0u) << e.what();
    }
}

TEST_F(GpuTest, ResourcesAndBuffers) {
    GLUtils::Mesh m;
    // Six vertices are the two triangles of the full-screen quad. The 96 bytes checked below come
    // to 16 per vertex, which is four floats.
    EXPECT_EQ(m.vertex_count, 6);
    GLint size = 0;
    glBindBuffer(GL_ARRAY_BUFFER, m.vbo);
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    EXPECT_EQ(size, 96);
    // The vertices are given as doubles here, and the count must come out the same.
    GLUtils::Mesh md(std::vector<double>(GLUtils::Mesh::quad_vertices_flipped.begin(), GLUtils::Mesh::quad_vertices_flipped.end()));
    EXPECT_EQ(md.vertex_count, 6);

    GLuint tex = GLUtils::create_texture(32, 16);
    // Starts at -1, so a query that writes nothing cannot pass for an unbound texture.
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    GLuint fbo = GLUtils::create_fbo(tex);
    // Creating a resource must leave nothing bound, or later GL calls would change it by accident.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_NE(fbo, 0u);

    GLuint buf = GLUtils::create_storage_buffer(64);
    // A size of 0 gives an empty result even though the buffer itself holds 64 bytes.
    EXPECT_TRUE(GLUtils::read_buffer_data(buf, 0).empty());
    std::vector<std::uint8_t> bytes(64);
    // The values go up to 63 * 3 = 189 and are all different, so shifted or shortened reads are
    // noticed.
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buf);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, 64, bytes.data());
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    EXPECT_EQ(GLUtils::read_buffer_data(buf, 64), bytes);

    // An invalid call fails the operation with an OpenGL error.
    EXPECT_THROW(GLUtils::create_texture(-5, 4), GLUtils::GLError);
    glDeleteBuffers(1, &buf);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
}

TEST_F(GpuTest, ProcessorRejectsWrongFrameSizeAndStaysReady) {
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>());
    // One row short of what the processor was made for.
    FrameBuffer small{W, H - 1, 3, std::vector<std::uint8_t>(W * (H - 1) * 3)};
    try {
        proc->process_frame(small);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to process frame: ", 0), 0u);
    }
    FrameBuffer ok{W, H, 3, std::vector<std::uint8_t>(W * H * 3, 9)};
    // The refusal must leave no state behind, so a frame of the right size goes through straight
    // afterwards.
    EXPECT_EQ(proc->process_frame(ok).data.size(), static_cast<size_t>(W * H * 4));
}

TEST_F(GpuTest, UnderlayImageLoadsResizedOrWarns) {
    testing::internal::CaptureStdout();
    // A file that cannot be read is no exception: the caller gets texture name 0 and a warning on
    // standard output.
    EXPECT_EQ(GLUtils::load_underlay_image("/nonexistent/underlay.ppm", 4, 4), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Warning: Could not load underlay image: ", 0), 0u) << out;

    // A 5 x 3 picture squeezed to 3 x 3: uniform colour survives Lanczos resampling.
    char path[] = "/tmp/qvr-underlay-XXXXXX";
    // mkstemp writes the final name into the array, which is why the path is a writable array and
    // not a pointer to a literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A binary PPM header with a comment line, which the loader has to skip. It is followed by 5 *
    // 3 = 15 pixels of three raw bytes each.
    std::string ppm = "P6\n# comment\n5 3\n255\n";
    for (int i = 0; i < 15; ++i) ppm += std::string{char(40), char(120), char(200)};
    ASSERT_EQ(write(fd, ppm.data(), ppm.size()), static_cast<ssize_t>(ppm.size()));
    close(fd);
    GLuint tex = GLUtils::load_underlay_image(path, 3, 3);
    // Removed before the result is checked, so a failed load does not leave the file behind.
    std::remove(path);
    ASSERT_NE(tex, 0u);
    glBindTexture(GL_TEXTURE_2D, tex);
    GLint w = 0, h = 0, fmt = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &fmt);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(fmt, GL_RGB8);
    std::vector<std::uint8_t> px(3 * 3 * 3);
    // A row is 3 * 3 = 9 bytes. With the default alignment of 4, rows would start 12 bytes apart
    // and the read would run past the 27 bytes of the vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &tex);
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(px[i * 3], 40, 1);
        EXPECT_NEAR(px[i * 3 + 1], 120, 1);
        EXPECT_NEAR(px[i * 3 + 2], 200, 1);
    }
}

TEST_F(GpuTest, FramebufferOnTextureWithoutStorageIsIncomplete) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);  // a name with a target but no image
    glBindTexture(GL_TEXTURE_2D, 0);
    try {
        GLUtils::create_fbo(tex);
        FAIL() << "complete";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FBO incomplete: 0x8CD6");
    }
    // Returns to the default framebuffer, whatever the failed call left bound, before the texture
    // is deleted.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteTextures(1, &tex);
}

namespace {

// The frame path, two frames in flight, gives in order exactly the RGB samples of the
// 4-channel results of the same frames one at a time, for the chains the encode path
// builds (background and zoom; zoom alone; zoom 1.0): rows of 3-byte pixels read back
// tightly packed, the frames' own results, the background's smoothing in frame order.
TEST_F(GpuTest, FramePathGivesTheFourChannelResultsInOrder) {
    // Frames of another width than the fixture's: 3 * 38 bytes per row is no multiple of 4.
    testing::internal::CaptureStdout();
    // Destroys the fixture's processor before the next one is made, so two never exist side by
    // side.
    proc.reset();
    const int w = 38, h = 30;
    proc = std::make_unique<FilterProcessor>(w, h, false, false);
    testing::internal::GetCapturedStdout();
    // A smoothing factor of 0.5 makes a background depend on the frames before it, so frames
    // handled out of order give other colours.
    auto grad = std::make_unique<GradientBackgroundFilter>(16, 0.15, 0.02, false, 0.5);
    auto* g = grad.get();
    proc->pipeline->add_filter(std::move(grad));
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>(0.925, 0.025, 0.0125, 0.005));
    std::vector<FrameBuffer> frames;
    for (int i = 0; i < 5; ++i)
        frames.push_back(make_frame(w, h, 3, [&](int x, int y) {
            auto p = asym(x, y, w, h);
            // The shift by 40 and 17 per frame makes the five frames differ, so a swapped pair is
            // noticed. Sums above 255 wrap around in the cast, which does no harm here.
            return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(p[0] + 40 * i), p[1],
                                               static_cast<std::uint8_t>(p[2] + 17 * i)};
        }));
    for (auto& f : frames) f.data.back() = 3;  // a last byte that only a correct row length reaches
    struct Case {
        const char* name;
        bool gradient;
        double zoom;
    };
    for (Case c : {Case{"background and zoom", true, 0.925}, Case{"zoom alone", false, 0.925},
                   Case{"zoom 1.0", true, 1.0}}) {
        SCOPED_TRACE(c.name);
        g->enabled = c.gradient;
        // Just the zoom is given, so the soft edges and the crop come from the filter's own
        // fields. Zoom 1.0 is therefore drawn and does not take the shortcut of the unchanged
        // frame.
        FilterUniforms u{{"zoom", c.zoom}};
        g->reset();
        std::vector<FrameBuffer> want;
        // The reference takes one frame at a time through the plain call, starting from a fresh
        // background.
        for (const auto& f : frames) want.push_back(proc->process_frame(f, &u));
        for (int channels : {3, 4}) {
            SCOPED_TRACE(std::to_string(channels) + " channels read back");
            // The smoothing has to begin again from the first frame, or this run would start with
            // the colours the previous one ended on.
            g->reset();
            std::vector<FrameBuffer> got;
            FrameBuffer out;
            out.data.assign(7, 1);  // leftovers of an earlier frame are replaced
            // One frame goes ahead, then each turn submits a second and collects the older one.
            // Five frames give four results in the loop, and the fifth is collected after it.
            proc->submit_frame(frames[0], &u);
            for (size_t i = 1; i < frames.size(); ++i) {
                proc->submit_frame(frames[i], &u);
                ASSERT_EQ(proc->frames_in_flight(), 2);
                proc->collect_frame(out, channels);
                // Stores a copy, as the same buffer is filled again in the next turn.
                got.push_back(out);
            }
            proc->collect_frame(out, channels);
            got.push_back(out);
            EXPECT_EQ(proc->frames_in_flight(), 0);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].channels, channels);
                ASSERT_EQ(got[i].width, w);
                ASSERT_EQ(got[i].height, h);
                ASSERT_EQ(got[i].data.size(), static_cast<size_t>(w) * h * channels);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        // For three channels the missing alpha is read as 255, so the comparison
                        // also requires the four-channel result to be opaque.
                        auto a = pixel(want[i], x, y), b = pixel(got[i], x, y);
                        ASSERT_EQ(a, b) << "frame " << i << " at " << x << "," << y;
                    }
            }
        }
    }
}

TEST_F(GpuTest, FramePathRefusesAThirdFrameAndACollectOfNothing) {
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>(0.9, 0.0, 0.0, 0.0));
    FrameBuffer f{W, H, 3, std::vector<std::uint8_t>(W * H * 3, 50)};
    FrameBuffer out;
    // Gives the text of the exception, or "no error" when the call succeeds, so each refusal can
    // be compared in one line.
    auto message = [](auto&& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { proc->collect_frame(out); }), "Failed to process frame: no frame in flight");
    proc->submit_frame(f, nullptr);
    proc->submit_frame(f, nullptr);
    // The refused frame must not push out one that is waiting, so the count stays at 2.
    EXPECT_EQ(message([&] { proc->submit_frame(f, nullptr); }),
              "Failed to process frame: two frames are in flight already");
    EXPECT_EQ(proc->frames_in_flight(), 2);
    // A frame of the wrong size is refused and not in flight.
    proc->collect_frame(out);
    // One frame has been collected, so there is room again and the refusal comes from the size,
    // not from the number in flight.
    FrameBuffer small{W, H - 1, 3, std::vector<std::uint8_t>(W * (H - 1) * 3)};
    EXPECT_EQ(message([&] { proc->submit_frame(small, nullptr); }).rfind("Failed to process frame: frame holds ", 0),
              0u);
    EXPECT_EQ(proc->frames_in_flight(), 1);
    // Gives up the waiting frame without reading it, after which a collect finds nothing, just as
    // at the start.
    proc->drop_frames_in_flight();
    EXPECT_EQ(proc->frames_in_flight(), 0);
    EXPECT_EQ(message([&] { proc->collect_frame(out); }), "Failed to process frame: no frame in flight");
}

// Zoom 1.0 without soft edges or crop shows the frame itself, background or not; the
// pipeline then draws nothing and gives the uploaded original.
TEST_F(GpuTest, ZoomOneWithoutEdgesIsTheFrameItself) {
    auto& pl = *proc->pipeline;
    pl.add_filter(std::make_unique<GradientBackgroundFilter>(16, 0.15, 0.02, false, 0.5));
    pl.add_filter(std::make_unique<ZoomFilter>(1.0, 0.0, 0.0, 0.0));
    FrameBuffer rgba = make_frame(W, H, 4, [](int x, int y) { return asym(x, y, W, H); });
    FilterUniforms identity{{"zoom", 1.0}, {"edge_blend", 0.0}, {"edge_blend_bottom", 0.0}, {"edge_crop", 0.0}};
    // The result is the upload texture itself, which shows that neither the background nor the
    // zoom was drawn. The last argument is the number of channels of the data.
    EXPECT_EQ(pl.process_frame(rgba.data.data(), identity, 4), pl.original_texture);
    FrameBuffer out = proc->process_frame(rgba, &identity);
    EXPECT_EQ(out.data, rgba.data);
    // Any soft edge or crop is drawn.
    for (const char* key : {"edge_blend", "edge_blend_bottom", "edge_crop"}) {
        // Starts from the identity values again for each key, so one small change alone must be
        // enough to bring the drawing back.
        FilterUniforms u = identity;
        u[key] = 0.01;
        EXPECT_NE(pl.process_frame(rgba.data.data(), u, 4), pl.original_texture) << key;
    }
    // The zoom alone, with edges and crop still 0, must also bring the drawing back.
    FilterUniforms z = identity;
    z["zoom"] = 0.99;
    EXPECT_NE(pl.process_frame(rgba.data.data(), z, 4), pl.original_texture);
}

// The OpenGL answer is found once per process.
TEST(OpenGlAvailability, AskedAgainMakesNoNewContext) {
    QVR_REQUIRE_GL();
    const bool first = filterUtils::is_opengl_available();
    // Read after the first answer, so it is at most 1 no matter who asked before. The later
    // questions must leave it where it is.
    const int made = filterUtils::opengl_checks_made();
    EXPECT_LE(made, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(filterUtils::is_opengl_available(), first);
    EXPECT_EQ(filterUtils::opengl_checks_made(), made);
}

}  // namespace

// Letterbox bars: the parts the zoom pass paints plain white instead of sampling come
// out exactly as the shader draws them, for soft and hard edges, crops and zooms below
// and above 1; without white rows there are none.
TEST_F(GpuTest, ZoomPaintsPlainWhiteExactlyWhereTheShaderDrawsWhite) {
    testing::internal::CaptureStdout();
    proc.reset();
    const int w = 60, h = 100;
    proc = std::make_unique<FilterProcessor>(w, h, false, false);
    testing::internal::GetCapturedStdout();
    // A smoothing factor of 1.0 takes nothing from earlier frames, so two runs of the same frame
    // can be compared byte by byte.
    proc->pipeline->add_filter(std::make_unique<GradientBackgroundFilter>(8, 0.2, 0.03, false, 1.0));
    proc->pipeline->add_filter(std::make_unique<ZoomFilter>());
    // Index 1 is the zoom pass, as it was added after the background, and the cast relies on that
    // order.
    auto* zoom = static_cast<ZoomFilter*>(proc->pipeline->filters[1].get());
    // A picture of 34 rows between white bars of 33 rows.
    FrameBuffer frame = make_frame(w, h, 3, [&](int x, int y) {
        if (y < 33 || y >= 67) return std::array<std::uint8_t, 3>{255, 255, 255};
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 2), 90};
    });
    struct Case {
        double zoom, blend, bottom, crop;
        size_t areas;  // painted plain white: above and below the picture, or none
    };
    // Saved before the loop, because the field is set to null and back for each case.
    const FrameRows* seen = zoom->frame_rows;  // the pipeline's count of the frame's white rows
    // Covers soft and hard edges, no zoom and an enlargement. The last case expects no area, and
    // the two results must still agree there.
    for (Case c : {Case{0.925, 0.025, 0.0125, 0.005, 2}, Case{0.8, 0.0, 0.0, 0.0, 2}, Case{1.0, 0.1, 0.05, 0.0, 2},
                   Case{1.2, 0.02, 0.3, 0.1, 2}, Case{0.5, 0.3, 0.3, 0.02, 0}}) {
        SCOPED_TRACE("zoom " + std::to_string(c.zoom) + " blend " + std::to_string(c.blend));
        FilterUniforms u{{"zoom", c.zoom}, {"edge_blend", c.blend}, {"edge_blend_bottom", c.bottom},
                         {"edge_crop", c.crop}};
        // The first run goes without the row count and serves as the reference. The second has it
        // back and may take the shortcut.
        zoom->frame_rows = nullptr;  // every pixel through the shader
        FrameBuffer want = proc->process_frame(frame, &u);
        zoom->frame_rows = seen;
        FrameBuffer got = proc->process_frame(frame, &u);
        // The picture fills rows 33 to 66 of 100, which leaves 33 white rows above and 33 below.
        EXPECT_EQ(seen->white_top, 33);
        EXPECT_EQ(seen->white_bottom, 33);
        const auto areas = zoom->plain_white_areas(u, w, h, *seen);
        EXPECT_EQ(areas.size(), c.areas);
        // A frame without counted white rows has nothing to paint, whatever the zoom and the edges
        // are.
        EXPECT_TRUE(zoom->plain_white_areas(u, w, h, FrameRows{}).empty());
        // Compares every byte, alpha included, so even a difference of one at the border of a
        // painted area fails.
        EXPECT_EQ(got.data, want.data);
        // The areas are checked against the shader's own result, not the painted one, so they must
        // lie wholly where the shader draws white. Each area ends before x + w and y + h.
        for (const auto& a : areas)
            for (int y = a.y; y < a.y + a.h; ++y)
                for (int x = a.x; x < a.x + a.w; ++x)
                    ASSERT_EQ(pixel(want, x, y), (std::array<std::uint8_t, 4>{255, 255, 255, 255})) << x << "," << y;
    }
}
