// Removal of an installed FFmpeg from a directory.
#include "provisioning/removal.h"

#include "prov2_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace qvr;
using qvr::prov2test::CoutCapture;
using qvr::prov2test::HostScope;
using qvr::test::TempDir;
using qvr::test::write_file;

namespace {

// Leaves every field but the system name at its default. A test hands the result to a HostScope
// that lives for the rest of its block, which lets one machine run the Linux, Windows and Darwin
// cases.
HostInfo host_for(const std::string& system) {
    HostInfo h;
    h.system = system;
    return h;
}

// Keeps the lines that start with the prefix, since rfind with position 0 can match only at the
// start. An error line that merely mentions a removal is left out.
std::vector<std::string> removed_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> v;
    for (const auto& l : lines)
        if (l.rfind("Removed: ", 0) == 0) v.push_back(l);
    // Directory iteration has no specified order, so the result is sorted before comparing.
    // Expected lists must be written in byte order, where capitals come first: "/ThirdParty" sorts
    // before "/ffmpeg".
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(RemoveFfmpegBinaries, LinuxKeepsBackupOtherLibrariesAndVersionedNames) {
    HostScope hs(host_for("Linux"));
    TempDir t;
    const std::string d = t.str();
    write_file(t / "ffmpeg", "x");
    write_file(t / "ffprobe", "x");
    write_file(t / "libavcodec.so", "x");
    write_file(t / "libswresample.so", "x");
    write_file(t / "libfoo.so", "keep: not FFmpeg's");
    write_file(t / "libavcodec.so.61", "keep: version after the suffix");
    write_file(t / "libavutilx.so", "keep: another family");
    // A directory that carries the library suffix; it has to be still there afterwards.
    fs::create_directories(t / "plugins.so");
    write_file(t / "sub" / "libavcodec.so", "keep: not at the top");
    write_file(t / "ThirdParty" / "VERSION.txt", "mode=gpl\n");
    write_file(t / "ThirdParty" / "LICENSE.txt", "l");
    write_file(t / "ThirdParty" / "SOURCES.txt", "s");
    write_file(t / "ThirdParty" / "lgpl-build" / "ffmpeg", "saved");

    CoutCapture cap;
    // The second argument is left at its default, which has to act like exclude_backup = true: the
    // saved build survives and the files beside it go one by one.
    EXPECT_TRUE(ffmpegdl::remove_ffmpeg_binaries(d));
    const auto lines = cap.lines();

    const std::vector<std::string> expected_removed = {
        "Removed: " + d + "/ThirdParty/LICENSE.txt", "Removed: " + d + "/ThirdParty/SOURCES.txt",
        "Removed: " + d + "/ThirdParty/VERSION.txt", "Removed: " + d + "/ffmpeg",
        "Removed: " + d + "/ffprobe",                "Removed: " + d + "/libavcodec.so",
        "Removed: " + d + "/libswresample.so"};
    EXPECT_EQ(removed_lines(lines), expected_removed) << cap.text();
    // Executables first, in the table's order; a missing ffplay says nothing.
    ASSERT_GE(lines.size(), 2u);
    // Order is checked on the unsorted output, because removed_lines has already lost it.
    EXPECT_EQ(lines[0], "Removed: " + d + "/ffmpeg");
    EXPECT_EQ(lines[1], "Removed: " + d + "/ffprobe");

    EXPECT_TRUE(fs::exists(t / "libfoo.so"));
    EXPECT_TRUE(fs::exists(t / "libavcodec.so.61"));
    EXPECT_TRUE(fs::exists(t / "libavutilx.so"));
    EXPECT_TRUE(fs::is_directory(t / "plugins.so"));
    EXPECT_TRUE(fs::exists(t / "sub" / "libavcodec.so"));
    EXPECT_EQ(qvr::test::read_file(t / "ThirdParty" / "lgpl-build" / "ffmpeg"), "saved");
    EXPECT_FALSE(fs::exists(t / "ThirdParty" / "VERSION.txt"));
}

TEST(RemoveFfmpegBinaries, LicenseFolderGoesWholeWhenBackupNotKeptOrAbsent) {
    HostScope hs(host_for("Linux"));
    struct Case {
        bool exclude_backup;
        bool with_backup;
    };
    // The fourth combination, a backup that is present and kept, is the one the Linux test above
    // covers; there the folder itself has to stay.
    for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
        TempDir t;
        write_file(t / "ThirdParty" / "VERSION.txt", "mode=gpl\n");
        if (c.with_backup) write_file(t / "ThirdParty" / "lgpl-build" / "ffmpeg", "saved");
        CoutCapture cap;
        EXPECT_TRUE(ffmpegdl::remove_ffmpeg_binaries(t.str(), c.exclude_backup));
        // One line names the folder, and none names VERSION.txt or the saved build, so the folder
        // is removed as a unit.
        EXPECT_EQ(removed_lines(cap.lines()), std::vector<std::string>{"Removed: " + t.str() + "/ThirdParty"})
            << cap.text();
        EXPECT_FALSE(fs::exists(t / "ThirdParty"));
    }
}

