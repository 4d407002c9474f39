#pragma once
// A test fixture whose FFmpeg directory in force links the system's ffmpeg and ffprobe,
// with a temporary work folder.

#include <gtest/gtest.h>

#include <memory>

#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"

namespace qvr::test {

class RealFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        ffdir_.link_real();
        scope_ = std::make_unique<FfmpegDirScope>(ffdir_.path());
    }
    FfmpegDir ffdir_;
    std::unique_ptr<FfmpegDirScope> scope_;
    TempDir work_;
};

}  // namespace qvr::test
