/*
 * Checks that set_host() swaps the stored host description and that the release number has the
 * expected text.
 */
#include <gtest/gtest.h>

#include "platform/host.h"
#include "platform/version.h"

#include <string>

TEST(Host, SetHostReplacesTheWholeDescription) {
    const qvr::HostInfo before = qvr::host();
    qvr::HostInfo h;
    h.system = "Darwin";
    h.home = "/Users/someone";
    h.cwd = "/tmp";
    qvr::set_host(h);
    EXPECT_EQ(qvr::host().system, "Darwin");
    EXPECT_EQ(qvr::host().current_dir(), "/tmp");
    // The description outlives this test, so the earlier one is put back.
    qvr::set_host(before);
    EXPECT_EQ(qvr::host().system, before.system);
}

TEST(Version, CarriesTheReleaseNumber) { EXPECT_EQ(std::string(qvr::_version::version), "1.1.67"); }
