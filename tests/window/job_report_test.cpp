// The job report: its whole text against one golden file (a folder whose name carries
// a quote and a command substitution), the report's file name per mode, the quoting
// of the reproducible command per platform, and what happens when it cannot be formed.
#include "window/job_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host.h"
#include "presets/advanced_settings.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using namespace qvr::job_report;
namespace fs = std::filesystem;

// Fills job inputs by hand and compares the resulting report text, file names, quoted values and
// paths with literal strings, without opening a window. The system name is an argument of the text
// and quoting functions, so one machine can check the rules of several platforms. Publishing takes
// the system from the process-wide host record instead, and prints the text as well as writing it
// to the output folder.
json portrait_preset() {
    return {{"name", "QVR-27inch-Portrait"}, {"orientation", "portrait"}, {"video_resolution_x", 1440},
            {"video_resolution_y", 2560},    {"video_codec", "libx265"},  {"audio_samplerate", 48000}};
}

// Gives the golden-file and publish tests the same job. Its values are chosen to be awkward: a
// space in one file name, a "." segment in the other path, and both fps and flip switched on.
JobInputs folder_job(const std::string& folder, const std::string& out) {
    JobInputs in;
    in.mode = "Folder";
    in.input_folder_path = folder;
    in.files = {folder + "/b clip.mov", folder + "/./a.mp4"};
    in.preset = portrait_preset();
    in.output_folder_path = out;
    in.fps30 = true;
    in.flip_180 = true;
    in.settings = qvr::AdvancedSettings::get_defaults();
    // Differs from the preset's 48000, so the two sources of the rate can be told apart.
    in.settings["audio_samplerate"] = 44100;
    // Mixes commas, double quotes, a tab and single quotes, so a change in how setting values are
    // written shows up in the golden text.
    in.settings["video_filter"] = "eq=gamma=1.1,\"x\"\t'y'";
    in.settings["encoder_override"] = "it's";
    return in;
}

TEST(JobReport, GoldenTextOfAFolderJob) {
    const std::string folder = "/videos/It's $(x) `id`";
    const std::string golden = qvr::test::read_file(fs::path(QVR_SOURCE_DIR) / "tests/window/data/job_report_folder.txt");
    // Stops on an empty golden text before the comparison, where the failure would be harder to
    // read.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(report_text(folder_job(folder, folder + "/QVREncoder_Output/"), "Linux"), golden);
}

TEST(JobReport, FileNamePerMode) {
    struct Case {
        const char* mode;
        std::string folder, file;
        std::vector<std::string> list;
        const char* name;
    };
    // A trailing slash does not empty the folder name. Only the last extension is cut, so a.b.mov
    // gives a.b, and the leading dot of .mov does not start an extension. A mode whose own path is
    // empty falls back to QVREncoder even if the other path is set.
    for (const auto& c : std::vector<Case>{{"Folder", "/videos/Clips", "", {}, "Clips_LOG.txt"},
                                           {"Folder", "/videos/It's $(x)/", "", {}, "It's $(x)_LOG.txt"},
                                           {"Folder", "", "/v/a.mp4", {}, "QVREncoder_LOG.txt"},
                                           {"File Set", "", "", {"/v/a.mp4"}, "FileSet_LOG.txt"},
                                           {"Single File", "", "/v/a.b.mov", {}, "a.b_LOG.txt"},
                                           {"Single File", "", "/v/.mov", {}, ".mov_LOG.txt"},
                                           {"Single File", "/videos", "", {}, "QVREncoder_LOG.txt"}}) {
        JobInputs in;
        in.mode = c.mode;
        in.input_folder_path = c.folder;
        in.input_file_path = c.file;
        in.input_file_list = c.list;
        EXPECT_EQ(report_file_name(in), c.name) << c.mode << " " << c.folder << c.file;
    }
}

TEST(JobReport, CommandValuesAreQuotedForTheShellOfThePlatform) {
    struct Case {
        const char* value;
        const char* system;
        const char* quoted;
    };
    // Inside POSIX single quotes nothing is expanded, so only a single quote needs work: it closes
    // the string, adds an escaped quote and reopens it. On Windows an inner double quote gets a
    // backslash, and a trailing backslash is doubled so that it cannot escape the closing quote.
    for (const auto& c : std::vector<Case>{{"/v/My Clips", "Linux", "'/v/My Clips'"},
                                           {"/v/$(rm -rf x) `id`", "Darwin", "'/v/$(rm -rf x) `id`'"},
                                           {"it's", "Linux", "'it'\\''s'"},
                                           {"C:\\Videos\\My \"Best\"", "Windows", "\"C:\\Videos\\My \\\"Best\\\"\""},
                                           {"C:\\Out\\", "Windows", "\"C:\\Out\\\\\""},
                                           {"$(x)", "Windows", "\"$(x)\""}})
        EXPECT_EQ(shell_quote(c.value, c.system), c.quoted) << c.value;
}

