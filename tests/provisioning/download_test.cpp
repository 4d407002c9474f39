// download_and_extract: progress series with a scripted client, and real downloads of
// archives built at test time from the loopback HTTPS server.

#include <gtest/gtest.h>

#include <filesystem>

#include "prov_test_util.h"
#include "provisioning/download.h"
#include "support/archive_builder.h"
#include "support/https_server.h"
#include "toolchain/process.h"

namespace fs = std::filesystem;

namespace qvr {
namespace {

using ffmpegdl::download_and_extract;
using test::ArchiveEntry;
using test::ArchiveFormat;
using test::ClientScope;
using test::CoutCapture;
using test::FakeHttpClient;
using test::HttpRoute;
using test::HttpsServer;
using test::TempDir;

// Drives download_and_extract through its whole path: request, pieces with percentage or observer
// callbacks, optional digest check, unpacking, and the lifting of an ffmpeg-like build folder's
// bin and lib into the target. The first tests feed it from a scripted client, which gives exact
// control over lengths, piece sizes and failures; the later ones use one loopback HTTPS server
// shared by the suite. Results are judged by the return value, the captured output and what is
// left on disk. The printed lines are part of the contract, so tests compare them word for word or
// by prefix, with kTag at the start.
const char* const kTag = "[download_and_extract] ";

// Lists a tree as sorted relative paths, folders included, so that one comparison shows both
// missing and unexpected entries. Sorting is needed because directory iteration has no fixed
// order. A folder that does not exist gives an empty list, so an "is empty" check also passes when
// the folder was never created.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// --- progress and failures with a scripted client -------------------------------

struct ProgressCase {
    // Becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores and must be unique in the series.
    const char* name;
    // Header text as the server would send it; nullopt means the response has no length at all.
    std::optional<std::string> content_length;
    // Sizes of the delivered pieces in bytes. Their sum must be at least the size of the archive
    // built in the test.
    std::vector<size_t> pieces;
    // Percentages the callback must receive, in call order; empty when the total is unknown or
    // zero.
    std::vector<int> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

class DownloadProgressTest : public ::testing::TestWithParam<ProgressCase> {};

// Cuts a real zip into the case's pieces and checks the callback values. The archive has to be
// valid because the same call goes on to unpack it, and only a full success shows that progress
// reporting did not disturb the data.
TEST_P(DownloadProgressTest, CallsOncePerPiece) {
    const ProgressCase& pc = GetParam();
    TempDir tmp;
    // Temporary files get a folder of their own, separate from the target, so anything left in it
    // at the end must come from the download.
    test::TmpdirScope tmpdir((tmp / "tmp").string());
    fs::create_directories(tmp / "tmp");
    const std::string archive =
        test::archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", std::string(30000, 'x'))});
    // The pieces carry the archive's bytes; any remainder goes in one last piece.
    auto client = std::make_shared<FakeHttpClient>();
    FakeHttpClient::Stream s;
    s.content_length = pc.content_length;
    size_t off = 0;
    std::string padded = archive;
    size_t want = 0;
    for (size_t n : pc.pieces) want += n;
    // Guards the resize below, which would otherwise cut off the end of the archive, where a zip
    // keeps its directory. The 30000 equal bytes compress well, which is what lets the archive fit
    // into 12000 or 20000 bytes.
    ASSERT_LE(archive.size(), want) << "case pieces too small for the archive";
    padded.resize(want, '\0');  // zip readers ignore trailing bytes
    for (size_t n : pc.pieces) {
        // The offsets stay in range because the padded length is exactly the sum of the piece
        // sizes.
        s.pieces.push_back(padded.substr(off, n));
        off += n;
    }
    client->streams["https://example.invalid/build.zip"] = s;
    // download_and_extract takes no client argument, so the scripted client reaches it through
    // this scope, which must be alive during the call.
    ClientScope scope(client);

    std::vector<int> calls;
    CoutCapture out;
    bool ok = download_and_extract("https://example.invalid/build.zip", (tmp / "target").string(),
                                   [&](int v) { calls.push_back(v); });
    EXPECT_TRUE(ok) << out.text();
    EXPECT_EQ(calls, pc.expected);
    EXPECT_TRUE(fs::exists(tmp / "target" / "ffmpeg"));
    EXPECT_TRUE(entries_of(tmp / "tmp").empty()) << "temporary file left behind";
}

// Percentages are whole numbers cut downwards: 8192 of 20000 is 40.96 and gives 40, 16384 gives
// 81, and 20000 gives 100. They are not capped, so a body longer than announced goes past the end:
// 12000 of 10000 gives 120. Without a length, or with a length of zero, there is nothing to divide
// by and the callback stays silent.
INSTANTIATE_TEST_SUITE_P(
    Series, DownloadProgressTest,
    ::testing::Values(ProgressCase{"exact", std::string("20000"), {8192, 8192, 3616}, {40, 81, 100}},
                      ProgressCase{"no_length", std::nullopt, {8192, 8192, 3616}, {}},
                      ProgressCase{"zero_length", std::string("0"), {8192, 8192, 3616}, {}},
                      ProgressCase{"longer_body", std::string("10000"), {8192, 3808}, {81, 120}}),
    [](const auto& info) { return std::string(info.param.name); });

// Separates two kinds of failure. A malformed length or a throwing callback is a general error,
// reported as "Error during download/extract", while an HTTP error status is reported as "Download
// failed". Both come back as false, and no exception leaves the function.
TEST(DownloadFailureTest, GeneralFailuresPrintLineAndTrace) {
    TempDir tmp;
    test::TmpdirScope tmpdir((tmp / "tmp").string());
    fs::create_directories(tmp / "tmp");
    const std::string archive = test::archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", "bin")});
    auto client = std::make_shared<FakeHttpClient>();
    // The body is a valid archive, so the unreadable length is the only thing that can make this
    // download fail.
    client->streams["https://h.invalid/bad-length.zip"] = {std::string("abc"), {archive}};
    client->streams["https://h.invalid/good.zip"] = {std::to_string(archive.size()), {archive}};
    ClientScope scope(client);

    {
        CoutCapture out;
        // GoogleTest allows one stderr capture at a time, so each capture must be closed by
        // GetCapturedStderr before the next one starts.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(download_and_extract("https://h.invalid/bad-length.zip", (tmp / "t1").string()));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.has_line(std::string(kTag) +
                                 "Error during download/extract: invalid literal for int() with base 10: 'abc'"))
            << out.text();
        EXPECT_NE(err.find("Traceback"), std::string::npos);
        // The length is rejected before unpacking begins, so the target folder is not even
        // created.
        EXPECT_FALSE(fs::exists(tmp / "t1"));
    }
    {
        CoutCapture out;
        testing::internal::CaptureStderr();
        // An exception from the caller's callback is caught inside and its text ends up in the
        // printed line.
        EXPECT_FALSE(download_and_extract("https://h.invalid/good.zip", (tmp / "t2").string(),
                                          [](int) { throw std::runtime_error("callback broke"); }));
        // The text is not needed, but the call is: it ends the capture and gives stderr back.
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.has_line(std::string(kTag) + "Error during download/extract: callback broke")) << out.text();
    }
    {
        CoutCapture out;
        // No stream is scripted for this address, and the fake client answers that with a 404.
        EXPECT_FALSE(download_and_extract("https://h.invalid/absent.zip", (tmp / "t3").string()));
        EXPECT_TRUE(out.has_line(std::string(kTag) + "Download failed: 404 Client Error: Not Found for url: " +
                                 "https://h.invalid/absent.zip"))
            << out.text();
        EXPECT_FALSE(fs::exists(tmp / "t3"));
    }
    EXPECT_TRUE(entries_of(tmp / "tmp").empty()) << "temporary file left behind";
}

