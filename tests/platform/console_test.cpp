// Console lines: a thread can keep what it writes for later while other threads print.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace qvr {
namespace {

TEST(Console, AThreadKeepsItsLinesWhileOthersPrint) {
    std::ostringstream out;
    std::string kept;
    std::string inner;
    {
        console::KeepThisThreadsLines keep(kept);
        console::write(out, "first\n");
        {
            console::LineWriter line(out);
            line << "second " << 2 << "\n";
        }
        {
            console::KeepThisThreadsLines nested(inner);
            console::write(out, "nested\n");
        }
        std::thread other([&] { console::write(out, "other thread\n"); });
        other.join();
        console::write(out, "third\n");
    }
    console::write(out, "after\n");
    EXPECT_EQ(kept, "first\nsecond 2\nthird\n");
    EXPECT_EQ(inner, "nested\n");
    EXPECT_EQ(out.str(), "other thread\nafter\n");
}

}  // namespace
}  // namespace qvr
