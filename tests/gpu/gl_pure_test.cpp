// Pure parts of the GPU filters: version parsing, numbered listings and the corner-colour
// choice of the gradient pass.
#include "gpu/filters/gradient_bg.h"
#include "gpu/gl_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace qvr;

TEST(GlVersionParse, Table) {
    struct Case {
        const char* text;
        bool supported;
        int major, minor;
    };
    // Support starts at 4.3. The minor part is a whole number, so 4.10 passes as ten while 4.1
    // fails, and 5.0 passes on its major number although its minor is below 3. Leading blanks and
    // trailing driver text are ignored.
    const Case cases[] = {
        {"4.6.0 NVIDIA 535.54", true, 4, 6},
        {"4.3 Mesa driver", true, 4, 3},
        {"4.1 Metal - 83", false, 4, 1},
        {"3.3", false, 3, 3},
        {"4.10", true, 4, 10},
        {"5.0", true, 5, 0},
        {"  4.5 (Core Profile) Mesa 22.3.6", true, 4, 5},
    };
    for (const auto& c : cases) {
        auto [s, ma, mi] = GLUtils::parse_gl_version(c.text);
        EXPECT_EQ(s, c.supported) << c.text;
        EXPECT_EQ(ma, c.major) << c.text;
        EXPECT_EQ(mi, c.minor) << c.text;
    }
    // The version must come first: the 3.2 after "OpenGL ES" is not searched for. A major number
    // without a minor is refused too.
    for (const char* bad : {"OpenGL ES 3.2 Mesa", "4", "", "x.y"}) {
        EXPECT_THROW(GLUtils::parse_gl_version(bad), std::runtime_error) << bad;
    }
}

TEST(NumberedListing, LeadingBreakWidthsAndNoTrailingLine) {
    std::string src = "\n#version 330 core\n";
    // Counting starts at 3 because the empty line and the #version line are 1 and 2, so each text
    // carries its own listing number.
    for (int i = 3; i <= 12; ++i) src += "line" + std::to_string(i) + "\n";
    std::string out = GLUtils::numbered_listing(src);
    // Numbers are padded to four places: 7 characters for the empty first line and 24 for the
    // second make 31.
    EXPECT_EQ(out.substr(0, 31), "   1: \n   2: #version 330 core\n");
    EXPECT_NE(out.find("\n  12: line12"), std::string::npos);
    EXPECT_EQ(out.back(), '2');  // no line break after the last line, no empty line 13
    EXPECT_EQ(GLUtils::numbered_listing("a\nb"), "   1: a\n   2: b");

    std::string big;
    // Four places are a minimum, not a limit: 9999 fills them and 10000 widens the column without
    // being cut.
    for (int i = 0; i < 12345; ++i) big += "x\n";
    std::string listed = GLUtils::numbered_listing(big);
    EXPECT_NE(listed.find("\n9999: x\n10000: x"), std::string::npos);
    EXPECT_EQ(listed.substr(listed.size() - 8), "12345: x");
}

namespace {

// Builds one corner's samples; other corners get pure black (no valid samples).
std::vector<float> corner_samples(int spc, const std::vector<std::array<float, 3>>& colors) {
    // Four corners follow one another, each with spc samples of four floats. For spc 10 that is
    // 160 floats, of which corner 0 takes the first 40.
    std::vector<float> s(static_cast<size_t>(4) * spc * 4, 0.0f);
    for (int i = 0; i < spc && i < static_cast<int>(colors.size()); ++i) {
        const auto& c = colors[i];
        s[i * 4 + 0] = c[0];
        s[i * 4 + 1] = c[1];
        s[i * 4 + 2] = c[2];
        // The fourth float is the sample's luma, not alpha; grey 0.5 gives 0.5 because the weights
        // add up to 1.
        s[i * 4 + 3] = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
    }
    return s;
}

}  // namespace

TEST(CornerColorSelection, Cases) {
    const int spc = 10;
    struct Case {
        const char* name;
        std::vector<std::array<float, 3>> colors;
        std::array<float, 3> expected;
    };
    std::vector<Case> cases = {
        {"all black gives white", std::vector<std::array<float, 3>>(spc, {0, 0, 0}), {1, 1, 1}},
        {"uniform corner", std::vector<std::array<float, 3>>(spc, {0.3f, 0.6f, 0.1f}), {0.3f, 0.6f, 0.1f}},
        {"90% grey 10% white keeps grey",
         [] {
             // The white sample is the nearest to white, so grey can win only if the lone outlier
             // is dropped before distances are compared.
             std::vector<std::array<float, 3>> v(9, {0.5f, 0.5f, 0.5f});
             v.push_back({1, 1, 1});
             return v;
         }(),
         {0.5f, 0.5f, 0.5f}},
        {"half dark half white has no inliers, white wins",
         [] {
             std::vector<std::array<float, 3>> v(5, {0.2f, 0.2f, 0.2f});
             for (int i = 0; i < 5; ++i) v.push_back({1, 1, 1});
             return v;
         }(),
         {1, 1, 1}},
        {"equal distance to white: lower index wins",
         [] {
             // Samples 2 and 5 both have a squared distance to white of 0.16 + 0.25 + 0.25 = 0.66,
             // against 0.75 for the rest, so index 2 must be chosen.
             std::vector<std::array<float, 3>> v(spc, {0.5f, 0.5f, 0.5f});
             v[2] = {0.6f, 0.5f, 0.5f};
             v[5] = {0.5f, 0.6f, 0.5f};
             return v;
         }(),
         {0.6f, 0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        auto samples = corner_samples(spc, c.colors);
        CornerColors out = select_corner_colors(samples.data(), spc);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.expected[k], 1e-6) << c.name;
        // The result is four RGBA colours in corner order, so index 3 is the alpha of corner 0 and
        // 4 to 15 belong to the other corners.
        EXPECT_EQ(out[3], 1.0f) << c.name;
        // The three untouched corners have only black samples.
        for (int i = 4; i < 16; ++i) EXPECT_EQ(out[i], 1.0f) << c.name;
    }
}
