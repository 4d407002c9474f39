// The shared download core: a stop reaches a transfer that is still waiting for data.
#include "provisioning/http_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "prov_test_util.h"
#include "support/https_server.h"

using namespace qvr;
using namespace qvr::test;

TEST(FetchToFile, StopWhileTheServerSendsNothingEndsTheDownload) {
    HttpsServer server;
    HttpRoute slow = HttpRoute::ok("late");
    slow.delay_s = 30.0;
    server.set_route("/stalled.zip", slow);
    ClientScope scope(server.ca_file());
    TempDir t;
    StopSource stop;
    // Waits until the server has logged the request, so the stop lands in a transfer under way and
    // not before it starts.
    std::thread stopper([&] {
        while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ffmpegdl::fetch_to_file(server.url("/stalled.zip"), (t / "a.zip").string(), "", nullptr,
                                         stop.get_token()),
                 ffmpegdl::DownloadStopped);
    // Joined before the test ends, since destroying a joinable thread terminates the program.
    stopper.join();
    // Ten seconds is well below the 30 s delay, so the late answer cannot have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
