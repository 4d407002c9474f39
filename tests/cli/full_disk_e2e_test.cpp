// The built QVREncoder writing its outputs: to a small file system that fills up (ffmpeg
// 5.1 exits 0 after it fails to write the index at the end, which must never pass for a
// success), under names that fill the folder's name limit, and flushing the file before
// it takes its name and the folder after.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "cli/cli_test_support.h"
#include "engine/partial_output.h"
#include "support/clips.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using namespace qvr::clitest;
namespace fs = std::filesystem;
using qvr::test::names_in;
using qvr::test::TempDir;

const std::string kModel = "QVR-16inch-Portrait-Flipped";

bool has_line_with(const std::string& text, const std::string& prefix, const std::string& part) {
    for (const auto& l : lines_of(text))
        if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) return true;
    return false;
}

TEST(CliFullDisk, AFullDiskFailsTheFileAndKeepsTheEarlierOutputByteForByte) {
    FfmpegWorkDir work;
    TempDir in("qvr-full-in");
    qvr::test::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 1.0;
    const fs::path clip = qvr::test::make_clip(spec, in / "A.mp4");
    TempDir good("qvr-full-good");
    const ProgramRun first =
        run_program({"--input", clip.string(), "--model", kModel, "--output", good.str()}, work.str());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::string earlier = qvr::test::read_file(good / "A_QVR_encoded.mp4");
    ASSERT_FALSE(earlier.empty());

    bool trailer_failed = false;  // the case where ffmpeg exits 0
    for (const double share : {0.1, 0.5, 0.7}) {
        SCOPED_TRACE("free space " + std::to_string(share) + " of one output");
        qvr::test::SmallDisk disk(earlier.size() * 2 + 1024 * 1024);
        if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
        qvr::test::write_file(disk / "A_QVR_encoded.mp4", earlier);
        disk.leave_free(static_cast<std::uint64_t>(share * static_cast<double>(earlier.size())));

        const ProgramRun r =
            run_program({"--input", clip.string(), "--model", kModel, "--output", disk.path().string()}, work.str());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has_line(r.out, "  [X] Failed: A.mp4")) << r.out;
        EXPECT_TRUE(has_line(r.out, "Completed: 0/1")) << r.out;
        EXPECT_TRUE(has_line_with(r.out, "[hw][A.mp4] No output written to " + (disk / "A_QVR_encoded.mp4").string(),
                                  "No space left on device"))
            << r.out;
        EXPECT_TRUE(qvr::test::read_file(disk / "A_QVR_encoded.mp4") == earlier) << "the earlier output changed";
        EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"A_QVR_encoded.mp4", "filler"}));
        if (r.out.find("ffmpeg could not write it: Error writing trailer") != std::string::npos) trailer_failed = true;
    }
    // libx265's output varies a little in size from run to run: the points stay well
    // below one output, and one of them at least fails only at the index.
    EXPECT_TRUE(trailer_failed) << "no point reached the failed write of the index";
}

// Input names of 226 to 243 bytes give output names of 238 to 255 bytes: they fit the
// folder, and so does the encode's hidden file beside them. One byte more and the output
// name itself does not fit: it is cut by one letter, and that file is converted too.
TEST(CliFullDisk, InputNamesWhoseOutputNamesFillTheNameLimitAreConverted) {
    FfmpegWorkDir work;
    TempDir in("qvr-long-in");
    TempDir out("qvr-long-out");
    ASSERT_EQ(::pathconf(out.str().c_str(), _PC_NAME_MAX), 255);
    qvr::test::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 0.3;
    const fs::path clip = qvr::test::make_clip(spec, in / "clip.mp4");
    struct Case {
        std::size_t length;  // of the input's name
        char letter;
        std::size_t kept;  // letters of the stem in the output's name
    };
    std::set<std::string> outputs;
    std::vector<std::string> inputs;
    for (const Case& c : {Case{226, 'a', 222}, Case{243, 'b', 239}, Case{244, 'c', 239}}) {
        const std::string stem(c.length - 4, c.letter);
        fs::copy_file(clip, in / (stem + ".mp4"));
        inputs.push_back(stem + ".mp4");
        outputs.insert(std::string(c.kept, c.letter) + "_QVR_encoded.mp4");
    }
    fs::remove(clip);
    const ProgramRun r = run_program({"--input", in.str(), "--model", kModel, "--output", out.str()}, work.str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Completed: 3/3")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Queued: " + inputs[2] + " -> " + std::string(239, 'c') + "_QVR_encoded.mp4"))
        << r.out;
    EXPECT_EQ(names_in(out.path()), outputs);
    for (const std::string& name : outputs)
        EXPECT_EQ(qvr::partialOutput::mp4_problem((out / name).string()), std::nullopt) << name;
}