TEST(JobReport, FileSetAndSingleFileSections) {
    JobInputs in;
    in.mode = "File Set";
    in.input_file_list = {"/v/x.mov", "/w/y.mp4"};
    in.files = in.input_file_list;
    // Codec and orientation are absent and the height and rate are zero, so the lines checked
    // below show the substitutes: libkvazaar, landscape, unknown and None.
    in.preset = {{"name", "M"}, {"video_resolution_x", 1440}, {"video_resolution_y", 0}, {"audio_samplerate", 0}};
    in.output_folder_path = "/out";
    in.disable_rotation = true;
    in.settings = qvr::AdvancedSettings::get_defaults();
    const std::string t = report_text(in, "Linux");
    // The command names only the first file of the set. The newlines at both ends pin the whole
    // line, so an extra option would fail the test.
    EXPECT_NE(t.find("\nQVREncoder --input '/v/x.mov' --output '/out' --model 'M' --disable-rotation\n"), std::string::npos) << t;
    for (const char* line : {"InputPath: /v/x.mov\n", "OutputResolution: unknown\n", "AudioSampleRate: None\n",
                             "VideoCodec: libkvazaar\n", "Orientation: landscape\n", "ForceFPS: native\n",
                             "TotalFiles: 2\n", "\nFiles:\n/v/x.mov\n/w/y.mp4\n\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << t;

    in.mode = "Single File";
    in.input_file_path = "/v/a.b.mov";
    in.files = {in.input_file_path};
    // A missing rate is not the same as a zero one: zero printed None above, while a missing key
    // gives 48000.
    in.preset.erase("audio_samplerate");
    const std::string s = report_text(in, "Linux");
    EXPECT_EQ(s.find("\nFiles:\n"), std::string::npos);
    EXPECT_NE(s.find("AudioSampleRate: 48000\n"), std::string::npos);
    EXPECT_NE(s.find("TotalFiles: 1\n"), std::string::npos);
    EXPECT_EQ(s.substr(s.size() - 2), "\n\n");

    in.mode = "File Set";
    in.input_file_list.clear();
    in.input_file_path.clear();
    // The files member still holds one entry, so the input line depends on the emptied list and
    // not on the files to process.
    EXPECT_NE(report_text(in, "Linux").find("InputPath: (multiple)\n"), std::string::npos);
}

TEST(JobReport, PublishWritesTheFileAndReplacesItAndSkipsWhatCannotBeFormed) {
    qvr::test::TempDir dir;
    const std::string folder = (dir / "Clips").string();
    fs::create_directories(folder);
    JobInputs in = folder_job(folder, folder);
    {
        // The scope ends this capture before the next one begins.
        qvr::test::StdoutCapture out;
        publish(in);
        EXPECT_EQ(out.text(), report_text(in, qvr::host().system));
    }
    const fs::path log = fs::path(folder) / "Clips_LOG.txt";
    EXPECT_EQ(qvr::test::read_file(log), report_text(in, qvr::host().system));
    // One file fewer makes the second report shorter, so leftovers of the first would show if the
    // log were not fully replaced.
    in.files.pop_back();
    {
        qvr::test::StdoutCapture out;
        publish(in);
    }
    EXPECT_EQ(qvr::test::read_file(log), report_text(in, qvr::host().system));  // replaced

    // A size that is not a number: nothing printed, nothing written.
    in.preset["video_resolution_x"] = "wide";
    // The old log has to go first, or its presence would hide whether this call wrote anything.
    fs::remove(log);
    {
        qvr::test::StdoutCapture out;
        publish(in);
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_FALSE(fs::exists(log));

    // An output folder that is gone: printed, no file, no error.
    in = folder_job(folder, (dir / "gone").string());
    qvr::test::StdoutCapture out;
    publish(in);
    EXPECT_NE(out.text().find("=== JOB SETTINGS ==="), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(JobReport, AbsolutePaths) {
    qvr::HostInfo h = qvr::host();
    h.cwd = "/work/here";
    // The host record is shared by the whole process, so it is saved here and put back at the end.
    // The checks between do not abort the test, which keeps the restore reachable.
    const qvr::HostInfo old = qvr::host();
    qvr::set_host(h);
    // The relative path is joined to the working directory, then "." and empty segments are
    // dropped, c is cancelled by "..", and the trailing slash goes.
    EXPECT_EQ(abs_path("a/./b//c/../d/"), "/work/here/a/b/d");
    EXPECT_EQ(abs_path("../x"), "/work/x");
    // A ".." at the root has nothing to remove and is ignored.
    EXPECT_EQ(abs_path("/a/../../b"), "/b");
    // Exactly two leading slashes are kept, as POSIX allows them a special meaning; three or more
    // collapse to one.
    EXPECT_EQ(abs_path("//net/share"), "//net/share");
    EXPECT_EQ(abs_path("///x"), "/x");
    // An empty path stays empty and does not become the working directory.
    EXPECT_EQ(abs_path(""), "");
    qvr::set_host(old);
}

}  // namespace
