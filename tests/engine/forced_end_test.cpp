// The hidden file of an encode and the forced end of the program: the file is on the
// end's record exactly while it is written, so a forced end removes the file of an
// encode under way and never an output that was finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/partial_output.h"
#include "platform/forced_exit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace forced_exit = qvr::forced_exit;
using qvr::PartialOutput;
using qvr::test::TempDir;

TEST(PartialOutputRecord, APartialFileIsOnTheRecordOnlyWhileItIsWritten) {
    TempDir dir("qvr-partial-record");
    // The tests compare with this count rather than with zero, so files noted elsewhere in the
    // process do not matter.
    const std::size_t before = forced_exit::files_noted();
    {
        PartialOutput committed((dir / "a.mkv").string());
        EXPECT_EQ(forced_exit::files_noted(), before + 1);
        qvr::test::write_file(committed.path(), "whole");
        ASSERT_TRUE(committed.commit());
        EXPECT_EQ(forced_exit::files_noted(), before);
    }
    {
        PartialOutput discarded((dir / "b.mkv").string());
        EXPECT_EQ(forced_exit::files_noted(), before + 1);
        discarded.discard();
        EXPECT_EQ(forced_exit::files_noted(), before);
    }
    {
        PartialOutput failed((dir / "c.mkv").string());
        // A commit that fails must take the file off the record too.
        EXPECT_FALSE(failed.commit()) << "an empty file is no output";
        EXPECT_EQ(forced_exit::files_noted(), before);
    }
    { PartialOutput dropped((dir / "d.mkv").string()); }
    EXPECT_EQ(forced_exit::files_noted(), before);
}

TEST(PartialOutputRecord, AForcedEndRemovesTheFileUnderWayAndKeepsTheFinishedOutput) {
    // In this style GoogleTest starts the test program again for the child, which runs this test
    // from the top down to EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qvr::test::DeathTestDir dir("qvr-partial-forced");
    const fs::path finished = dir / "finished.mkv", under_way = dir / "under_way.mkv", noted = dir / "noted";
    qvr::test::write_file(under_way, "an earlier output of that name");
    // Runs in the child, whose memory the parent cannot see, so the hidden file's name is handed
    // over through the file "noted".
    auto body = [&] {
        PartialOutput done(finished.string());
        qvr::test::write_file(done.path(), "whole");
        // A status other than the expected 1, so a failed commit cannot pass for the forced end.
        if (!done.commit()) std::_Exit(2);
        PartialOutput running(under_way.string());
        qvr::test::write_file(running.path(), "cut short");
        // The stream is a temporary and closes at the end of this statement, so the name is on
        // disk before the process ends.
        std::ofstream(noted) << running.path() << "\n";
        // Called while "running" is still alive, so its destructor has not removed the file: the
        // removal has to come from the record.
        forced_exit::end_now(1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "");
    std::string temp;
    std::getline(std::ifstream(noted), temp);
    ASSERT_FALSE(temp.empty());
    EXPECT_FALSE(fs::exists(temp)) << "the file under way was left";
    EXPECT_EQ(qvr::test::read_file(finished), "whole");
    // The encode wrote to its hidden file and was never committed, so the older output under the
    // final name stays as it was.
    EXPECT_EQ(qvr::test::read_file(under_way), "an earlier output of that name");
}

}  // namespace
