// The self-contained console download of the GPL build.
#include "provisioning/sha256.h"
#include "provisioning/standalone_download.h"

#include "prov2_fixtures.h"
#include "provisioning/ffmpeg_builds.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using namespace qvr;
using namespace qvr::test;
using namespace qvr::prov2test;

namespace {

HostInfo linux_host() {
    HostInfo h;
    h.system = "Linux";
    return h;
}

// Reads the address from the build table itself, so the fake client's reply stays keyed correctly
// when the table changes. A missing system or mode makes at() throw instead of giving an empty
// address.
std::string linux_gpl_url() { return ffmpegdl::FFMPEG_BUILDS.at("Linux").at(FFmpegMode::GPL)["download_url"]; }

// The executables are stored as 0644 on purpose: if they end up executable, the download code has
// set the bits and not the archive. The folder name is a parameter so that a test can use one
// unlike the provider's usual name.
std::string packed_linux_build(const std::string& folder = "ffmpeg-n8.0-latest-linux64-gpl-8.0") {
    return archive_bytes(ArchiveFormat::TarXz,
                         {ArchiveEntry::dir(folder), ArchiveEntry::file(folder + "/bin/ffmpeg", fake_ffmpeg_script("libx265"), 0644),
                          ArchiveEntry::file(folder + "/bin/ffprobe", "#!/bin/sh\nexit 0\n", 0644),
                          ArchiveEntry::file(folder + "/doc/README.txt", "docs")});
}

// Entries left in the temporary directory.
int temp_entries() {
    // Counts top-level entries only. The number means something only while TMPDIR points to a
    // directory of the test's own, as the tests that call this arrange first; in a shared
    // directory other programs' files would be counted.
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::temp_directory_path())) ++n;
    return n;
}

int mode_bits(const fs::path& p) {
    // Zeroed first, so a path that cannot be read yields 0 and fails the permission checks instead
    // of giving a random mode.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(StandaloneGplDownload, PromptAnswersDecideAndEndOfInputFails) {
    HostScope hs(linux_host());
    auto client = std::make_shared<FakeHttpClient>();
    client->replies[linux_gpl_url()] = {200, packed_linux_build()};
    HttpClientScope cs(client);

    struct Case {
        const char* input;
        bool accepted;
        bool eof;
    };
    // Answers are trimmed and compared without regard to case, and must match as whole words, so
    // "yess" declines. An empty line takes the default, yes. A "y" without a newline is still an
    // answer, whereas input with no characters at all is end of input, which is an error and not
    // the default.
    const Case cases[] = {{"Y\n", true, false},   {"  YES  \n", true, false}, {"\n", true, false},
                          {"y", true, false},     {"n\n", false, false},      {"no\n", false, false},
                          {"yess\n", false, false}, {"", false, true}};
    for (const auto& c : cases) {
        TempDir t;
        const fs::path install = t / "install";
        ConsoleInputScope in(c.input);
        CoutCapture cap;
        // False as the second argument makes the routine ask; the other tests pass true to skip
        // the question.
        const bool ok = ffmpegdl::_download_gpl_ffmpeg(install.string(), false);
        const auto lines = cap.lines();
        // Placed after the call so that the trace holds the complete output of this answer.
        SCOPED_TRACE(std::string("answer '") + c.input + "'\n" + cap.text());
        EXPECT_EQ(ok, c.accepted);
        EXPECT_NE(cap.text().find("Proceed with download? (Y/n): "), std::string::npos);
        if (c.accepted) {
            EXPECT_TRUE(fs::exists(install / "ffmpeg"));
            EXPECT_EQ(lines.back(), "[OK] GPL FFmpeg downloaded successfully");
        } else if (c.eof) {
            // The prompt ends without a newline, so whatever is printed next continues the same
            // line. The expected text therefore begins with the prompt, here and in the cancelled
            // case.
            EXPECT_TRUE(has_line(lines, "Proceed with download? (Y/n): ERROR downloading GPL FFmpeg: EOF when reading a line"));
            EXPECT_NE(cap.err().find("Traceback"), std::string::npos);
            // The install directory must not be created before the answer is known, so a declined
            // or broken prompt leaves nothing behind.
            EXPECT_FALSE(fs::exists(install));
        } else {
            EXPECT_EQ(lines.back(), "Proceed with download? (Y/n): Download cancelled");
            EXPECT_FALSE(fs::exists(install));
        }
    }
}

