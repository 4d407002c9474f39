// The legacy download worker: its decision by installed and requested mode, its
// downloads through the loopback HTTPS server with progress and stops, its staged
// extraction and the replacement of the installed build.
#include "gui/legacy_downloader.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "dialog_test_support.h"
#include "provisioning/lgpl_backup.h"

using namespace qvr;
using namespace qvr::dialogtest;
using namespace qvr::prov2test;
using qvr::test::ArchiveEntry;
using qvr::test::ArchiveFormat;
using qvr::test::HttpRoute;
using qvr::test::TempDir;
using qvr::test::archive_bytes;
using qvr::test::read_file;
using qvr::test::write_file;

namespace {

// Every signal of a worker, in order: "status <text>", "progress <n>", "error <text>",
// "success", "finished".
struct Recorder {
    // The log is declared before ctx and so outlives it: destroying ctx cuts the connections
    // before the log they write to goes away.
    SignalLog log;
    QObject ctx;
    // ctx belongs to the thread that builds the recorder. With the default type, a worker emitting
    // on that same thread is logged at once inside the emit, while one emitting on another thread
    // has its entries queued until the recorder's thread processes events.
    explicit Recorder(FFmpegDownloaderWorker& w, Qt::ConnectionType type = Qt::AutoConnection) {
        QObject::connect(&w, &FFmpegDownloaderWorker::status_update, &ctx,
                         [this](const QString& s) { log.add("status " + s.toStdString()); }, type);
        QObject::connect(&w, &FFmpegDownloaderWorker::progress, &ctx,
                         [this](int p) { log.add("progress " + std::to_string(p)); }, type);
        QObject::connect(&w, &FFmpegDownloaderWorker::error, &ctx,
                         [this](const QString& s) { log.add("error " + s.toStdString()); }, type);
        QObject::connect(&w, &FFmpegDownloaderWorker::success, &ctx, [this] { log.add("success"); }, type);
        QObject::connect(&w, &FFmpegDownloaderWorker::finished, &ctx, [this] { log.add("finished"); }, type);
    }
    std::vector<std::string> all() const { return log.entries(); }
    // Everything but the progress entries.
    std::vector<std::string> texts() const {
        // The number of progress entries depends on the size of the body, so tests that compare
        // whole sequences leave them out.
        std::vector<std::string> out;
        for (const auto& e : log.entries())
            if (e.rfind("progress ", 0) != 0) out.push_back(e);
        return out;
    }
    std::vector<int> progress() const {
        std::vector<int> out;
        // Nine is the length of "progress " with its space, so "progress 42" yields 42.
        for (const auto& e : log.entries())
            if (e.rfind("progress ", 0) == 0) out.push_back(std::stoi(e.substr(9)));
        return out;
    }
    int count(const std::string& entry) const {
        int n = 0;
        // The comparison is on the whole entry including its kind, so "success" does not match a
        // status text that mentions success.
        for (const auto& e : log.entries()) n += e == entry;
        return n;
    }
};

// A temporary installation with a development host on it, the loopback server and a
// private temporary directory (where the archives must go).
struct Install {
    // The order of the members matters: the environment holds a client that points into the
    // loopback, so it is declared after it and destroyed before it, and the temporary folder goes
    // last.
    TempDir t;
    fs::path dir = t / "install";
    fs::path tmp = t / "tmp";
    Loopback lb;
    std::unique_ptr<Environment> env;
    std::unique_ptr<TmpDirEnvScope> tmpdir;

    Install() {
        fs::create_directories(dir);
        fs::create_directories(tmp);
        tmpdir = std::make_unique<TmpDirEnvScope>(tmp.string());
    }
    // Kept out of the constructor so that a test can put its own host or client into env first.
    // worker() calls this just when env is still empty.
    void start() { env = std::make_unique<Environment>(dev_host(dir), lb.client()); }
    // The address is made up and leads to the loopback server once serve() has entered it in the
    // table.
    std::string url(const std::string& name) const { return "https://downloads.example/" + name; }
    void serve(const std::string& name, const HttpRoute& route) { lb.serve(url(name), "/" + name, route); }
    std::unique_ptr<FFmpegDownloaderWorker> worker(std::vector<std::string> urls, FFmpegMode mode) {
        // The environment must be in force before a worker runs, and a test that already set env
        // keeps the one it chose.
        if (!env) start();
        return std::make_unique<FFmpegDownloaderWorker>(std::move(urls), mode, std::nullopt, dir.string());
    }
    // Entries left in the temporary directory and hidden staging folders in the install.
    std::vector<std::string> leftovers() const {
        // The temporary directory must end up completely empty, so everything in it counts. The
        // install directory rightly holds other files, so there only names that begin with the
        // staging prefix count.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().string());
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(".qvr-download-", 0) == 0) out.push_back(e.path().string());
        return out;
    }
};

bool executable(const fs::path& p) {
    // All three execute bits are required: 0755 & 0111 gives 0111 and passes, 0644 gives 0 and
    // 0744 gives 0100, which both fail. A path that cannot be examined counts as not executable.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0111) == 0111;
}

// Keeps the order of the lines, so a result can be compared with the sequence of archives that
// produced them.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

}  // namespace