// Downloads the same archive twice, once with its true digest and once with a changed one. The
// mismatch must stop the work before the target folder appears.
TEST(DownloadChecksumTest, PublishedDigestMustMatch) {
    TempDir tmp;
    const std::string archive = test::archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", "binary")});
    test::write_file(tmp / "a.zip", archive);
    ProcessOptions o;
    // The expected digest comes from the system tool, so it does not depend on the hashing code
    // being tested.
    o.argv = {"/usr/bin/sha256sum", (tmp / "a.zip").string()};
    o.stdout_mode = Stdio::Pipe;
    // The tool prints 64 hex digits followed by the file name, and only the digits are kept. If it
    // fails and prints nothing, the string is shorter and the assertion below ends the test.
    const std::string digest = run_capture(o, 10.0).out.substr(0, 64);
    ASSERT_EQ(digest.size(), 64u);

    auto client = std::make_shared<FakeHttpClient>();
    client->streams["https://h.invalid/a.zip"] = {std::to_string(archive.size()), {archive}};
    ClientScope scope(client);

    CoutCapture out;
    EXPECT_TRUE(download_and_extract("https://h.invalid/a.zip", (tmp / "ok").string(), nullptr, digest));
    EXPECT_TRUE(fs::exists(tmp / "ok" / "ffmpeg"));
    std::string wrong = digest;
    // Changes one digit and is certain to differ: '0' becomes '1' and anything else becomes '0'.
    // The result still has the length and alphabet of a digest, so it is refused for its value and
    // not for its form.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_FALSE(download_and_extract("https://h.invalid/a.zip", (tmp / "bad").string(), nullptr, wrong));
    EXPECT_FALSE(fs::exists(tmp / "bad"));
    bool found = false;
    for (const auto& l : out.lines()) {
        // rfind with position 0 can match only at the start, so this is a prefix test; the same
        // idiom is used throughout these tests. All lines are searched because the capture holds
        // the output of both downloads.
        found = found || (l.rfind(std::string(kTag) + "Download failed: SHA-256", 0) == 0);
    }
    EXPECT_TRUE(found) << out.text();
}