TEST(StandaloneGplDownload, PackedBuildFolderIsLiftedAndUnrelatedFoldersStay) {
    HostScope hs(linux_host());
    auto client = std::make_shared<FakeHttpClient>();
    // The mixed-case folder name shows that lifting the binaries does not depend on the provider's
    // lower-case naming.
    client->replies[linux_gpl_url()] = {200, packed_linux_build("FFmpeg-N8.0-Build")};
    HttpClientScope cs(client);
    TempDir t;
    // A folder that was there earlier, with a similar name and its own bin directory. Code that
    // picked the build folder by pattern alone could take its files or delete it.
    write_file(t / "ffmpeg-old" / "bin" / "keep.txt", "not from the archive");
    write_file(t / "ffmpeg", "older build");
    TempDir tmp("qvr-tmpdir");
    // Declared after tmp, so it is destroyed before the directory it points to. The directory
    // starts empty, which lets the count at the end expose a leftover archive.
    TmpDirEnvScope tmp_scope(tmp.str());

    CoutCapture cap;
    ASSERT_TRUE(ffmpegdl::_download_gpl_ffmpeg(t.str(), true)) << cap.text() << cap.err();
    const auto lines = cap.lines();
    EXPECT_EQ(cap.text().find("Proceed with download?"), std::string::npos);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Platform: Linux");
    EXPECT_EQ(lines[1], "Version: 8.0");
    EXPECT_EQ(lines[2], "Files to download:");
    EXPECT_EQ(lines[3], "  - " + linux_gpl_url());
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "Downloading: " + linux_gpl_url());
    EXPECT_TRUE(has_in_order(lines, {"  Progress: 100%", "Extracting...", "Moving binaries...",
                                     "Setting execute permissions...", "[OK] GPL FFmpeg downloaded successfully"}))
        << cap.text();

    // The older file of the same name has been replaced by the one from the archive.
    EXPECT_EQ(read_file(t / "ffmpeg"), fake_ffmpeg_script("libx265"));
    // The archive stored 0644, so 0755 can come only from the permission step.
    EXPECT_EQ(mode_bits(t / "ffmpeg"), 0755);
    EXPECT_EQ(mode_bits(t / "ffprobe"), 0755);
    EXPECT_FALSE(fs::exists(t / "FFmpeg-N8.0-Build"));
    EXPECT_EQ(read_file(t / "ffmpeg-old" / "bin" / "keep.txt"), "not from the archive");
    EXPECT_EQ(temp_entries(), 0);
}

TEST(StandaloneGplDownload, ProgressLinesForEveryTenPercentReached) {
    HostScope hs(linux_host());
    // Incompressible content so the archive spans many 8192-byte chunks.
    std::mt19937 rng(7);
    std::string noise(60000, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng() & 0xff);
    // The compressed size depends on the compression library, so the expected lines are worked out
    // from the real body size instead of being fixed here.
    const std::string body = archive_bytes(ArchiveFormat::TarXz, {ArchiveEntry::file("ffmpeg", noise)});

    // What the transfer must print: each multiple of ten reached at a chunk boundary, once.
    std::vector<std::string> expected;
    // Starts at a value no percentage can have, so that even 0 would count as new.
    long long last = -1;
    for (size_t written = 0; written < body.size();) {
        // The last chunk is usually shorter than 8192 bytes; without the limit the percentage
        // would pass 100.
        written = std::min(body.size(), written + 8192);
        // The fraction is cut off, not rounded. A body of 61440 bytes gives 13, 26, 40, 53, 66,
        // 80, 93 and 100 after its eight chunks, so only 40, 80 and 100 are printed.
        const long long pct = static_cast<long long>(static_cast<double>(written) * 100.0 / body.size());
        if (pct != last && pct % 10 == 0) {
            expected.push_back("  Progress: " + std::to_string(pct) + "%");
            last = pct;
        }
    }
    // The closing line comes in addition to the 100 reached by the last chunk, so with a known
    // length "100%" is expected twice.
    expected.push_back("  Progress: 100%");
    expected.push_back("Extracting...");
    // Hitting each multiple from 10 to 100 would give ten lines, and the closing 100% and
    // "Extracting..." make twelve. Fewer than twelve proves that the body is small enough for
    // chunks to jump over some.
    ASSERT_LT(expected.size(), 12u);  // some multiples of ten are stepped over

    for (bool with_length : {true, false}) {
        auto client = std::make_shared<FakeHttpClient>();
        // The third value decides whether the reply states its length. Without a length no
        // percentage can be worked out, so only the closing 100% remains.
        client->replies[linux_gpl_url()] = {200, body, with_length};
        HttpClientScope cs(client);
        TempDir t;
        CoutCapture cap;
        ASSERT_TRUE(ffmpegdl::_download_gpl_ffmpeg(t.str(), true)) << cap.text();
        std::vector<std::string> progress;
        // "Extracting..." is kept along with the progress lines to show that progress ends before
        // unpacking begins.
        for (const auto& l : cap.lines())
            if (l.rfind("  Progress: ", 0) == 0 || l == "Extracting...") progress.push_back(l);
        if (with_length) {
            EXPECT_EQ(progress, expected);
        } else {
            EXPECT_EQ(progress, (std::vector<std::string>{"  Progress: 100%", "Extracting..."}));
        }
        // Here the archive holds the executable at its top level, so installation must also work
        // without an enclosing build folder.
        EXPECT_EQ(read_file(t / "ffmpeg"), noise);
    }
}

