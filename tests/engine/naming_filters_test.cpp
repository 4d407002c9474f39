/*
 * Checks how output files are named and what status text is printed about filters. The naming
 * checks compare returned strings, while the filter checks capture standard output through a
 * helper and compare it whole, newlines included. The expected text of the last test depends on
 * whether OpenGL is reported as available, so it can run with or without a display.
 */
#include "engine/ffmpeg_engine.h"
#include "gpu/filter_utils.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qvr::ffmpegUtils;
using namespace qvr::paths;
using json = nlohmann::ordered_json;

namespace {

// Only the last extension is dropped, and a leading dot does not start one: "..x.mp4" gives "..x".
// The arguments after the first leave no trace in the output name.
TEST(OutputNaming, StemAndPathRules) {
    EXPECT_EQ(_format_output_filename("holiday.2024", "QVR-27inch-Portrait", 1080, 1920, "libx265"),
              "holiday.2024_QVR_encoded.mp4");
    EXPECT_EQ(_format_output_filename("clip", "", 0, 0, ""), "clip_QVR_encoded.mp4");
    EXPECT_EQ(path_stem("clip.final.mov"), "clip.final");
    EXPECT_EQ(path_stem(".hidden"), ".hidden");
    EXPECT_EQ(path_stem("..x.mp4"), "..x");
    EXPECT_EQ(path_stem("clip"), "clip");
    EXPECT_EQ(path_basename("/videos/clip.final.mov"), "clip.final.mov");
    EXPECT_EQ(path_join("/out", "a.mp4"), "/out/a.mp4");
    EXPECT_EQ(path_join("", "a.mp4"), "a.mp4");
    EXPECT_EQ(path_join("/out/", "a.mp4"), "/out/a.mp4");
}

// Capture must start before the call that prints. googletest allows one stdout capture at a time,
// so a caller must not hold its own.
std::string status_lines(const json& cfg, const std::string& ctx) {
    testing::internal::CaptureStdout();
    _log_filter_status(cfg, ctx);
    return testing::internal::GetCapturedStdout();
}

// Null and an empty object both count as no configuration. Once keys exist, a missing top-level
// "enabled" means off, even if zoom is enabled itself.
TEST(FilterStatus, DisabledOrMissingSettings) {
    EXPECT_EQ(status_lines(json(nullptr), "clip.mov"),
              "[filters][clip.mov] Filter processing: No filter configuration provided\n");
    EXPECT_EQ(status_lines(json::object(), ""), "[filters] Filter processing: No filter configuration provided\n");
    EXPECT_EQ(status_lines({{"enabled", false}}, "a.mp4"),
              "[filters][a.mp4] Filter processing: Filters disabled in configuration\n");
    EXPECT_EQ(status_lines({{"zoom", {{"enabled", true}}}}, "a.mp4"),
              "[filters][a.mp4] Filter processing: Filters disabled in configuration\n");
}

TEST(FilterStatus, EnabledFollowsTheOpenGLProbe) {
    // Without a display the probe says no and the unavailable line is the whole status;
    // under a display the enabled passes are listed.
    const bool gl = qvr::filterUtils::is_opengl_available();
    EXPECT_EQ(gl, std::getenv("DISPLAY") != nullptr && *std::getenv("DISPLAY") != '\0');
    json cfg = {{"enabled", true},
                {"gradient_bg", {{"enabled", true}}},
                {"zoom", {{"enabled", true}, {"zoom_level", 0.9}}}};
    EXPECT_EQ(status_lines(cfg, "clip.mov"),
              gl ? "[filters][clip.mov] Filter processing enabled\n"
                   "[filters][clip.mov] - Gradient background: enabled\n"
                   "[filters][clip.mov] - Zoom filter: enabled (level: 0.9)\n"
                 : "[filters][clip.mov] Filter processing: OpenGL not available on this system\n");
    // A disabled pass gets no line, and zoom without "zoom_level" is reported at 0.925.
    json only_zoom = {{"enabled", true}, {"gradient_bg", {{"enabled", false}}}, {"zoom", {{"enabled", true}}}};
    EXPECT_EQ(status_lines(only_zoom, ""),
              gl ? "[filters] Filter processing enabled\n[filters] - Zoom filter: enabled (level: 0.925)\n"
                 : "[filters] Filter processing: OpenGL not available on this system\n");
}

}  // namespace
