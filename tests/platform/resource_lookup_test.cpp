/*
 * Checks how a packaged build is recognised, how a resource name becomes a path, and how numbers
 * and JSON values are turned into text and back. The lookup tests install a host description, then
 * capture stdout around get_resource_path() and compare the path and the log. A development run
 * looks beside argv[0]; a packaged one looks in the unpack folder or the resolved executable's
 * folder, and then in the containing folder. The PyFormat tests need no host and stand alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/pyformat.h"
#include "platform/utils.h"
#include "platform_fixture.h"

namespace fs = std::filesystem;
using qvr::HostInfo;
using qvr::test::write_file;

namespace {

class PackagingTest : public qvr::test::HostFixture {};

TEST_F(PackagingTest, MarkersDecideThePackagedTests) {
    struct Case {
        bool frozen;
        std::string unpack;
        bool marker;
        bool is_compiled;
        bool compiled;
    };
    // One sign is enough for is_compiled(): the frozen flag, an unpack folder or the marker.
    // compiled() follows the marker alone, so the frozen flag by itself gives true and false.
    const Case cases[] = {
        {false, "", false, false, false},
        {true, "", false, true, false},   // frozen flag alone
        {false, "/tmp/x", false, true, false},
        {false, "", true, true, true},
        {true, "/tmp/x", true, true, true},
    };
    for (const auto& c : cases) {
        HostInfo h;
        h.frozen = c.frozen;
        h.unpack_dir = c.unpack;
        h.compiled_marker = c.marker;
        qvr::set_host(h);
        EXPECT_EQ(qvr::utils::is_compiled(), c.is_compiled) << c.frozen << c.unpack << c.marker;
        EXPECT_EQ(qvr::utils::compiled(), c.compiled) << c.frozen << c.unpack << c.marker;
    }
}

TEST_F(PackagingTest, PlatformFamilyAndCreationFlagsFollowTheSystemName) {
    struct Case {
        const char* system;
        const char* family;
        unsigned long flags;
    };
    // The nonzero flags belong to the exact name "Windows". The lower-case spelling is treated as
    // an unknown system and ends up in the linux family with 0.
    const Case cases[] = {{"Windows", "windows", 0x08000000UL},
                          {"Darwin", "darwin", 0},
                          {"Linux", "linux", 0},
                          {"windows", "linux", 0}};  // compared exactly
    for (const auto& c : cases) {
        HostInfo h;
        h.system = c.system;
        qvr::set_host(h);
        EXPECT_EQ(qvr::utils::get_platform(), c.family) << c.system;
        EXPECT_EQ(qvr::utils::get_creationflags(), c.flags) << c.system;
    }
}

TEST_F(PackagingTest, AppSupportDirLiesUnderHome) {
    HostInfo h;
    // The result is built from this text; the folder need not exist.
    h.home = "/Users/someone";
    qvr::set_host(h);
    EXPECT_EQ(qvr::utils::app_support_dir().string(), "/Users/someone/Library/Application Support/Corvane/QVREncoder");
}

class ResourceLookupTest : public qvr::test::HostFixture {};

TEST_F(ResourceLookupTest, DevelopmentRunLooksBesideArgv0) {
    const fs::path bin = tmp_.path() / "bin";
    write_file(bin / "config" / "config.json", "{}");
    fs::create_directories(bin / "assets");
    qvr::set_host(dev_host(bin));

    testing::internal::CaptureStdout();
    const auto found = qvr::utils::get_resource_path("config/config.json");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (bin / "config/config.json").string());
    // Comparing the whole output also fixes the order of the lines: the request, the build kind,
    // the place checked, the result.
    EXPECT_EQ(out, "[LOGGING] get_resource_path() called with: 'config/config.json'\n"
                   "[LOGGING]   is_compiled() = False\n"
                   "[LOGGING]   Non-compiled: Checking " + (bin / "config/config.json").string() + "\n"
                   "[LOGGING]   [OK] Found: " + (bin / "config/config.json").string() + "\n");

    // A directory counts as found.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(qvr::utils::get_resource_path("assets"));
    testing::internal::GetCapturedStdout();

    testing::internal::CaptureStdout();
    EXPECT_FALSE(qvr::utils::get_resource_path("config/missing.json"));
    const std::string miss = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has_line(miss, "[LOGGING]   [X] Not found"));
    // A miss is logged twice, once for the place checked and once as the closing line.
    EXPECT_EQ(lines(miss).back(), "[LOGGING]   [X] Resource not found anywhere!");
}

TEST_F(ResourceLookupTest, BareArgv0FindsRelativeToWorkingDirectoryAndKeepsTheTextRelative) {
    HostInfo h = dev_host(tmp_.path());
    // A bare name has no folder part, so the candidate is just "config/config.json".
    h.argv0 = "QVREncoder";
    // The file lies below the cwd of the description, not the working directory of the test
    // process, so the lookup has to test existence against the former.
    write_file(fs::path(h.cwd) / "config" / "config.json", "{}");
    qvr::set_host(h);
    testing::internal::CaptureStdout();
    const auto found = qvr::utils::get_resource_path("config/config.json");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    // The folder is used for the test of existence but is not added to the result.
    EXPECT_EQ(*found, "config/config.json");
}

TEST_F(ResourceLookupTest, AbsoluteNameIsReturnedUnchangedOnEveryBuild) {
    // Lies outside the folders that either build searches, so the name itself must lead to it.
    // This agrees with std::filesystem, where joining a folder with an absolute path gives the
    // absolute path.
    const fs::path abs = write_file(tmp_.path() / "elsewhere" / "presets.json", "{}");
    for (bool packaged : {false, true}) {
        HostInfo h = packaged ? mac_host() : dev_host(tmp_.path() / "bin");
        qvr::set_host(h);
        testing::internal::CaptureStdout();
        const auto found = qvr::utils::get_resource_path(abs.string());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(found) << packaged;
        EXPECT_EQ(*found, abs.string());
    }
}

TEST_F(ResourceLookupTest, PackagedMacFindsInsideTheBundleThenBesideIt) {
    HostInfo h = mac_host();
    qvr::set_host(h);
    write_file(mac_macos_dir() / "config" / "config.json", "{}");
    write_file(tmp_.path() / "Apps" / "extra.json", "{}");

    testing::internal::CaptureStdout();
    auto found = qvr::utils::get_resource_path("config/config.json");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    // The candidate inside the bundle is built from the resolved executable path, hence the
    // canonical folder here.
    const std::string inside = (fs::canonical(mac_macos_dir()) / "config/config.json").string();
    EXPECT_EQ(*found, inside);
    EXPECT_TRUE(has_line(out, "[LOGGING]   is_compiled() = True"));
    EXPECT_TRUE(has_line(out, "[LOGGING]   Checking inside onefile: " + inside));
    EXPECT_TRUE(has_line(out, "[LOGGING]   [OK] Found in onefile: " + inside));

    testing::internal::CaptureStdout();
    found = qvr::utils::get_resource_path("extra.json");
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    // The second candidate uses containing_dir as given, so nothing is resolved in the expected
    // text.
    EXPECT_EQ(*found, (tmp_.path() / "Apps" / "extra.json").string());
    EXPECT_TRUE(has_line(out, "[LOGGING]   [X] Not found in onefile"));
    EXPECT_TRUE(has_line(out, "[LOGGING]   [OK] Found near app: " + *found));

    testing::internal::CaptureStdout();
    found = qvr::utils::get_resource_path("nothing.json");
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(found);
    const auto ls = lines(out);
    // Guards the index size() - 2 below, which would wrap around on an empty log.
    ASSERT_GE(ls.size(), 2u);
    EXPECT_EQ(ls[ls.size() - 2], "[LOGGING]   [X] Not found near app");
    EXPECT_EQ(ls.back(), "[LOGGING]   [X] Resource not found anywhere!");
}

TEST_F(ResourceLookupTest, ExecutableLinkIsResolvedForTheBundleCandidate) {
    HostInfo h = mac_host();
    write_file(mac_macos_dir() / "config" / "config.json", "{}");
    // Started through a link that lies outside the bundle.
    const fs::path link = tmp_.path() / "launcher";
    fs::create_symlink(mac_macos_dir() / "QVREncoder", link);
    h.executable_path = link.string();
    // Names a folder that does not exist, so the second candidate cannot hide a failure of the
    // first. If the link were not followed, the lookup would search the top of the temporary tree,
    // where no config folder exists.
    h.containing_dir = (tmp_.path() / "nowhere").string();
    qvr::set_host(h);
    testing::internal::CaptureStdout();
    const auto found = qvr::utils::get_resource_path("config/config.json");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (fs::canonical(mac_macos_dir()) / "config/config.json").string());
}

TEST_F(ResourceLookupTest, LinkBesideTheAppIsReturnedAsTheLinkAndDanglingLinksAreNotFound) {
    qvr::set_host(mac_host());
    const fs::path apps = tmp_.path() / "Apps";
    write_file(apps / "real" / "data.json", "{}");
    // The target is relative to Apps, the folder that holds the link.
    fs::create_symlink("real/data.json", apps / "data.json");
    fs::create_symlink("real/gone.json", apps / "gone.json");

    testing::internal::CaptureStdout();
    const auto found = qvr::utils::get_resource_path("data.json");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    // The caller gets the path of the link, while the log tells where it leads: the stored text
    // joined to the link's own folder.
    EXPECT_EQ(*found, (apps / "data.json").string());
    EXPECT_TRUE(has_line(out, "[LOGGING]     This is a symlink -> real/data.json"));
    EXPECT_TRUE(has_line(out, "[LOGGING]     Absolute target: " + (apps / "real/data.json").string()));
    EXPECT_TRUE(has_line(out, "[LOGGING]     Target exists: True"));

    testing::internal::CaptureStdout();
    // The link itself is there, but existence is tested through it, so a missing target means not
    // found.
    EXPECT_FALSE(qvr::utils::get_resource_path("gone.json"));
    testing::internal::GetCapturedStdout();
}

TEST_F(ResourceLookupTest, FrozenOnlyBuildHasNoContainingDirectory) {
    HostInfo h = mac_host();
    // The frozen flag keeps is_compiled() true, while compiled() becomes false without the marker.
    // The containing_dir that mac_host() filled in is then not used, and the check near the app
    // fails.
    h.compiled_marker = false;
    h.frozen = true;
    qvr::set_host(h);
    testing::internal::CaptureStdout();
    // The failure shows up on both streams: a log line on stdout and the error type on stderr.
    // Each has its own capture.
    testing::internal::CaptureStderr();
    // The error is caught inside the lookup, which ends as an ordinary miss instead of throwing.
    EXPECT_FALSE(qvr::utils::get_resource_path("nothing.json"));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    bool saw = false;
    for (const auto& l : lines(out))
        if (l.rfind("[LOGGING]   [X] Near app check failed: ", 0) == 0) saw = true;
    EXPECT_TRUE(saw) << out;
    EXPECT_NE(err.find("runtime_error: "), std::string::npos);
}

TEST_F(ResourceLookupTest, PackagedLinuxAndSingleFilePackagesLookInTheirOwnDirectories) {
    const fs::path inst = tmp_.path() / "inst";
    write_file(inst / "QVREncoder", "binary");
    write_file(inst / "config" / "config.json", "{}");
    // A second file of the same name lets the returned path show which folder was searched.
    write_file(tmp_.path() / "unpacked" / "config" / "config.json", "{}");
    // Starts from the development description and turns it into a packaged Linux one through the
    // marker set next.
    HostInfo h = dev_host(inst);
    h.compiled_marker = true;
    h.containing_dir = inst.string();
    h.executable_path = (inst / "QVREncoder").string();
    qvr::set_host(h);
    testing::internal::CaptureStdout();
    auto found = qvr::utils::get_resource_path("config/config.json");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    // The canonical form shows that the executable's folder supplied the result.
    EXPECT_EQ(*found, (fs::canonical(inst) / "config/config.json").string());

    h.compiled_marker = false;
    // The executable path still leads to inst, which has the same file, yet the unpack folder is
    // the one that answers. Its path is returned as given, without resolving links.
    h.unpack_dir = (tmp_.path() / "unpacked").string();
    qvr::set_host(h);
    testing::internal::CaptureStdout();
    found = qvr::utils::get_resource_path("config/config.json");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (tmp_.path() / "unpacked" / "config/config.json").string());
}

TEST(PyFormat, FloatReprMatchesTheShortestRoundTripForm) {
    struct Case {
        double v;
        const char* text;
    };
    // The text has the fewest digits that read back as the same double, which is why 0.1 + 0.2
    // needs seventeen. Whole values keep ".0". The exponent form starts at 1e16 and is used again
    // for 0.00001, while 0.0001 is still written out.
    const Case cases[] = {{30.0, "30.0"},        {0.15, "0.15"},     {29.97002997002997, "29.97002997002997"},
                          {-2.5, "-2.5"},        {0.0001, "0.0001"}, {0.00001, "1e-05"},
                          {1e16, "1e+16"},       {123456789012345.0, "123456789012345.0"},
                          {1.5e300, "1.5e+300"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& c : cases) EXPECT_EQ(qvr::pyformat::float_repr(c.v), c.text);
}

TEST(PyFormat, DecimalTextIsTheSameDigitsWithoutAnExponent) {
    struct Case {
        double v;
        const char* text;
    };
    // The digits are those of float_repr() with the point moved: 1e-05 becomes 0.00001, and
    // 1.5e+20 is padded with zeros up to the point and then gets ".0".
    const Case cases[] = {{30.0, "30.0"},
                          {29.97002997002997, "29.97002997002997"},
                          {0.0001, "0.0001"},
                          {0.00001, "0.00001"},
                          {-0.000012345, "-0.000012345"},
                          {1e16, "10000000000000000.0"},
                          {1.5e20, "150000000000000000000.0"},
                          {0.0, "0.0"}};
    for (const auto& c : cases) EXPECT_EQ(qvr::pyformat::decimal_text(c.v), c.text);
}

TEST(PyFormat, TextFormsAndNumberTexts) {
    using json = nlohmann::ordered_json;
    EXPECT_EQ(qvr::pyformat::str(json(nullptr)), "None");
    EXPECT_EQ(qvr::pyformat::str(json(true)), "True");
    EXPECT_EQ(qvr::pyformat::str(json(12345)), "12345");
    // A real keeps its ".0", so it stays distinct from the integer 18.
    EXPECT_EQ(qvr::pyformat::str(json(18.0)), "18.0");
    // Text inside a list is put in single quotes, and the nested null is written like a top-level
    // one.
    EXPECT_EQ(qvr::pyformat::str(json::parse(R"([1, "a", null])")), "[1, 'a', None]");
    long long n = 0;
    // Outer blanks are dropped and a single underscore between digits is skipped, so " -48_000 "
    // gives -48000.
    EXPECT_TRUE(qvr::pyformat::parse_int_text(" -48_000 ", n));
    EXPECT_EQ(n, -48000);
    // Refused are a fraction, even a zero one, empty text, doubled or leading underscores,
    // letters, and a sign without digits.
    for (const char* bad : {"48000.0", "", "1__0", "_1", "abc", "+"}) EXPECT_FALSE(qvr::pyformat::parse_int_text(bad, n)) << bad;
    double d = 0;
    EXPECT_TRUE(qvr::pyformat::parse_float_text(" 18 ", d));
    EXPECT_EQ(d, 18.0);
    // The hexadecimal form is refused here, although the C function strtod would accept it.
    for (const char* bad : {"abc", "", "0x10", "1.0.0"}) EXPECT_FALSE(qvr::pyformat::parse_float_text(bad, d)) << bad;
}

}  // namespace