// Seen from outside, under strace: the finished file is flushed, then renamed to the
// output's name, then the folder holding the new name is flushed.
TEST(CliFullDisk, TheFileIsFlushedBeforeItsRenameAndTheFolderAfter) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh)";
    FfmpegWorkDir work;
    TempDir in("qvr-sync-in");
    TempDir out("qvr-sync-out");
    qvr::test::ClipSpec spec;
    spec.width = 96;
    spec.height = 64;
    spec.seconds = 0.3;
    const fs::path clip = qvr::test::make_clip(spec, in / "A.mp4");
    const fs::path trace = in / "trace.txt";
    qvr::ProcessOptions o;
    o.argv = {"/usr/bin/strace", "-f", "--seccomp-bpf", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
              "-o", trace.string(), QVR_EXECUTABLE, "--input", clip.string(), "--model", kModel, "--output", out.str()};
    o.stdin_mode = qvr::Stdio::Null;
    o.stdout_mode = qvr::Stdio::Pipe;
    o.stderr_mode = qvr::Stdio::Pipe;
    o.cwd = work.str();
    const qvr::RunResult r = qvr::run_capture(o, 300.0);
    ASSERT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_EQ(names_in(out.path()), std::set<std::string>{"A_QVR_encoded.mp4"});

    // What was flushed or renamed in the output folder, in order.
    const std::string folder = out.str();
    const std::string final_name = folder + "/A_QVR_encoded.mp4";
    const std::regex flush(R"((fsync|fdatasync)\(\d+<([^>]*)>\)\s*= 0)");
    const std::regex rename(R"re(rename(at2?)?\([^"]*"([^"]*)",[^"]*"([^"]*)"[^)]*\)\s*= 0)re");
    std::vector<std::string> events;
    // A call that another thread interrupted comes in two lines ("fsync(5<...>
    // <unfinished ...>", later "<... fsync resumed>) = 0"): they are joined again.
    std::vector<std::string> calls;
    std::map<std::string, std::string> unfinished;  // by pid
    for (const std::string& line : lines_of(qvr::test::read_file(trace))) {
        const std::string pid = line.substr(0, line.find(' '));
        const std::string cut = " <unfinished ...>";
        if (line.size() > cut.size() && line.compare(line.size() - cut.size(), cut.size(), cut) == 0) {
            unfinished[pid] = line.substr(0, line.size() - cut.size());
            continue;
        }
        const auto resumed = line.find(" resumed>");
        const auto it = unfinished.find(pid);
        if (resumed != std::string::npos && line.find("<... ") != std::string::npos && it != unfinished.end()) {
            calls.push_back(it->second + line.substr(resumed + std::string(" resumed>").size()));
            unfinished.erase(it);
            continue;
        }
        calls.push_back(line);
    }
    for (const std::string& line : calls) {
        std::smatch m;
        if (std::regex_search(line, m, flush)) {
            const std::string path = m[2];
            if (path == folder) events.push_back("folder flushed");
            else if (fs::path(path).parent_path() == folder)
                events.push_back(qvr::partialOutput::is_partial_name(fs::path(path).filename().string())
                                     ? "hidden file flushed"
                                     : "flushed " + path);
        } else if (std::regex_search(line, m, rename)) {
            const std::string from = m[2], to = m[3];
            if (to == final_name && qvr::partialOutput::is_partial_name(fs::path(from).filename().string()))
                events.push_back("hidden file renamed to the output");
            else if (fs::path(to).parent_path() == folder)
                events.push_back("renamed " + from + " to " + to);
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"hidden file flushed", "hidden file renamed to the output",
                                                "folder flushed"}))
        << qvr::test::read_file(trace);
}

}  // namespace