// --- real downloads from the loopback server ------------------------------------

class DownloadServerTest : public ::testing::Test {
protected:
    // One server serves the whole suite, so routes and the request log carry over from test to
    // test. Tests therefore use paths of their own and compare request counts as differences.
    static void SetUpTestSuite() { server_ = new HttpsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The client is given the server's own CA file, without which its certificate could not be
        // verified.
        scope_ = std::make_unique<ClientScope>(server_->ca_file());
        // Only the path is set here; the folder does not exist until the download or the test
        // creates it.
        target_ = tmp_.path() / "install";
    }
    void TearDown() override { scope_.reset(); }

    // Packs the entries in format f whatever the path says, which lets a test serve an archive
    // whose name promises another kind.
    void serve(const std::string& path, ArchiveFormat f, const std::vector<ArchiveEntry>& e) {
        server_->set_route(path, HttpRoute::ok(test::archive_bytes(f, e)));
    }
    // Plain form of the call, without callback or digest. Callers hand over their capture, so it
    // is already running when the first line is printed.
    bool run(const std::string& path, CoutCapture& out) {
        return download_and_extract(server_->url(path), target_.string());
    }

    // Static because SetUpTestSuite runs before any fixture object exists.
    static HttpsServer* server_;
    TempDir tmp_;
    fs::path target_;
    std::unique_ptr<ClientScope> scope_;
};
HttpsServer* DownloadServerTest::server_ = nullptr;