TEST(StandaloneGplDownload, FailuresReportAndLeaveNoTemporaryArchive) {
    TempDir tmp("qvr-tmpdir");
    // Covers both failures below, so the single count at the end checks a failed transfer and a
    // failed extraction together.
    TmpDirEnvScope tmp_scope(tmp.str());
    {
        // 404 from the server.
        HostScope hs(linux_host());
        // No reply is registered, and the fake client answers an unknown address with 404.
        auto client = std::make_shared<FakeHttpClient>();
        HttpClientScope cs(client);
        TempDir t;
        CoutCapture cap;
        EXPECT_FALSE(ffmpegdl::_download_gpl_ffmpeg(t.str(), true));
        EXPECT_TRUE(has_line(cap.lines(), "ERROR downloading GPL FFmpeg: 404 Client Error: Not Found for url: " +
                                              linux_gpl_url()))
            << cap.text();
        EXPECT_NE(cap.err().find("Traceback"), std::string::npos);
    }
    {
        // A tar archive behind a .zip address is opened as zip and refused.
        HostInfo h;
        h.system = "Windows";
        HostScope hs(h);
        const std::string url = ffmpegdl::FFMPEG_BUILDS.at("Windows").at(FFmpegMode::GPL)["download_url"];
        auto client = std::make_shared<FakeHttpClient>();
        client->replies[url] = {200, packed_linux_build()};
        HttpClientScope cs(client);
        TempDir t;
        CoutCapture cap;
        EXPECT_FALSE(ffmpegdl::_download_gpl_ffmpeg(t.str(), true));
        bool found = false;
        // Only the prefix is compared, because the rest of the message describes why the archive
        // could not be opened.
        for (const auto& l : cap.lines()) found = found || l.rfind("ERROR downloading GPL FFmpeg: ", 0) == 0;
        EXPECT_TRUE(found) << cap.text();
        EXPECT_FALSE(has_line(cap.lines(), "Setting execute permissions..."));
    }
    EXPECT_EQ(temp_entries(), 0);
}

TEST(StandaloneGplDownload, MacDownloadsEveryArchiveOfTheList) {
    HostInfo h;
    h.system = "Darwin";
    HostScope hs(h);
    auto client = std::make_shared<FakeHttpClient>();
    const auto& urls = ffmpegdl::FFMPEG_BUILDS.at("Darwin").at(FFmpegMode::GPL)["download_urls"];
    // Must stop the test on a mismatch, as the loop and the expected lines index three addresses
    // and three names in parallel.
    ASSERT_EQ(urls.size(), 3u);
    const char* names[] = {"ffmpeg", "ffprobe", "ffplay"};
    for (size_t i = 0; i < 3; ++i) {
        client->replies[urls[i].get<std::string>()] = {
            200, archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file(names[i], std::string("#!/bin/sh\n# ") + names[i] + "\n", 0644)})};
    }
    HttpClientScope cs(client);
    TempDir t;
    CoutCapture cap;
    ASSERT_TRUE(ffmpegdl::_download_gpl_ffmpeg(t.str(), true)) << cap.text() << cap.err();
    // Other lines may stand between the listed ones, which is why the second "Downloading:" line
    // can be left out.
    EXPECT_TRUE(has_in_order(cap.lines(), {"Platform: Darwin", "Version: 7.1.1", "Files to download:",
                                           "  - " + urls[0].get<std::string>(), "  - " + urls[1].get<std::string>(),
                                           "  - " + urls[2].get<std::string>(), "",
                                           "Downloading: " + urls[0].get<std::string>(),
                                           "Downloading: " + urls[2].get<std::string>(),
                                           "Setting execute permissions...",
                                           "[OK] GPL FFmpeg downloaded successfully"}));
    for (const char* n : names) EXPECT_TRUE(fs::exists(t / n)) << n;
    // All three execute bits must be set: 0755 & 0111 gives 0111, while the stored 0644 would give
    // 0.
    EXPECT_EQ(mode_bits(t / "ffmpeg") & 0111, 0111);
}

// The lengths exercise the padding. The 56-byte message needs 1 marker byte and 8 length bytes, 65
// in total, so it spills into a second 64-byte block. One million bytes are exactly 15625 blocks,
// so the padding takes a block of its own.
TEST(StandaloneGplDownload, ArchiveDigest) {
    EXPECT_EQ(ffmpegdl::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ffmpegdl::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ffmpegdl::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(ffmpegdl::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}
