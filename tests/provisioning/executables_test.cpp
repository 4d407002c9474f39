// Presence report and execute permissions.

#include <gtest/gtest.h>

#include <filesystem>

#include "prov_test_util.h"
#include "provisioning/executables.h"

namespace fs = std::filesystem;

namespace qvr {
namespace {

using namespace ffmpegdl;
using test::CoutCapture;
using test::HostScope;
using test::TempDir;

// Checks how the FFmpeg executables are found and made runnable, on real files in a temporary
// folder. HostScope sets the platform name, and where needed the FFmpeg directory, so the
// behaviour for each system can be tested on one machine. make_executable handles a single file,
// and fix_ffmpeg_executables_permissions reports through the same messages for ffmpeg and ffprobe.
// The printed lines are checked along with return values and mode bits.
TEST(ExecutablesTest, MakeExecutableAddsOnlyExecuteBits) {
    TempDir d;
    struct Case {
        int before, after;
        // Selects which of the two messages is expected.
        bool changed;
    };
    // The result is the old mode with 0111 added: 0644 becomes 0755. The 0700 case becomes 0711,
    // so the bits are added for everyone and not only where reading is allowed. In 04644 the
    // set-user-ID bit has to survive.
    for (Case c : {Case{0644, 0755, true}, Case{0755, 0755, false}, Case{0700, 0711, true},
                   Case{0754, 0755, true}, Case{04644, 04755, true}}) {
        const fs::path p = d / "f";
        test::write_file(p, "x");
        ::chmod(p.c_str(), c.before);
        CoutCapture out;
        EXPECT_TRUE(make_executable(p.string()));
        // A failure prints the starting mode in octal, as it is written in the table.
        EXPECT_EQ(test::mode_bits(p), c.after) << std::oct << c.before;
        EXPECT_EQ(out.lines(), (std::vector<std::string>{c.changed ? "Success: Made '" + p.string() + "' executable."
                                                                   : "Info: '" + p.string() + "' is already executable."}));
    }
    CoutCapture out;
    const std::string missing = (d / "missing").string();
    EXPECT_FALSE(make_executable(missing));
    EXPECT_EQ(out.lines(), (std::vector<std::string>{"Error: Could not make '" + missing +
                                                     "' executable. [Errno 2] No such file or directory: '" +
                                                     missing + "'"}));
}

// Walks one folder through several states, so the order of the blocks matters: at first only
// ffmpeg exists, and ffprobe is added before the second block.
TEST(ExecutablesTest, PresenceReport) {
    TempDir d;
    test::write_file(d / "ffmpeg", "x");
    {
        HostScope h("Darwin");
        CoutCapture out;
        EXPECT_FALSE(check_for_ffmpeg_executables_local(d.str()));
        EXPECT_EQ(out.lines(), (std::vector<std::string>{
                                   "Checking for FFmpeg executables in " + d.str(),
                                   "  [FOUND] " + (d / "ffmpeg").string(),
                                   "  [MISSING] " + (d / "ffprobe").string(),
                                   "",
                                   "---",
                                   "Error: One or more required FFmpeg executables were not found.",
                                   "Please ensure the script is in the same directory as the FFmpeg files,",
                                   "or that the directory containing them is in your system's PATH."}));
    }
    fs::create_directories(d / "ffprobe");  // any entry counts
    {
        HostScope h("Linux", d.str());
        CoutCapture out;
        // Without an argument the directory comes from the host scope.
        EXPECT_TRUE(check_for_ffmpeg_executables());
        EXPECT_EQ(out.lines().back(), "Success: All required FFmpeg executables were found.");
    }
    {
        HostScope h("Windows");
        CoutCapture out;
        // The same folder fails here because the Windows names end in .exe.
        EXPECT_FALSE(check_for_ffmpeg_executables_local(d.str()));
        EXPECT_TRUE(out.has_line("  [MISSING] " + (d / "ffmpeg.exe").string()));
        EXPECT_TRUE(out.has_line("  [MISSING] " + (d / "ffprobe.exe").string()));
    }
    {
        HostScope h("Linux");
        CoutCapture out;
        // Whether the tools are installed depends on the machine, so the result is compared with
        // two separate lookups instead of a fixed value.
        EXPECT_EQ(check_for_ffmpeg_executables_local(std::nullopt), is_tool_installed("ffmpeg") && is_tool_installed("ffprobe"));
        EXPECT_EQ(out.lines().front(), "Checking for FFmpeg executables in the PATH");
        EXPECT_EQ(out.lines().size(), 4u);
    }
    EXPECT_TRUE(is_tool_installed("sh"));
    EXPECT_FALSE(is_tool_installed("qvr-no-such-tool-anywhere"));
}

TEST(ExecutablesTest, PermissionFix) {
    TempDir d;
    test::write_file(d / "ffmpeg", "x");
    ::chmod((d / "ffmpeg").c_str(), 0644);
    {
        HostScope h("Windows");
        CoutCapture out;
        fix_ffmpeg_executables_permissions(d.str());
        EXPECT_EQ(out.text(), "");
        // On Windows the call neither changes the mode nor prints anything.
        EXPECT_EQ(test::mode_bits(d / "ffmpeg"), 0644);
    }
    {
        // No directory given: the FFmpeg directory (here the working directory).
        HostScope h("Linux", d.str());
        CoutCapture out;
        fix_ffmpeg_executables_permissions();
        EXPECT_EQ(test::mode_bits(d / "ffmpeg"), 0755);
        // One line per executable: the missing ffprobe is reported but does not undo or hide the
        // change to ffmpeg.
        ASSERT_EQ(out.lines().size(), 2u);
        EXPECT_EQ(out.lines()[0], "Success: Made '" + (d / "ffmpeg").string() + "' executable.");
        // Only the beginning is compared, leaving the system's error text open.
        EXPECT_EQ(out.lines()[1].rfind("Error: Could not make '" + (d / "ffprobe").string() + "' executable. ", 0), 0u);
    }
}

}  // namespace
}  // namespace qvr
