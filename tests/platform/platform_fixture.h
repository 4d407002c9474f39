/*
 * Gives platform tests a temporary tree and host descriptions that point into it. SetUp saves the
 * process-wide host and TearDown restores it, so a test may call set_host() as often as it likes;
 * a derived fixture that overrides either must call the base version. dev_host() just fills in a
 * description, while mac_host() also creates the bundle folder and its program file.
 */
#pragma once
// Host descriptions over temporary trees, restored after each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"

namespace qvr::test {

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override { saved_ = qvr::host(); }
    void TearDown() override { qvr::set_host(saved_); }

    // A development run started as <dir>/QVREncoder.
    HostInfo dev_host(const std::filesystem::path& exe_dir) const {
        HostInfo h;
        h.system = "Linux";
        h.argv0 = (exe_dir / "QVREncoder").string();
        // Both paths agree here; a test that needs them to differ overwrites one afterwards.
        h.executable_path = h.argv0;
        h.home = (tmp_.path() / "home").string();
        h.cwd = (tmp_.path() / "cwd").string();
        return h;
    }

    // The packaged macOS build: <tmp>/Apps/QVREncoder.app/Contents/MacOS/QVREncoder.
    HostInfo mac_host() {
        const auto macos = mac_macos_dir();
        std::filesystem::create_directories(macos);
        write_file(macos / "QVREncoder", "binary");
        HostInfo h;
        h.system = "Darwin";
        h.compiled_marker = true;
        h.argv0 = (macos / "QVREncoder").string();
        h.executable_path = h.argv0;
        h.containing_dir = (tmp_.path() / "Apps").string();
        h.home = (tmp_.path() / "home").string();
        h.cwd = (tmp_.path() / "cwd").string();
        return h;
    }
    std::filesystem::path mac_macos_dir() const { return tmp_.path() / "Apps" / "QVREncoder.app" / "Contents" / "MacOS"; }
    // Must match the folder that app_support_dir() builds below home.
    std::filesystem::path app_support() const {
        return tmp_.path() / "home" / "Library" / "Application Support" / "Corvane" / "QVREncoder";
    }

    // Lines of a captured text.
    static std::vector<std::string> lines(const std::string& text) { return lines_of(text); }
    // Compares whole lines, so indentation counts and a mere part of a line does not match.
    static bool has_line(const std::string& text, const std::string& line) {
        for (const auto& l : lines(text))
            if (l == line) return true;
        return false;
    }

    TempDir tmp_{"qvr-platform"};
    HostInfo saved_;
};

}  // namespace qvr::test
