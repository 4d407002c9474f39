#pragma once
// Helpers of the command-line tests that read the pictures of the outputs: two models,
// the two paths, a run of the built program on one input folder, where a picture lands
// in an output, and colours as text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "presets/advanced_settings.h"
#include "support/player_view.h"

namespace qvr::clitest {

struct Model {
    std::string name;
    int width, height;
};
inline const Model kPortrait{"QVR-27inch-Portrait", 1080, 1920};
inline const Model kLandscape{"QVR-27inch-Landscape", 1920, 1080};

enum class Path { Standard, Filters };

inline std::ostream& operator<<(std::ostream& o, Path p) {
    return o << (p == Path::Standard ? "Standard" : "Filters");
}

inline std::string path_name(Path p) { return p == Path::Standard ? "standard path" : "filter path"; }

inline bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// Runs the program on one input folder, on the given path; the run must succeed.
inline void encode(const fs::path& in, const fs::path& out, const Model& model, Path path) {
    FfmpegWorkDir work;
    std::vector<std::string> args = {"--input", in.string(), "--output", out.string(), "--model", model.name,
                                     "--disable-cli-progress"};
    if (path == Path::Filters) args.push_back("--enable-filters");
    const ProgramRun r = run_program(args, work.str());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(has_line(r.out, "Failed: 0")) << r.out;
}

inline fs::path output_of(const fs::path& out, const std::string& stem) {
    return out / (stem + "_QVR_encoded.mp4");
}

inline std::string field(const nlohmann::ordered_json& stream, const char* key) {
    return stream.value(key, std::string("(absent)"));
}

// ---- where the picture lands ----------------------------------------------------------

// Where a picture of pw x ph lands when fitted inside ow x oh, centred.
inline qvr::test::PixelBox fitted(int pw, int ph, int ow, int oh) {
    if (static_cast<long>(pw) * oh > static_cast<long>(ph) * ow) {
        const double h = static_cast<double>(ph) * ow / pw;
        return {0, (oh - h) / 2, static_cast<double>(ow), h};
    }
    const double w = static_cast<double>(pw) * oh / ph;
    return {(ow - w) / 2, 0, w, static_cast<double>(oh)};
}

// The filter path's zoom with the command line's settings draws the letterboxed frame
// smaller about its centre: a point of the frame lands this much nearer to the centre.
inline double filter_zoom_factor() {
    const nlohmann::ordered_json& zoom = qvr::AdvancedSettings::DEFAULTS().at("filters").at("zoom");
    return zoom.at("zoom_level").get<double>() / (1.0 - 2.0 * zoom.at("edge_crop").get<double>());
}

inline qvr::test::PixelBox drawn(const qvr::test::PixelBox& b, const Model& m, Path path) {
    if (path == Path::Standard) return b;
    const double k = filter_zoom_factor(), cx = m.width / 2.0, cy = m.height / 2.0;
    return {cx + (b.x - cx) * k, cy + (b.y - cy) * k, b.w * k, b.h * k};
}

// ---- colours ------------------------------------------------------------------------------

inline std::string rgb_text(const std::array<double, 3>& c) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%.0f,%.0f,%.0f)", c[0], c[1], c[2]);
    return buf;
}

inline double largest_difference(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    double d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
    return d;
}

}  // namespace qvr::clitest