// run() does not reset a stop that came before it. An LGPL build is installed and GPL is
// requested, which would normally begin with a backup; the exact signal list and the absent
// ThirdParty folder show that the run never got that far.
TEST(LegacyDownloader, StopBeforeTheStartDetectsAndDownloadsNothing) {
    Install in;
    install_fake_build(in.dir, "libkvazaar");
    in.serve("gpl.tar.xz", HttpRoute::ok(gpl_build_archive()));
    auto w = in.worker({in.url("gpl.tar.xz")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->stop();
    w->run();
    EXPECT_EQ(rec.all(),
              (std::vector<std::string>{"status Starting GPL FFmpeg download...", "status Process cancelled.", "finished"}));
    EXPECT_EQ(in.lb.hits("/gpl.tar.xz"), 0);
    EXPECT_FALSE(fs::exists(in.dir / "ThirdParty"));
}

// The requested mode equals the one detected from the fake build's encoder, libkvazaar for LGPL
// and libx265 for GPL. The run then reports success without a request, and the unchanged script
// shows that nothing was reinstalled.
TEST(LegacyDownloader, SameModeInstalledIsSuccessWithoutChanges) {
    for (const auto& [encoder, mode, text] :
         {std::tuple{"libkvazaar", FFmpegMode::LGPL, "LGPL FFmpeg already installed"},
          std::tuple{"libx265", FFmpegMode::GPL, "GPL FFmpeg already installed"}}) {
        Install in;
        install_fake_build(in.dir, encoder);
        CoutCapture cap;
        // This address has no route; the hit count below shows that it was not asked for.
        auto w = in.worker({in.url("never.zip")}, mode);
        Recorder rec(*w);
        w->run();
        EXPECT_EQ(rec.all(), (std::vector<std::string>{"status Starting " + std::string(mode == FFmpegMode::GPL ? "GPL" : "LGPL") +
                                                           " FFmpeg download...",
                                                       std::string("status ") + text, "success",
                                                       "status Process finished.", "finished"}));
        EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script(encoder));
        EXPECT_EQ(in.lb.hits("/never.zip"), 0);
    }
}

// GPL over the LGPL build: backup, download with progress, staged extraction, then the
// old build's own files are replaced; other files of the directory stay.
TEST(LegacyDownloader, GplOverLgplInstallsWithBackupProgressAndLicenseFiles) {
    Install in;
    // The encoder the fake script lists is what makes this an LGPL installation, and so what
    // triggers the backup before the switch.
    install_fake_build(in.dir, "libkvazaar");
    // Three kinds of neighbours: a library with an FFmpeg name that must go with the old build, a
    // library with a foreign name that must stay although it is also an .so file, and a plain user
    // file.
    write_file(in.dir / "libavcodec.so", "lgpl codec");
    write_file(in.dir / "libmine.so", "not ffmpeg's");
    write_file(in.dir / "notes.txt", "user notes");
    // The name contains "ffmpeg", yet the folder did not come out of the archive, so the removal
    // of the unpacked build folder must not touch it.
    fs::create_directories(in.dir / "old-ffmpeg-folder");
    // The binaries are stored without execute bits, so the executable() checks further down prove
    // that the installation sets them.
    const std::string body = gpl_build_archive(ArchiveFormat::TarXz, 0644);
    in.serve("gpl.tar.xz", HttpRoute::ok(body));
    CoutCapture cap;
    auto w = in.worker({in.url("gpl.tar.xz")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();

    const std::vector<std::string> texts = rec.texts();
    // Fatal because the indexed checks below need exactly this many entries. The order they pin
    // matters: the backup comes before the download, and the old binaries are cleaned up only
    // after the new ones have been extracted.
    ASSERT_EQ(texts.size(), 14u) << joined(texts) << cap.text();
    EXPECT_EQ(texts[0], "status Starting GPL FFmpeg download...");
    EXPECT_EQ(texts[1], "status Backing up locally-built LGPL FFmpeg before switching to GPL...");
    EXPECT_EQ(texts[2], "status Downloading from " + in.url("gpl.tar.xz") + "...");
    EXPECT_EQ(texts[3], "status Download completed successfully.");
    // The archive's temporary name is not known beforehand, so it is read from the worker after
    // the run.
    EXPECT_EQ(texts[4], "status Extracting " + *w->save_path + " to " + in.dir.string() + "...");
    EXPECT_EQ(texts[5], "status Extraction completed successfully.");
    EXPECT_EQ(texts[6], "status Moving binaries to current directory...");
    EXPECT_EQ(texts[7], "status Cleanup complete.");
    EXPECT_EQ(texts[8], "status Cleaning up old FFmpeg binaries...");
    EXPECT_EQ(texts[9], "status Creating license files...");
    EXPECT_EQ(texts[10], "status GPL FFmpeg installed successfully!");
    EXPECT_EQ(texts[11], "success");
    EXPECT_EQ(texts[12], "status Process finished.");
    EXPECT_EQ(texts[13], "finished");

    // One progress signal per piece of the body, the last at 100, then 0 for the extraction.
    const std::vector<int> p = rec.progress();
    // Rounds up to whole pieces of 8192 bytes: a body of 20000 bytes gives 28191 / 8192 = 3, and
    // one of exactly 8192 gives 16383 / 8192 = 1. The extraction adds one more signal.
    const size_t pieces = (body.size() + 8191) / 8192;
    ASSERT_EQ(p.size(), pieces + 1);
    EXPECT_EQ(p.back(), 0);  // the extraction
    EXPECT_EQ(p[p.size() - 2], 100);
    // The final 0 is left out of the range, since it would break the rising order.
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end() - 1));

    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libx265"));
    EXPECT_TRUE(executable(in.dir / "ffmpeg"));
    EXPECT_TRUE(executable(in.dir / "ffprobe"));
    // The old build's library is gone from the install directory but survives in the backup, as
    // checked below.
    EXPECT_FALSE(fs::exists(in.dir / "libavcodec.so"));
    EXPECT_EQ(read_file(in.dir / "libmine.so"), "not ffmpeg's");
    EXPECT_EQ(read_file(in.dir / "notes.txt"), "user notes");
    EXPECT_TRUE(fs::is_directory(in.dir / "old-ffmpeg-folder"));
    EXPECT_FALSE(fs::exists(in.dir / "ffmpeg-n8.0-latest-linux64-gpl-8.0"));
    // The backup holds the LGPL script, so it was taken before the new binary replaced the old
    // one.
    EXPECT_EQ(read_file(in.dir / "ThirdParty" / "lgpl-build" / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    EXPECT_EQ(read_file(in.dir / "ThirdParty" / "lgpl-build" / "libavcodec.so"), "lgpl codec");
    // The text is the loopback server's short answer for the GPL license address, so the license
    // file was fetched during the run and matches the new mode.
    EXPECT_EQ(read_file(in.dir / "ThirdParty" / "LICENSE.txt"), "GPL LICENSE (test copy)\n");
    EXPECT_TRUE(in.leftovers().empty()) << joined(in.leftovers());
    EXPECT_TRUE(has_in_order(cap.lines(), {"DEBUG: Extracted folders: ['ffmpeg-n8.0-latest-linux64-gpl-8.0']",
                                           "DEBUG: Items in bin folder: ['ffmpeg', 'ffprobe']"}))
        << cap.text();
}

// The sequence the window of this path sees when the worker runs on its own thread.
TEST(LegacyDownloader, OnItsOwnThreadSignalsArriveQueuedInOrder) {
    Install in;
    in.serve("gpl.zip", HttpRoute::ok(gpl_build_archive(ArchiveFormat::Zip)));
    CoutCapture cap;
    auto w = in.worker({in.url("gpl.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    QThread thread;
    w->moveToThread(&thread);
    // The worker now lives on the new thread, so its run() executes there when the thread starts.
    // The finished signal then asks the thread to quit, without which its event loop would go on
    // for ever.
    QObject::connect(&thread, &QThread::started, w.get(), &FFmpegDownloaderWorker::run);
    QObject::connect(w.get(), &FFmpegDownloaderWorker::finished, &thread, &QThread::quit);
    // Connected before start(), so the end of the thread is counted no matter how early it comes.
    QSignalSpy ended(&thread, &QThread::finished);
    thread.start();
    // The thread may end before the wait begins: the spy counts it then already.
    ASSERT_TRUE(!ended.isEmpty() || ended.wait(30000));
    // Entries may still be queued for the recorder when the wait returns; this delivers them
    // before the log is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(rec.log.all_on_gui_thread());
    const auto texts = rec.texts();
    ASSERT_GE(texts.size(), 3u);
    // Counted from the end, because this test cares about how the run closes and not about how
    // many steps came before.
    EXPECT_EQ(texts[texts.size() - 3], "success");
    EXPECT_EQ(texts[texts.size() - 2], "status Process finished.");
    EXPECT_EQ(texts.back(), "finished");
    EXPECT_EQ(rec.count("finished"), 1);
    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libx265"));
}

// The backup is the way back to LGPL, so a switch to GPL must not go on without one. The run
// reports the error and finishes with no request sent and the installed binary unchanged.
TEST(LegacyDownloader, FailedBackupStopsBeforeAnythingIsDownloaded) {
    Install in;
    install_fake_build(in.dir, "libkvazaar");
    // A plain file with the folder's name makes creating the folder fail.
    write_file(in.dir / "ThirdParty", "a file where the backup folder must go");
    in.serve("gpl.tar.xz", HttpRoute::ok(gpl_build_archive()));
    CoutCapture cap;
    auto w = in.worker({in.url("gpl.tar.xz")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    const auto texts = rec.texts();
    // Start, backup, error and the two closing entries; a download attempt would add more.
    ASSERT_EQ(texts.size(), 5u) << joined(texts);
    EXPECT_EQ(texts[1], "status Backing up locally-built LGPL FFmpeg before switching to GPL...");
    EXPECT_EQ(texts[2].rfind("error LGPL backup failed", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3], "status Process finished.");
    EXPECT_EQ(in.lb.hits("/gpl.tar.xz"), 0);
    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
}

// An ffmpeg that gives no encoder listing may be the LGPL build: neither a download
// over it nor a restore of the backup in its place.
TEST(LegacyDownloader, DetectionWithoutAnAnswerChangesNothing) {
    // Both directions are tried, since each has its own way to do harm: GPL would overwrite the
    // unknown build, and LGPL would put the backup over it.
    for (const FFmpegMode mode : {FFmpegMode::GPL, FFmpegMode::LGPL}) {
        const std::string name = mode == FFmpegMode::GPL ? "GPL" : "LGPL";
        SCOPED_TRACE(name);
        Install in;
        // The script lists the encoder but exits with 1, and a failing command does not count as
        // an answer.
        install_fake_build(in.dir, "libkvazaar", false, true, /*exit_code=*/1);
        // A usable backup is present, so the LGPL round could restore it; that it does not is a
        // decision and not a lack of means.
        install_fake_build(in.dir / "ThirdParty" / "lgpl-build", "libkvazaar");
        in.serve("build.tar.xz", HttpRoute::ok(gpl_build_archive()));
        CoutCapture cap;
        auto w = in.worker({in.url("build.tar.xz")}, mode);
        Recorder rec(*w);
        w->run();
        EXPECT_EQ(rec.texts(), (std::vector<std::string>{
                                   "status Starting " + name + " FFmpeg download...",
                                   "error Cannot tell the installed FFmpeg mode (FFmpeg command failed with code 1); "
                                   "nothing was changed",
                                   "status Process finished.", "finished"}));
        EXPECT_EQ(in.lb.hits("/build.tar.xz"), 0);
        EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libkvazaar", 1));
        // The folder still holds exactly one entry, the backup placed there above, so neither
        // license files nor anything else was added.
        EXPECT_EQ(std::distance(fs::directory_iterator(in.dir / "ThirdParty"), fs::directory_iterator()), 1);
    }
}

// The sole address is the marker for a local build, which cannot be downloaded, so the success
// here can come from nothing but the backup. No license step appears in the exact list either.
TEST(LegacyDownloader, LgplComesBackFromTheBackupWithoutDownload) {
    Install in;
    install_fake_build(in.dir, "libx265");
    install_fake_build(in.dir / "ThirdParty" / "lgpl-build", "libkvazaar");
    CoutCapture cap;
    auto w = in.worker({ffmpegdl::LOCAL_BUILD}, FFmpegMode::LGPL);
    Recorder rec(*w);
    w->run();
    EXPECT_EQ(rec.all(), (std::vector<std::string>{
                             "status Starting LGPL FFmpeg download...",
                             "status Attempting to restore locally-built LGPL FFmpeg from backup...",
                             "status Locally-built LGPL FFmpeg restored from backup successfully!", "success",
                             "status Process finished.", "finished"}))
        << cap.text();
    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
}

// A failed restore goes on to the download list; the local build cannot be downloaded,
// and the GPL build stays installed.
TEST(LegacyDownloader, FailedRestoreThenLocalBuildKeepsTheInstalledBuild) {
    Install in;
    install_fake_build(in.dir, "libx265");
    install_fake_build(in.dir / "ThirdParty" / "lgpl-build", "libx265");  // fails the libkvazaar check
    CoutCapture cap;
    auto w = in.worker({ffmpegdl::LOCAL_BUILD}, FFmpegMode::LGPL);
    Recorder rec(*w);
    w->run();
    const auto texts = rec.texts();
    // Start, restore attempt, failed restore, local-build error and the two closing entries. The
    // error follows the failed restore directly, without a "Downloading from" line, because the
    // marker is recognised before any request.
    ASSERT_EQ(texts.size(), 6u) << joined(texts);
    EXPECT_EQ(texts[2], "status Backup restore failed - will attempt download");
    EXPECT_EQ(texts[3],
              "error LGPL FFmpeg for Linux requires building from source.\n\nThis build includes libkvazaar HEVC "
              "encoder for LGPL compliance.\n\nTo build FFmpeg:\n  1. Run the build script: "
              "tests/build-lgpl-ffmpeg-linux.sh\n  2. The script will compile FFmpeg with libkvazaar support\n  3. "
              "Binaries will be placed in the correct location\n\nFor more information, see the build script in the "
              "tests/ directory.");
    EXPECT_EQ(texts[4], "status Process finished.");
    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libx265"));
    EXPECT_TRUE(in.leftovers().empty());
}

// With no ffmpeg present there is no mode to detect and nothing to back up. An LGPL request still
// looks for a backup first, says that there is none, and then takes the address list.
TEST(LegacyDownloader, NoBackupAndNoFfmpegGoesToTheDownloads) {
    Install in;
    in.serve("lgpl.zip", HttpRoute::ok(gpl_build_archive(ArchiveFormat::Zip)));
    CoutCapture cap;
    auto w = in.worker({in.url("lgpl.zip")}, FFmpegMode::LGPL);
    Recorder rec(*w);
    w->run();
    const auto texts = rec.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1], "status No LGPL backup found - will check for download or require local build");
    EXPECT_EQ(texts[2], "status Downloading from " + in.url("lgpl.zip") + "...");
    EXPECT_EQ(rec.count("success"), 1);
}

// One address of three fails: the others are still fetched, nothing is installed.
TEST(LegacyDownloader, FailedAddressKeepsTheInstalledBuildAndTriesTheRest) {
    Install in;
    install_fake_build(in.dir, "libkvazaar");
    // One archive for each program, as in the macOS row. The "new" contents differ from the
    // installed script, so even a partial installation would show.
    in.serve("ffmpeg.zip", HttpRoute::ok(archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", "new")})));
    in.serve("ffprobe.zip", HttpRoute::error(404));
    in.serve("ffplay.zip", HttpRoute::ok(archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffplay", "new")})));
    CoutCapture cap;
    auto w = in.worker({in.url("ffmpeg.zip"), in.url("ffprobe.zip"), in.url("ffplay.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    EXPECT_EQ(rec.count("success"), 0);
    EXPECT_EQ(rec.count("status Download completed successfully."), 2);
    // The message names the loopback address, because the client had already replaced the
    // requested one when the server answered.
    EXPECT_EQ(rec.count("error Download failed: 404 Client Error: Not Found for url: " +
                        in.lb.server->url("/ffprobe.zip")),
              1)
        << joined(rec.texts());
    EXPECT_EQ(in.lb.hits("/ffplay.zip"), 1);
    EXPECT_EQ(rec.texts().back(), "finished");
    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    // This archive arrived intact, but nothing may be installed while another address of the same
    // run has failed.
    EXPECT_FALSE(fs::exists(in.dir / "ffplay"));
    // The flag outlives the failed address although the later download succeeds.
    EXPECT_TRUE(w->errorflag);
    EXPECT_TRUE(in.leftovers().empty()) << joined(in.leftovers());
}

// A stop between two pieces ends that download at the next piece; the remaining
// addresses are not requested at all.
TEST(LegacyDownloader, StopBetweenChunksCancelsAndSendsNoFurtherRequest) {
    Install in;
    install_fake_build(in.dir, "libkvazaar");
    // The body is no archive at all, which does not matter: the run is stopped long before an
    // extraction.
    in.serve("big.zip", HttpRoute::ok(std::string(200000, 'x')));
    in.serve("next.zip", HttpRoute::ok("never"));
    CoutCapture cap;
    auto w = in.worker({in.url("big.zip"), in.url("next.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    FFmpegDownloaderWorker* raw = w.get();
    // With a direct connection the slot runs inside the worker's emit, so the stop is already set
    // when the second piece arrives. A queued call would wait for an event loop that run() does
    // not return to in the meantime.
    QObject::connect(raw, &FFmpegDownloaderWorker::progress, raw, [raw](int p) {
        if (p > 0) raw->stop();
    }, Qt::DirectConnection);
    w->run();
    // 100 * 8192 / 200000 is 4.096, cut to 4. The second piece emits no progress, since the stop
    // is noticed first.
    EXPECT_EQ(rec.progress(), (std::vector<int>{4}));  // 8192 of 200000
    const auto texts = rec.texts();
    // The second address is still announced and reported as cancelled; the hit count below shows
    // that this happens without a request.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "status Starting GPL FFmpeg download...",
                         "status Backing up locally-built LGPL FFmpeg before switching to GPL...",
                         "status Downloading from " + in.url("big.zip") + "...", "status Download cancelled.",
                         "status Downloading from " + in.url("next.zip") + "...", "status Download cancelled.",
                         "status Process cancelled.", "finished"}));
    EXPECT_EQ(in.lb.hits("/next.zip"), 0);
    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
    EXPECT_TRUE(in.leftovers().empty()) << joined(in.leftovers());
}

// A stop during the last extraction is noticed only afterwards: the build is installed,
// and the run closes as cancelled.
TEST(LegacyDownloader, StopDuringTheLastExtractionStillInstalls) {
    Install in;
    in.serve("gpl.tar.xz", HttpRoute::ok(gpl_build_archive()));
    CoutCapture cap;
    auto w = in.worker({in.url("gpl.tar.xz")}, FFmpegMode::GPL);
    Recorder rec(*w);
    FFmpegDownloaderWorker* raw = w.get();
    // The direct connection sets the stop while the worker announces the extraction, after its
    // download is complete and before anything is unpacked.
    QObject::connect(raw, &FFmpegDownloaderWorker::status_update, raw, [raw](const QString& s) {
        if (s.startsWith("Extracting ")) raw->stop();
    }, Qt::DirectConnection);
    w->run();
    const auto texts = rec.texts();
    ASSERT_GE(texts.size(), 4u);
    // Success is followed by the cancelled text instead of the finished one, so the two are
    // independent: success tells of the installation, the closing status tells of the stop.
    EXPECT_EQ(texts[texts.size() - 4], "status GPL FFmpeg installed successfully!");
    EXPECT_EQ(texts[texts.size() - 3], "success");
    EXPECT_EQ(texts[texts.size() - 2], "status Process cancelled.");
    EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libx265"));
}

// A stop while the server sends nothing ends the request well before data would come.
TEST(LegacyDownloader, StopWhileWaitingForDataEndsTheRequest) {
    Install in;
    HttpRoute slow = HttpRoute::ok("late body");
    // Far beyond the 20 second waits below, so the run cannot end in time by receiving its answer.
    slow.delay_s = 60;
    in.serve("slow.zip", slow);
    CoutCapture cap;
    auto w = in.worker({in.url("slow.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    QThread thread;
    w->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, w.get(), &FFmpegDownloaderWorker::run);
    QObject::connect(w.get(), &FFmpegDownloaderWorker::finished, &thread, &QThread::quit);
    QSignalSpy ended(&thread, &QThread::finished);
    thread.start();
    // The stop must meet a request in progress; earlier it would merely test the check made before
    // a request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return in.lb.hits("/slow.zip") == 1; }, 20000));
    const auto stopped_at = std::chrono::steady_clock::now();
    // Called directly from the test's thread. The worker's thread is busy inside run(), so a
    // queued call would not be handled until the download was over.
    w->stop();
    ASSERT_TRUE(ended.wait(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
    // Hands over the entries that were queued from the worker's thread before the log is compared.
    QCoreApplication::processEvents();
    const auto texts = rec.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "status Download cancelled.");
    EXPECT_EQ(texts[texts.size() - 2], "status Process cancelled.");
    EXPECT_EQ(rec.count("success"), 0);
}

// A percentage needs the announced length, so a response without one yields no progress during the
// download, although the download itself completes normally.
TEST(LegacyDownloader, NoProgressWithoutALength) {
    Install in;
    // A valid archive without any ffmpeg is enough to reach the extraction; whether the run
    // succeeds is not checked here.
    HttpRoute unsized = HttpRoute::ok(archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("readme.txt", "r")}));
    unsized.no_length = true;
    in.serve("unsized.zip", unsized);
    CoutCapture cap;
    auto w = in.worker({in.url("unsized.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    EXPECT_EQ(rec.progress(), (std::vector<int>{0}));  // the extraction's 0 only
    EXPECT_EQ(rec.count("status Download completed successfully."), 1);
}

namespace {

// A client whose response announces a given Content-Length and sends given pieces.
class ScriptedClient : public HttpClient {
public:
    // A string and not a number, so that a test can announce text that does not parse. Left empty,
    // it means that the response has no length.
    std::optional<std::string> content_length;
    std::vector<std::string> pieces;
    // Answers license requests as well, so a run with this client needs no server.
    std::string get_text(const std::string& url, double) override { return "license text of " + url; }
    void get_stream(const std::string&, const HttpStreamSink& sink) override {
        // The length is handed over before the first piece, as the percentages are computed from
        // it.
        sink.on_response(content_length);
        for (const auto& p : pieces) sink.on_chunk(p.data(), p.size());
    }
};

}  // namespace

// Percentages as computed, also above 100 when the body outgrows its announced length.
TEST(LegacyDownloader, ProgressIsComputedPerPieceUncapped) {
    Install in;
    auto client = std::make_shared<ScriptedClient>();
    const std::string archive = archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("readme.txt", "r")});
    // Announces half of the real size. For an archive of 120 bytes that is 60: the first piece of
    // 30 bytes gives 50, and the whole 120 bytes give 200.
    client->content_length = std::to_string(archive.size() / 2);
    client->pieces = {archive.substr(0, archive.size() / 4), archive.substr(archive.size() / 4)};
    // Set before worker() is called, which would otherwise install the loopback client.
    in.env = std::make_unique<Environment>(dev_host(in.dir), client);
    CoutCapture cap;
    auto w = in.worker({in.url("half.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    const double total = static_cast<double>(archive.size() / 2);
    // Each value counts all the bytes received so far, not just the latest piece, and is cut to a
    // whole number. The closing 0 belongs to the extraction.
    EXPECT_EQ(rec.progress(), (std::vector<int>{static_cast<int>(100.0 * (archive.size() / 4) / total),
                                                static_cast<int>(100.0 * archive.size() / total), 0}));
    EXPECT_GE(rec.progress()[1], 199);
}

// The error text has the form Python's int() gives for the same input, and the test pins it word
// for word. The run ends at this response: no download is reported as completed and no archive is
// left behind. Nothing was installed beforehand, so no backup line appears.
TEST(LegacyDownloader, ContentLengthThatIsNoNumberIsAnUnexpectedError) {
    Install in;
    auto client = std::make_shared<ScriptedClient>();
    client->content_length = "abc";
    client->pieces = {"body"};
    in.env = std::make_unique<Environment>(dev_host(in.dir), client);
    CoutCapture cap;
    auto w = in.worker({in.url("odd.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    EXPECT_EQ(rec.texts(), (std::vector<std::string>{
                               "status Starting GPL FFmpeg download...",
                               "status Downloading from " + in.url("odd.zip") + "...",
                               "error An unexpected error occurred: invalid literal for int() with base 10: 'abc'",
                               "status Process finished.", "finished"}));
    EXPECT_TRUE(in.leftovers().empty());
}

// A zip of bare executables (the macOS shape): no build folder, stored permissions
// without execute bits are fixed before the build is checked.
TEST(LegacyDownloader, BareExecutablesWithoutExecuteBitsAreInstalledRunnable) {
    Install in;
    in.serve("ffmpeg.zip", HttpRoute::ok(archive_bytes(
                               ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", fake_ffmpeg_script("libx265"), 0644)})));
    in.serve("ffprobe.zip",
             HttpRoute::ok(archive_bytes(ArchiveFormat::Zip, {ArchiveEntry::file("ffprobe", "#!/bin/sh\n", 0644)})));
    CoutCapture cap;
    // Each address supplies just one of the two programs, so success depends on judging the result
    // after both archives are in place.
    auto w = in.worker({in.url("ffmpeg.zip"), in.url("ffprobe.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    EXPECT_EQ(rec.count("success"), 1) << joined(rec.texts());
    EXPECT_TRUE(executable(in.dir / "ffmpeg"));
    EXPECT_TRUE(executable(in.dir / "ffprobe"));
    const auto lines = cap.lines();
    // One empty list for each archive: files at the top level are not folders, so there is no
    // build folder to look into.
    EXPECT_EQ(lines_with(lines, "DEBUG: Extracted folders: "),
              (std::vector<std::string>{"DEBUG: Extracted folders: []", "DEBUG: Extracted folders: []"}));
    EXPECT_EQ(lines_with(lines, "DEBUG: No FFmpeg folder found in extracted folders").size(), 2u);
}

// What the extraction does with the archive's folders: the first whose name holds
// "ffmpeg" in any case is the build folder; a missing lib folder is reported; a folder
// inside lib fails the copy.
TEST(LegacyDownloader, BuildFolderChoiceAndItsBinAndLibFolders) {
    Install in;
    // "docs" is listed first but does not contain "ffmpeg", so the choice goes to the second
    // folder, whose mixed case also tests the comparison.
    in.serve("two.tar.xz", HttpRoute::ok(archive_bytes(
                               ArchiveFormat::TarXz,
                               {ArchiveEntry::file("docs/readme.txt", "r"),
                                ArchiveEntry::file("My-FFmpeg-Build/bin/ffmpeg", fake_ffmpeg_script("libx265"), 0755),
                                ArchiveEntry::file("My-FFmpeg-Build/bin/ffprobe", "#!/bin/sh\n", 0755)})));
    in.serve("badlib.tar.xz", HttpRoute::ok(archive_bytes(
                                  ArchiveFormat::TarXz, {ArchiveEntry::file("ffmpeg-x/lib/sub/libz.so", "z")})));
    CoutCapture cap;
    {
        auto w = in.worker({in.url("two.tar.xz")}, FFmpegMode::GPL);
        Recorder rec(*w);
        w->run();
        EXPECT_EQ(rec.count("success"), 1) << joined(rec.texts()) << cap.text();
        // A folder that is not the build folder is installed as it is, while the build folder
        // disappears once its binaries have been moved up.
        EXPECT_EQ(read_file(in.dir / "docs" / "readme.txt"), "r");
        EXPECT_FALSE(fs::exists(in.dir / "My-FFmpeg-Build"));
        const auto lines = cap.lines();
        EXPECT_EQ(lines_with(lines, "DEBUG: Extracted folders: "),
                  (std::vector<std::string>{"DEBUG: Extracted folders: ['docs', 'My-FFmpeg-Build']"}));
        const auto lib = lines_with(lines, "DEBUG: Checking lib folder: ");
        ASSERT_EQ(lib.size(), 1u);
        EXPECT_NE(lib[0].find("My-FFmpeg-Build/lib, exists: False"), std::string::npos) << lib[0];
    }
    {
        // The first block left a GPL build installed. Asking for LGPL avoids the shortcut for a
        // mode already present, and without a backup the run goes on to this download.
        auto w = in.worker({in.url("badlib.tar.xz")}, FFmpegMode::LGPL);
        Recorder rec(*w);
        w->run();
        const auto texts = rec.texts();
        bool found = false;
        // Only the beginning and the end of the message are compared, because the path between
        // them contains a staging folder whose name is not known here.
        for (const auto& t : texts) found = found || (t.rfind("error An error occurred during extraction: [Errno 21] Is a directory: '", 0) == 0 &&
                                                      t.find("/lib/sub'") != std::string::npos);
        EXPECT_TRUE(found) << joined(texts);
        EXPECT_EQ(rec.count("success"), 0);
        EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libx265"));  // the previous install stays
        EXPECT_TRUE(in.leftovers().empty()) << joined(in.leftovers());
    }
}

// A build folder whose bin is a link is not used, and removing the folder removes the
// link, not what it points to.
TEST(LegacyDownloader, LinkedBinFolderIsNotFollowed) {
    Install in;
    // The link points to a sibling folder that holds working binaries, so following it would
    // produce a usable build and a success.
    in.serve("linked.tar.xz",
             HttpRoute::ok(archive_bytes(ArchiveFormat::TarXz,
                                         {ArchiveEntry::file("real/ffmpeg", fake_ffmpeg_script("libx265"), 0755),
                                          ArchiveEntry::file("real/ffprobe", "#!/bin/sh\n", 0755),
                                          ArchiveEntry::dir("ffmpeg-build"),
                                          ArchiveEntry::symlink("ffmpeg-build/bin", "../real")})));
    CoutCapture cap;
    auto w = in.worker({in.url("linked.tar.xz")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    const auto bin = lines_with(cap.lines(), "DEBUG: Checking bin folder: ");
    ASSERT_EQ(bin.size(), 1u) << cap.text() << joined(rec.texts());
    // The link is reported as missing even though its target exists.
    EXPECT_NE(bin[0].find(", exists: False"), std::string::npos);
    // The target survives with its contents: removing ffmpeg-build took away the link alone.
    EXPECT_EQ(read_file(in.dir / "real" / "ffmpeg"), fake_ffmpeg_script("libx265"));
    EXPECT_FALSE(fs::exists(in.dir / "ffmpeg"));
    // Without ffmpeg and ffprobe at the top the run is no success.
    EXPECT_EQ(rec.count("success"), 0);
    // The final check looks for the two programs directly in the install directory, and those
    // under "real" do not count.
    EXPECT_EQ(rec.count("error The downloaded GPL FFmpeg build is not usable: ffmpeg and ffprobe must exist and run in " +
                        in.dir.string()),
              1)
        << joined(rec.texts());
}

TEST(LegacyDownloader, HostileArchiveWritesNothingOutsideItsTarget) {
    // Three ways to name a place outside the target: a path that climbs with "..", a file beneath
    // a link that leads upwards, and an absolute path. The first archive also has an ordinary
    // entry, which must not be installed on its own.
    for (const auto& entries : std::vector<std::vector<ArchiveEntry>>{
             {ArchiveEntry::file("ffmpeg", "x"), ArchiveEntry::file("../escaped.txt", "escaped")},
             {ArchiveEntry::symlink("ffmpeg-b", "../.."), ArchiveEntry::file("ffmpeg-b/escaped.txt", "escaped")},
             {ArchiveEntry::file("/tmp/../" + std::string("escaped.txt"), "escaped")}}) {
        Install in;
        install_fake_build(in.dir, "libkvazaar");
        in.serve("evil.tar.xz", HttpRoute::ok(archive_bytes(ArchiveFormat::TarXz, entries)));
        CoutCapture cap;
        auto w = in.worker({in.url("evil.tar.xz")}, FFmpegMode::GPL);
        Recorder rec(*w);
        w->run();
        EXPECT_EQ(rec.count("success"), 0) << joined(rec.texts());
        // Each of the three places belongs to one entry, given a staging folder directly inside
        // the install directory: the link leads two levels up to here, the climbing path leads one
        // level up to the install directory, and the absolute path leads to the system's temporary
        // directory.
        EXPECT_FALSE(fs::exists(in.t / "escaped.txt"));
        EXPECT_FALSE(fs::exists(in.dir / "escaped.txt"));
        EXPECT_FALSE(fs::exists(fs::path("/tmp/escaped.txt")));
        EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
        EXPECT_TRUE(in.leftovers().empty()) << joined(in.leftovers());
    }
}

// The download itself succeeds, since the server sends the body without an error; the contents are
// judged when the archive is opened.
TEST(LegacyDownloader, NotAnArchiveIsABadArchiveAndIsDeleted) {
    Install in;
    in.serve("junk.zip", HttpRoute::ok("this is not a zip archive"));
    CoutCapture cap;
    auto w = in.worker({in.url("junk.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    bool found = false;
    // Only the fixed beginning is compared, as the rest of the message carries details of the
    // failure.
    for (const auto& t : rec.texts()) found = found || t.rfind("error Extraction failed: Bad archive file. ", 0) == 0;
    EXPECT_TRUE(found) << joined(rec.texts());
    // save_path still holds the name after the run, so the deletion can be checked for this very
    // file.
    EXPECT_FALSE(fs::exists(*w->save_path));
    EXPECT_TRUE(in.leftovers().empty());
}

// A bad archive among the downloads: nothing of the run is installed, the installed
// build is left as it was, and the run ends without success.
TEST(LegacyDownloader, ABadArchiveLeavesTheInstalledBuildAndGivesNoSuccess) {
    struct Row {
        const char* name;
        std::vector<std::string> archives;
    };
    // The position of the bad archive must not matter. In the second row a good archive has
    // already been extracted when the bad one fails, and its files must still not reach the
    // installation.
    for (const Row& row : {Row{"alone", {"junk.zip"}}, Row{"after a good one", {"good.zip", "junk.zip"}},
                           Row{"before a good one", {"junk.zip", "good.zip"}}}) {
        SCOPED_TRACE(row.name);
        Install in;
        install_fake_build(in.dir, "libkvazaar");
        in.serve("junk.zip", HttpRoute::ok("this is not a zip archive"));
        in.serve("good.zip", HttpRoute::ok(archive_bytes(
                                 ArchiveFormat::Zip, {ArchiveEntry::file("ffmpeg", "new"), ArchiveEntry::file("ffprobe", "new")})));
        std::vector<std::string> urls;
        for (const auto& a : row.archives) urls.push_back(in.url(a));
        CoutCapture cap;
        auto w = in.worker(urls, FFmpegMode::GPL);
        Recorder rec(*w);
        w->run();
        EXPECT_EQ(rec.count("success"), 0) << joined(rec.texts());
        int bad = 0;
        for (const auto& t : rec.texts()) bad += t.rfind("error Extraction failed: Bad archive file. ", 0) == 0;
        // Exactly one error of this kind in every row, so the good archive is not blamed along
        // with the bad one.
        EXPECT_EQ(bad, 1) << joined(rec.texts());
        EXPECT_EQ(rec.texts().back(), "finished");
        EXPECT_TRUE(w->errorflag);
        // The good archive carries "new" as its ffmpeg, so the old script here shows that it was
        // not installed.
        EXPECT_EQ(read_file(in.dir / "ffmpeg"), fake_ffmpeg_script("libkvazaar"));
        EXPECT_TRUE(in.leftovers().empty()) << joined(in.leftovers());
    }
}

// A client that throws what is no std::exception.
class ThrowingClient : public HttpClient {
public:
    // An int is not caught by a handler for std::exception, so the worker needs one for everything
    // else.
    std::string get_text(const std::string&, double) override { throw 42; }
    void get_stream(const std::string&, const HttpStreamSink&) override { throw 42; }
};

// Whatever the run throws ends in the error signal, and the worker still finishes.
TEST(LegacyDownloader, AThrownValueThatIsNoExceptionIsAnUnexpectedError) {
    Install in;
    in.env = std::make_unique<Environment>(dev_host(in.dir), std::make_shared<ThrowingClient>());
    CoutCapture cap;
    auto w = in.worker({in.url("ffmpeg.zip")}, FFmpegMode::GPL);
    Recorder rec(*w);
    w->run();
    // A thrown int carries no message, hence the fixed wording in place of a description.
    EXPECT_EQ(rec.count("error An unexpected error occurred: unknown error"), 1) << joined(rec.texts());
    EXPECT_EQ(rec.count("success"), 0);
    EXPECT_EQ(rec.texts().back(), "finished");
    EXPECT_TRUE(in.leftovers().empty()) << joined(in.leftovers());
}

TEST(LegacyDownloader, LocalBuildAddressSendsNoRequest) {
    Install in;
    // A Darwin host shows that the system's name and the script in the message follow the host in
    // force, not the machine the test runs on.
    HostInfo mac = dev_host(in.dir);
    mac.system = "Darwin";
    in.env = std::make_unique<Environment>(mac, in.lb.client());
    CoutCapture cap;
    auto w = in.worker({ffmpegdl::LOCAL_BUILD}, FFmpegMode::LGPL);
    Recorder rec(*w);
    // Called directly and without run(), so the log holds this one error and none of the entries
    // that open and close a run.
    EXPECT_FALSE(w->_download_file(ffmpegdl::LOCAL_BUILD));
    ASSERT_EQ(rec.texts().size(), 1u);
    const std::string e = rec.texts()[0];
    EXPECT_EQ(e.rfind("error LGPL FFmpeg for Darwin requires building from source.", 0), 0u);
    EXPECT_NE(e.find("\n  1. Run the build script: tests/build-lgpl-ffmpeg-macos.sh\n"), std::string::npos);
    EXPECT_TRUE(in.leftovers().empty());
    // The list covers every path of the server, so not even a license text was requested.
    EXPECT_TRUE(in.lb.server->requests().empty());
}