TEST(RemoveFfmpegBinaries, MissingDirectoryReportsListingErrorAndSucceeds) {
    HostScope hs(host_for("Linux"));
    TempDir t;
    const std::string d = (t / "nothing-here").string();
    CoutCapture cap;
    // A directory that cannot be listed is reported in the output but does not turn the result
    // into false, so callers cannot detect it from the return value.
    EXPECT_TRUE(ffmpegdl::remove_ffmpeg_binaries(d));
    const auto lines = cap.lines();
    EXPECT_TRUE(removed_lines(lines).empty());
    EXPECT_TRUE(qvr::prov2test::has_line(lines, "Error listing directory: [Errno 2] No such file or directory: '" + d + "'"))
        << cap.text();
}

TEST(RemoveFfmpegBinaries, ExecutableThatIsAFolderIsReportedAndTheRestGoesOn) {
    HostScope hs(host_for("Linux"));
    TempDir t;
    const std::string d = t.str();
    fs::create_directories(t / "ffmpeg");
    write_file(t / "ffprobe", "x");
    write_file(t / "ffplay", "x");
    CoutCapture cap;
    EXPECT_TRUE(ffmpegdl::remove_ffmpeg_binaries(d));
    const auto lines = cap.lines();
    // Stops the test before lines[0] to lines[2] are read if the output is shorter than that.
    ASSERT_EQ(lines.size() >= 3, true) << cap.text();
    // The failed entry yields an error line in its own place, ahead of the two later executables.
    // The call still returns true, so a partial removal shows only in the output.
    EXPECT_EQ(lines[0], "Error removing " + d + "/ffmpeg: [Errno 21] Is a directory: '" + d + "/ffmpeg'");
    EXPECT_EQ(lines[1], "Removed: " + d + "/ffprobe");
    EXPECT_EQ(lines[2], "Removed: " + d + "/ffplay");
    EXPECT_TRUE(fs::is_directory(t / "ffmpeg"));
}

TEST(RemoveFfmpegBinaries, WindowsAndMacNamesAndSuffixes) {
    {
        HostScope hs(host_for("Windows"));
        TempDir t;
        const std::string d = t.str();
        // The names differing only in case are separate files only on a case-sensitive filesystem.
        // Elsewhere the writes would land on one file and the expectations below could not hold.
        for (const char* n : {"ffmpeg.exe", "ffprobe.exe", "ffplay.exe", "ffmpeg", "avcodec-61.dll",
                              "swscale-8.dll", "AVCODEC-61.DLL", "avcodec-61.DLL", "vcruntime140.dll"})
            write_file(t / n, "x");
        CoutCapture cap;
        EXPECT_TRUE(ffmpegdl::remove_ffmpeg_binaries(d));
        // Matching respects case in the suffix too: "avcodec-61.DLL" has a lower-case family name
        // and is still kept, as is "ffmpeg" without ".exe".
        EXPECT_EQ(removed_lines(cap.lines()),
                  (std::vector<std::string>{"Removed: " + d + "/avcodec-61.dll", "Removed: " + d + "/ffmpeg.exe",
                                            "Removed: " + d + "/ffplay.exe", "Removed: " + d + "/ffprobe.exe",
                                            "Removed: " + d + "/swscale-8.dll"}))
            << cap.text();
        for (const char* n : {"ffmpeg", "AVCODEC-61.DLL", "avcodec-61.DLL", "vcruntime140.dll"})
            EXPECT_TRUE(fs::exists(t / n)) << n;
    }
    {
        HostScope hs(host_for("Darwin"));
        TempDir t;
        const std::string d = t.str();
        // On this host the version stands before the suffix, so "libavformat.61.dylib" counts as a
        // library, while "libavformat.so" has the wrong suffix and "libx265.dylib" belongs to no
        // accepted family.
        for (const char* n : {"ffmpeg", "libavformat.61.dylib", "libpostproc.dylib", "libx265.dylib",
                              "libavformat.so"})
            write_file(t / n, "x");
        CoutCapture cap;
        EXPECT_TRUE(ffmpegdl::remove_ffmpeg_binaries(d));
        EXPECT_EQ(removed_lines(cap.lines()),
                  (std::vector<std::string>{"Removed: " + d + "/ffmpeg", "Removed: " + d + "/libavformat.61.dylib",
                                            "Removed: " + d + "/libpostproc.dylib"}))
            << cap.text();
        EXPECT_TRUE(fs::exists(t / "libx265.dylib"));
        EXPECT_TRUE(fs::exists(t / "libavformat.so"));
    }
}

TEST(RemoveFfmpegBinaries, LibraryFamilyNames) {
    struct Case {
        const char* name;
        const char* suffix;
        bool expected;
    };
    // A name must end in the given suffix, so "libavcodec.so.61" fails for ".so". What precedes it
    // must be a family name, with or without "lib", optionally followed by a version:
    // "avutil-59.dll" passes, "libavcodecs.so" does not. A bare ".so" leaves no family name and is
    // refused.
    const Case cases[] = {
        {"libavcodec.so", ".so", true},          {"libavdevice.so", ".so", true},
        {"libavfilter.so", ".so", true},         {"libswscale.so", ".so", true},
        {"libpostproc.so", ".so", true},         {"libavcodec.so.61", ".so", false},
        {"libavcodecs.so", ".so", false},        {"libfoo.so", ".so", false},
        {"avutil-59.dll", ".dll", true},         {"swresample-5.dll", ".dll", true},
        {"libavutil.59.dylib", ".dylib", true},  {"libavutil.dylib", ".so", false},
        {"x264.dll", ".dll", false},             {".so", ".so", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ffmpegdl::is_ffmpeg_library_name(c.name, c.suffix), c.expected) << c.name;
    }
}