// Covers an error status, a redirect from HTTPS down to plain HTTP, and a body that ends early.
// All three must look alike to the user: the opening line, one failure line, and no target folder.
TEST_F(DownloadServerTest, HttpFailuresAreDownloadFailures) {
    HttpsServer plain({}, /*tls=*/false);
    std::string noise(40000, '\0');
    unsigned state = 12345;
    for (auto& ch : noise) {
        // A fixed-seed generator gives bytes that hardly compress yet are the same on every run.
        // The highest byte is taken because the low bits of such a generator repeat after short
        // periods. Unsigned overflow wraps by definition.
        state = state * 1103515245u + 12345u;
        ch = static_cast<char>(state >> 24);
    }
    HttpRoute cut = HttpRoute::ok(test::archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", noise)}));
    // Far below the 40000 bytes of noise, so the body ends in the middle of the archive.
    cut.cut_after = 1000;
    server_->set_route("/gone.zip", HttpRoute::error(404));
    server_->set_route("/to-http.zip", HttpRoute::redirect(plain.url("/b.zip")));
    server_->set_route("/cut.zip", cut);
    for (const char* path : {"/gone.zip", "/to-http.zip", "/cut.zip"}) {
        CoutCapture out;
        EXPECT_FALSE(run(path, out)) << path;
        auto lines = out.lines();
        // Exactly two lines also proves that no "Download completed" line was printed, and it
        // makes the index below valid.
        ASSERT_EQ(lines.size(), 2u) << out.text();
        EXPECT_EQ(lines[0], std::string(kTag) + "Downloading from " + server_->url(path) + "...");
        EXPECT_EQ(lines[1].rfind(std::string(kTag) + "Download failed: ", 0), 0u) << lines[1];
        EXPECT_FALSE(fs::exists(target_)) << path;
    }
    // The redirect must be refused before a request is made, not after the plain server has
    // answered.
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(DownloadServerTest, UntrustedCertificateIsADownloadFailure) {
    serve("/a.zip", ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", "x")});
    // Takes over from the fixture's scope for this test, so the request runs without the server's
    // CA file.
    ClientScope system_store(std::string(""));
    CoutCapture out;
    EXPECT_FALSE(run("/a.zip", out));
    ASSERT_EQ(out.lines().size(), 2u) << out.text();
    EXPECT_EQ(out.lines()[1].rfind(std::string(kTag) + "Download failed: ", 0), 0u);
}

// Combines a relative redirect with a chunked body, which carries no Content-Length. The announced
// address is the one asked for, not the one redirected to, and with no build folder to lift there
// are no moving or cleanup lines.
TEST_F(DownloadServerTest, FlatArchiveStaysWhereItLands) {
    HttpRoute chunked = HttpRoute::ok(test::archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", "exe")}));
    chunked.chunked = true;
    server_->set_route("/flat.zip", chunked);
    server_->set_route("/redirected.zip", HttpRoute::redirect("/flat.zip"));
    CoutCapture out;
    EXPECT_TRUE(run("/redirected.zip", out)) << out.text();
    EXPECT_EQ(test::read_file(target_ / "ffmpeg"), "exe");
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               std::string(kTag) + "Downloading from " + server_->url("/redirected.zip") + "...",
                               std::string(kTag) + "Download completed successfully.",
                               std::string(kTag) + "Extracting to " + target_.string() + "...",
                               std::string(kTag) + "Extraction completed successfully."}));
}

// Here the transport decides the piece sizes, so the test checks properties of the series instead
// of exact values.
TEST_F(DownloadServerTest, ProgressOverHttps) {
    std::string noise(100000, '\0');
    unsigned state = 99;
    for (auto& ch : noise) {
        state = state * 1103515245u + 12345u;
        ch = static_cast<char>(state >> 24);
    }
    const std::string body = test::archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", noise)});
    server_->set_route("/p.zip", HttpRoute::ok(body));
    std::vector<int> calls;
    CoutCapture out;
    ASSERT_TRUE(download_and_extract(server_->url("/p.zip"), target_.string(), [&](int v) { calls.push_back(v); }));
    // The division rounds up, giving the fewest pieces of at most 8192 bytes: a body of 100000
    // bytes needs 13. More calls are allowed because the network may deliver shorter pieces. The
    // assertion also ensures that back() below has an element.
    ASSERT_GE(calls.size(), (body.size() + 8191) / 8192);
    // Equal neighbours are fine, since two short pieces can fall within the same percent.
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    EXPECT_EQ(calls.back(), 100);
    EXPECT_EQ(test::read_file(target_ / "ffmpeg"), noise);
}

// The observer asks for the stop from inside its first transfer call, so the download has to
// notice it before handing over a second piece.
TEST_F(DownloadServerTest, StopBetweenPiecesEndsTheDownloadOverHttps) {
    std::string noise(100000, '\0');
    unsigned state = 5;
    for (auto& ch : noise) {
        state = state * 1103515245u + 12345u;
        ch = static_cast<char>(state >> 24);
    }
    server_->set_route("/s.zip", HttpRoute::ok(test::archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", noise)})));
    struct StopAfterFirstPiece : OperationObserver {
        void transfer(long long done, long long) override {
            pieces.push_back(done);
            stop.request_stop();
        }
        std::vector<long long> pieces;
        StopSource stop;
    } obs;
    CoutCapture out;
    EXPECT_FALSE(download_and_extract(server_->url("/s.zip"), target_.string(), obs, obs.stop.get_token()));
    EXPECT_EQ(obs.pieces.size(), 1u);
    // The noise barely compresses, so the body is at least about this long; a first piece below it
    // shows that the stop came mid-transfer.
    EXPECT_LT(obs.pieces[0], static_cast<long long>(noise.size()));
    EXPECT_TRUE(out.has_line("[download_and_extract] Download failed: Download stopped")) << out.text();
    EXPECT_FALSE(fs::exists(target_ / "ffmpeg"));

    // A stop asked before the start asks the server for nothing.
    const size_t asked = server_->requests().size();
    // The token still carries the stop requested during the first download, so this call starts
    // out already stopped.
    EXPECT_FALSE(download_and_extract(server_->url("/s.zip"), target_.string(), obs, obs.stop.get_token()));
    EXPECT_EQ(server_->requests().size(), asked);
}

// Unpacks the same build folder from each format over an older installation. The mixed-case folder
// name must still be recognised, bin and lib move up into the target, and the rest of the folder,
// here doc, disappears with it.
TEST_F(DownloadServerTest, BuildFolderIsLiftedForEveryFormat) {
    const std::vector<ArchiveEntry> entries = {
        ArchiveEntry::dir("FFmpeg-7.1-Essentials_Build"),
        ArchiveEntry::file("FFmpeg-7.1-Essentials_Build/bin/ffmpeg", "new ffmpeg", 0755),
        ArchiveEntry::file("FFmpeg-7.1-Essentials_Build/bin/ffprobe", "new ffprobe", 0755),
        ArchiveEntry::symlink("FFmpeg-7.1-Essentials_Build/lib/libavutil.so", "libavutil.so.59"),
        ArchiveEntry::file("FFmpeg-7.1-Essentials_Build/lib/libavutil.so.59", "lib"),
        ArchiveEntry::file("FFmpeg-7.1-Essentials_Build/doc/readme.txt", "docs"),
        ArchiveEntry::file("LICENSE-top.txt", "beside"),
    };
    // The ending of the path decides which unpacker is expected, so each name must match its
    // format.
    for (auto [name, fmt] : {std::pair{"/b.zip", ArchiveFormat::Zip}, std::pair{"/b.tar.xz", ArchiveFormat::TarXz},
                             std::pair{"/b.tar.gz", ArchiveFormat::TarGz}}) {
        // Clears the previous round's result, so every format starts from the same stale files.
        fs::remove_all(target_);
        // Files that the archive also contains, under the names they have after lifting, must be
        // replaced.
        test::write_file(target_ / "ffmpeg", "old ffmpeg");
        test::write_file(target_ / "libavutil.so", "old lib");
        fs::create_directories(target_ / "ffmpeg-notes");  // not from the archive: left alone
        serve(name, fmt, entries);
        CoutCapture out;
        ASSERT_TRUE(run(name, out)) << name << "\n" << out.text();
        EXPECT_EQ(test::read_file(target_ / "ffmpeg"), "new ffmpeg");
        EXPECT_EQ(test::read_file(target_ / "ffprobe"), "new ffprobe");
        // The mask keeps the three execute bits, so 0755 gives 0111 whatever the read and write
        // bits are.
        EXPECT_EQ(test::mode_bits(target_ / "ffprobe") & 0111, 0111) << name;
        // The library is a link inside the archive but arrives as a regular file with the content
        // of its target.
        EXPECT_FALSE(fs::is_symlink(target_ / "libavutil.so"));
        EXPECT_EQ(test::read_file(target_ / "libavutil.so"), "lib");
        EXPECT_EQ(test::read_file(target_ / "LICENSE-top.txt"), "beside");
        EXPECT_FALSE(fs::exists(target_ / "FFmpeg-7.1-Essentials_Build"));
        EXPECT_TRUE(fs::is_directory(target_ / "ffmpeg-notes"));
        auto lines = out.lines();
        // Without this, size() - 3 would wrap around to a huge index on short output.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3], std::string(kTag) + "Moving binaries from bin/ subdirectory...");
        EXPECT_EQ(lines[lines.size() - 2], std::string(kTag) + "Moving shared libraries from lib/ subdirectory...");
        EXPECT_EQ(lines.back(), std::string(kTag) + "Cleanup complete.");
    }
}

TEST_F(DownloadServerTest, OtherFolderLayouts) {
    // A folder not named like ffmpeg stays as unpacked.
    serve("/other.zip", ArchiveFormat::Zip, {ArchiveEntry::file("tools/bin/ffmpeg", "x")});
    {
        CoutCapture out;
        EXPECT_TRUE(run("/other.zip", out));
        // The listing includes folders, so it shows the whole tree at its original depth.
        EXPECT_EQ(entries_of(target_), (std::vector<std::string>{"tools", "tools/bin", "tools/bin/ffmpeg"}));
        EXPECT_FALSE(out.has_line(std::string(kTag) + "Cleanup complete."));
    }
    // A build folder with neither bin nor lib is just removed.
    fs::remove_all(target_);
    serve("/nobin.zip", ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg-build/README", "r")});
    {
        CoutCapture out;
        EXPECT_TRUE(run("/nobin.zip", out));
        EXPECT_TRUE(entries_of(target_).empty());
        EXPECT_EQ(out.lines().back(), std::string(kTag) + "Cleanup complete.");
    }
    // bin/ holding a folder fails before anything reaches the target: no copy and no
    // build folder is left, and no staging folder either.
    fs::remove_all(target_);
    // a_first sorts before z_sub, so a copy going file by file would have placed it before meeting
    // the folder. The empty target shows that this does not happen.
    serve("/subdir.tar.gz", ArchiveFormat::TarGz,
          {ArchiveEntry::file("ffmpeg-x/bin/a_first", "1"), ArchiveEntry::file("ffmpeg-x/bin/z_sub/inner", "2")});
    {
        CoutCapture out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(run("/subdir.tar.gz", out));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Traceback"), std::string::npos);
        EXPECT_TRUE(entries_of(target_).empty());
        // The staging folder is created beside the target, so a leftover would appear next to
        // "install".
        EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"install"}));
        // Errno 21 is EISDIR on Linux, the error for a folder found where a file is expected.
        EXPECT_EQ(out.lines().back().rfind(std::string(kTag) + "Error during download/extract: [Errno 21]", 0), 0u)
            << out.text();
    }
}

TEST_F(DownloadServerTest, WrongArchiveKindIsABadArchive) {
    // The name in the address sets the expected kind, and the content is not used to choose
    // another unpacker.
    serve("/really-a-tar.zip", ArchiveFormat::TarGz, {ArchiveEntry::file("ffmpeg", "x")});
    server_->set_route("/garbage.tar.xz", HttpRoute::ok("this is not an archive at all"));
    // A tar without the compression its name promises is the wrong kind as well.
    serve("/plain-tar.tar.xz", ArchiveFormat::Tar, {ArchiveEntry::file("ffmpeg", "x")});
    serve("/plain-tar.tar.gz", ArchiveFormat::Tar, {ArchiveEntry::file("ffmpeg", "x")});
    serve("/xz-tar.tar.gz", ArchiveFormat::TarXz, {ArchiveEntry::file("ffmpeg", "x")});
    for (const char* path :
         {"/really-a-tar.zip", "/garbage.tar.xz", "/plain-tar.tar.xz", "/plain-tar.tar.gz", "/xz-tar.tar.gz"}) {
        CoutCapture out;
        // The download itself succeeds here; the failure comes from unpacking and must leave the
        // target empty.
        EXPECT_FALSE(run(path, out));
        EXPECT_EQ(out.lines().back().rfind(std::string(kTag) + "Extraction failed: Bad archive file. ", 0), 0u)
            << out.text();
        EXPECT_TRUE(entries_of(target_).empty());
    }
}

// One archive that must be refused. The name goes into the served path and the failure messages,
// and the format selects the path's ending.
struct HostileCase {
    const char* name;
    ArchiveFormat format;
    std::vector<ArchiveEntry> entries;
};

// Each archive holds a member whose path or link target leaves the folder, or one that is written
// through a link. The whole archive is refused, not just that member: in parent_step the harmless
// ok.txt comes first and still must not appear in the target.
TEST_F(DownloadServerTest, HostileMembersWriteNothingOutside) {
    // "ffmpeg/../../escape.txt" resolves to "../escape.txt", one level above the root, so looking
    // at the first component alone is not enough. through_link shows that writing through a link
    // is refused even when the link points inside.
    const std::vector<HostileCase> cases = {
        {"parent_step", ArchiveFormat::TarGz, {ArchiveEntry::file("ok.txt", "1"), ArchiveEntry::file("../escape.txt", "x")}},
        {"parent_step_zip", ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg/../../escape.txt", "x")}},
        {"absolute", ArchiveFormat::TarXz, {ArchiveEntry::file("/tmp/qvr-absolute-escape.txt", "x")}},
        {"symlink_out", ArchiveFormat::TarGz, {ArchiveEntry::symlink("ffmpeg", "../../escape.txt")}},
        {"symlink_abs", ArchiveFormat::Zip, {ArchiveEntry::symlink("ffmpeg", "/etc/passwd")}},
        {"hardlink_out", ArchiveFormat::TarGz, {ArchiveEntry::hardlink("ffmpeg", "../escape.txt")}},
        {"hardlink_abs", ArchiveFormat::TarGz, {ArchiveEntry::hardlink("ffmpeg", "/etc/passwd")}},
        {"through_link", ArchiveFormat::TarGz,
         {ArchiveEntry::dir("inside"), ArchiveEntry::symlink("hop", "inside"), ArchiveEntry::file("hop/x", "x")}},
        {"through_link_out", ArchiveFormat::Zip,
         {ArchiveEntry::symlink("out", ".."), ArchiveEntry::file("out/escape.txt", "x")}},
    };
    for (const auto& c : cases) {
        // This removes the temporary folder itself; the next line creates it again together with
        // the empty target.
        fs::remove_all(tmp_.path());
        fs::create_directories(target_);
        const std::string path = std::string("/hostile-") + c.name +
                                 (c.format == ArchiveFormat::Zip ? ".zip"
                                  : c.format == ArchiveFormat::TarXz ? ".tar.xz" : ".tar.gz");
        serve(path, c.format, c.entries);
        CoutCapture out;
        EXPECT_FALSE(run(path, out)) << c.name;
        EXPECT_EQ(out.lines().back().rfind(std::string(kTag) + "Extraction failed: Bad archive file. ", 0), 0u)
            << c.name << "\n" << out.text();
        // A member stepping up one level would land beside "install", and a partly unpacked one
        // inside it, so this single listing catches both.
        EXPECT_EQ(entries_of(tmp_.path()), (std::vector<std::string>{"install"})) << c.name;
        // An absolute path would bypass the temporary folder, so it needs a check of its own.
        EXPECT_FALSE(fs::exists("/tmp/qvr-absolute-escape.txt"));
    }
}

// The counterpart of the refused archives: links are allowed as long as they resolve inside the
// folder.
TEST_F(DownloadServerTest, LinksThatStayInsideAreKept) {
    // A hard link names its target from the archive root, a symlink from its own folder. So
    // "../a.txt" in data/sub means data/a.txt and stays inside despite the "..".
    serve("/links.tar.gz", ArchiveFormat::TarGz,
          {ArchiveEntry::file("data/a.txt", "payload"), ArchiveEntry::hardlink("data/b.txt", "data/a.txt"),
           ArchiveEntry::symlink("data/c.txt", "a.txt"), ArchiveEntry::symlink("data/sub/d.txt", "../a.txt")});
    CoutCapture out;
    ASSERT_TRUE(run("/links.tar.gz", out)) << out.text();
    EXPECT_EQ(test::read_file(target_ / "data" / "b.txt"), "payload");
    // Outside a lifted build folder a symlink stays a symlink and is not turned into a copy.
    EXPECT_TRUE(fs::is_symlink(target_ / "data" / "c.txt"));
    EXPECT_EQ(test::read_file(target_ / "data" / "sub" / "d.txt"), "payload");
}

// Here the links are already on disk, where checking the archive's own names cannot reveal them.
// The first half places a folder link named like the build folder, the second places file links
// where members will land.
TEST_F(DownloadServerTest, ExistingLinkInTargetCannotRedirectMembers) {
    TempDir outside;
    fs::create_directories(target_);
    fs::create_directory_symlink(outside.path(), target_ / "ffmpeg-dir");
    serve("/via.tar.gz", ArchiveFormat::TarGz, {ArchiveEntry::file("ffmpeg-dir/bin/ffmpeg", "x")});
    CoutCapture out;
    // The build folder is laid out beside the target, so the link named like it is
    // never written through; the lifted ffmpeg lands in the target itself.
    EXPECT_TRUE(run("/via.tar.gz", out)) << out.text();
    EXPECT_TRUE(entries_of(outside.path()).empty());
    EXPECT_EQ(test::read_file(target_ / "ffmpeg"), "x");

    // Links sitting where members or lifted files go are replaced, never written through.
    fs::remove_all(target_);
    fs::create_directories(target_);
    test::write_file(outside / "victim", "untouched");
    // The three names cover the three ways into the target: a top-level member, a file lifted from
    // bin and one lifted from lib.
    for (const char* name : {"top.txt", "ffmpeg", "libavcodec.so"}) {
        fs::create_symlink(outside / "victim", target_ / name);
    }
    serve("/over.tar.xz", ArchiveFormat::TarXz,
          {ArchiveEntry::file("top.txt", "new top"), ArchiveEntry::file("ffmpeg-6/bin/ffmpeg", "new ffmpeg"),
           ArchiveEntry::file("ffmpeg-6/lib/libavcodec.so", "new lib")});
    CoutCapture out2;
    EXPECT_TRUE(run("/over.tar.xz", out2)) << out2.text();
    // Reading the target alone would not tell a replaced link from one written through, since both
    // give the new text. The untouched victim and the missing links settle it.
    EXPECT_EQ(test::read_file(outside / "victim"), "untouched");
    for (const char* name : {"top.txt", "ffmpeg", "libavcodec.so"}) {
        EXPECT_FALSE(fs::is_symlink(target_ / name)) << name;
    }
    EXPECT_EQ(test::read_file(target_ / "libavcodec.so"), "new lib");
}

}  // namespace
}  // namespace qvr
