/*
 * Runs _determine_rotation over a table of sizes and switches and compares both parts of its
 * answer, the quarter turn and the half turn, with the expected ones. The rows are independent of
 * each other and nothing is encoded. No row expects both turns at once: a quarter turn takes in
 * the flip by changing from 2 to 1, and elsewhere the flip comes back as rotate180.
 */
#include "engine/ffmpeg_engine.h"

#include <gtest/gtest.h>

#include <optional>

using qvr::ffmpegUtils::_determine_rotation;

namespace {

// Rows fill the fields by position: six arguments in the order of the call, then the expected
// answer.
struct RotationCase {
    int in_w, in_h, out_w, out_h;
    bool disable_rotation, flip_180;
    std::optional<int> transpose;
    bool rotate180;
};

TEST(DetermineRotation, Table) {
    // 719x720 is one pixel short of square and still counts as portrait, so the comparison has no
    // tolerance.
    const RotationCase cases[] = {
        // disable_rotation wins over everything, flip included
        {1080, 1920, 1920, 1080, true, false, std::nullopt, false},
        {1080, 1920, 1920, 1080, true, true, std::nullopt, false},
        {1920, 1080, 1080, 1920, true, true, std::nullopt, false},
        // portrait input, landscape model: quarter turn
        {1080, 1920, 1920, 1080, false, false, 2, false},
        {1080, 1920, 1920, 1080, false, true, 1, false},
        {719, 720, 1281, 1280, false, false, 2, false},
        // landscape input for a portrait model is letterboxed, never turned
        {1920, 1080, 1080, 1920, false, false, std::nullopt, false},
        {1920, 1080, 1080, 1920, false, true, std::nullopt, true},
        // portrait for portrait, landscape for landscape
        {1080, 1920, 1080, 1920, false, false, std::nullopt, false},
        {1080, 1920, 1080, 1920, false, true, std::nullopt, true},
        {1920, 1080, 1920, 1080, false, true, std::nullopt, true},
        // squares are neither portrait nor landscape
        {1000, 1000, 1920, 1080, false, false, std::nullopt, false},
        {1000, 1000, 1920, 1080, false, true, std::nullopt, true},
        {1080, 1920, 1000, 1000, false, false, std::nullopt, false},
        {1080, 1920, 1000, 1000, false, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto [t, r] = _determine_rotation(c.in_w, c.in_h, c.out_w, c.out_h, c.disable_rotation, c.flip_180);
        // Names the row in any failure below, since all rows share the same two checks.
        SCOPED_TRACE(::testing::Message() << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h
                                          << " disable=" << c.disable_rotation << " flip=" << c.flip_180);
        EXPECT_EQ(t, c.transpose);
        EXPECT_EQ(r, c.rotate180);
    }
}

}  // namespace
