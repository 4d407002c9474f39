// Encoder and accelerator listings, hardware encoder preference, codec families, the
// HEVC encoder choice by installed mode, and the build's version information.
#include <gtest/gtest.h>

#include "support/ffmpeg_fixture.h"
#include "toolchain/ffmpeg_mode.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::ffmpegUtils {
namespace {

using test::contains_line;
using test::FakeTool;
using test::FfmpegDir;
using test::FfmpegDirScope;
using test::StdoutCapture;

// A fake ffmpeg whose -encoders answer is `listing`.
struct FakeEncoders {
    // The script is written before the scope makes its directory the place where ffmpeg is looked
    // up. An exit code other than 0 gives a tool that reports failure.
    explicit FakeEncoders(const std::string& listing, int exit_code = 0) {
        FakeTool t;
        t.encoders = listing;
        t.exit_code = exit_code;
        dir.fake_ffmpeg(t);
        scope = std::make_unique<FfmpegDirScope>(dir.path());
    }
    // Declared before `scope`, so it is destroyed after it: the lookup stops pointing at the
    // directory before the directory object goes away.
    FfmpegDir dir;
    std::unique_ptr<FfmpegDirScope> scope;
};

TEST(Listings, RealDebianFfmpegListsItsEncodersAndAccelerators) {
    FfmpegDir dir;
    dir.link_real();
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    const auto enc = get_available_encoders();
    auto has = [](const std::vector<std::string>& v, const std::string& n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    EXPECT_TRUE(has(enc.video, "libx264"));
    EXPECT_TRUE(has(enc.video, "libx265"));
    EXPECT_TRUE(has(enc.audio, "aac"));
    EXPECT_FALSE(has(enc.video, "aac"));
    // The legend line " V..... = Video" has the shape of an entry; neither its flags nor its "="
    // may turn up as an encoder name.
    EXPECT_FALSE(has(enc.video, "V....."));
    const auto all = _list_ffmpeg_encoders();
    // The full set also holds subtitle encoders such as ssa, which belong to neither the video nor
    // the audio list.
    EXPECT_TRUE(all.count("libx264") && all.count("aac") && all.count("ssa") && all.count("hevc_nvenc"));
    EXPECT_FALSE(all.count("="));
    EXPECT_TRUE(_ffmpeg_lists_filter("zscale"));
    EXPECT_TRUE(_ffmpeg_lists_filter("colorspace"));
    EXPECT_TRUE(_ffmpeg_lists_filter("bwdif"));
    const auto hw = _list_ffmpeg_hwaccels();
    EXPECT_FALSE(hw.empty());
    // The heading line of the answer contains "acceleration" and must not be taken for a method.
    for (const auto& m : hw) EXPECT_EQ(m.find("acceleration"), std::string::npos);
    // This choice goes by the listing alone, so NVENC is named here even on a machine where it
    // cannot be opened.
    EXPECT_EQ(_detect_hw_encoder("hevc", all), "hevc_nvenc");
    EXPECT_EQ(_detect_hw_encoder("h264", all), "h264_nvenc");
}

TEST(Listings, FakeListingWithLegendBlankAndOddLines) {
    // Legend, blank, dashed and free-text lines give no name. The line with small flag letters
    // ends in a lone carriage return, which has to end a line as a newline does, or mp2 would be
    // lost. mp2 has five flag characters instead of six and still counts.
    std::string listing = "Encoders:\r\n V..... = Video\n A..... = Audio\n\n ------\n"
                          " V....D libx264              H.264\n"
                          " V....D libx264              twice\n"
                          " A....D aac                  AAC\n"
                          " S..... ssa                  SSA\n"
                          "FFmpeg noise line\n"
                          "----\n"
                          "garbage\n"
                          " v....d lowercase_enc  x\r"
                          " A.... mp2\n";
    FakeEncoders f(listing);
    const auto enc = get_available_encoders();
    // The lists keep the order and the repeats of the listing, so libx264 appears twice; the set
    // further down holds it once.
    EXPECT_EQ(enc.video, (std::vector<std::string>{"libx264", "libx264", "lowercase_enc"}));
    EXPECT_EQ(enc.audio, (std::vector<std::string>{"aac", "mp2"}));
    // The text is compared whole, so the order of the keys, video before audio, is part of what is
    // checked.
    EXPECT_EQ(enc.to_json().dump(), R"({"video":["libx264","libx264","lowercase_enc"],"audio":["aac","mp2"]})");
    EXPECT_EQ(_list_ffmpeg_encoders(), (std::set<std::string>{"aac", "libx264", "lowercase_enc", "mp2", "ssa"}));
    EXPECT_EQ(f.dir.calls().at(0), (std::vector<std::string>{"-hide_banner", "-encoders"}));
}

TEST(Listings, AcceleratorListingTrimsAndDropsTheHeading) {
    FfmpegDir dir;
    FakeTool t;
    t.hwaccels = "HARDWARE ACCELERATION METHODS:\n   videotoolbox  \n\n";
    dir.fake_ffmpeg(t);
    FfmpegDirScope scope(dir.path());
    // The spaces around the name are cut off, and the heading and the blank lines are dropped,
    // which leaves one entry.
    EXPECT_EQ(_list_ffmpeg_hwaccels(), std::vector<std::string>{"videotoolbox"});
    EXPECT_EQ(dir.calls().at(0), (std::vector<std::string>{"-hide_banner", "-hwaccels"}));
}

TEST(Listings, FilterListingIsReadOncePerFfmpegAndAnEmptyAnswerIsNotKept) {
    FfmpegDir dir;
    FakeTool t;
    // The flag column has three characters here. The first two lines after the heading are legend,
    // with "=" where a filter name would stand.
    t.stdout_text = "Filters:\n  T.. = Timeline support\n  | = Source or sink filter\n"
                    " TS. colorspace        V->V       Convert between colorspaces.\n"
                    " .SC zscale            V->V       Apply resizing, colorspace and bit depth conversion.\n"
                    " ... abuffer           |->A       Buffer audio frames.\n";
    dir.fake_ffmpeg(t);
    FfmpegDirScope scope(dir.path());
    EXPECT_TRUE(_ffmpeg_lists_filter("zscale"));
    EXPECT_TRUE(_ffmpeg_lists_filter("colorspace"));
    EXPECT_TRUE(_ffmpeg_lists_filter("abuffer"));
    // "Timeline" does occur in the answer, but in the legend; a plain text search would wrongly
    // find it.
    EXPECT_FALSE(_ffmpeg_lists_filter("Timeline"));
    EXPECT_FALSE(_ffmpeg_lists_filter("nosuch"));
    // Five questions, found or not, are answered from one run of the tool.
    ASSERT_EQ(dir.calls().size(), 1u);
    EXPECT_EQ(dir.calls().at(0), (std::vector<std::string>{"-hide_banner", "-filters"}));

    // A build that answers nothing is asked again by the next file.
    FfmpegDir silent;
    FakeTool quiet;
    // Fails and prints no filter, so there is no listing worth keeping.
    quiet.exit_code = 1;
    silent.fake_ffmpeg(quiet);
    FfmpegDirScope other(silent.path());
    StdoutCapture cap;
    EXPECT_FALSE(_ffmpeg_lists_filter("zscale"));
    EXPECT_FALSE(_ffmpeg_lists_filter("zscale"));
    // Two questions make two runs. Had the empty answer been kept, one passing failure would hide
    // the filters for the rest of the process.
    EXPECT_EQ(silent.calls().size(), 2u);
}

TEST(Listings, MissingFfmpegFailsSoftOrRaisesByOperation) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    // This function turns the missing tool into empty lists and a line of output, while the two
    // listing functions at the end let the exception through. Callers of those must be ready for
    // it.
    const auto enc = get_available_encoders();
    EXPECT_TRUE(enc.video.empty() && enc.audio.empty());
    EXPECT_TRUE(contains_line(cap.lines(), "[codec-detect] Error getting encoders: Could not find bundled 'ffmpeg' at: " +
                                               (dir.path() / "ffmpeg").string() +
                                               ". Please run with --download-ffmpeg to install FFmpeg."));
    EXPECT_THROW(_list_ffmpeg_encoders(), FileNotFoundError);
    EXPECT_THROW(_list_ffmpeg_hwaccels(), FileNotFoundError);
}

TEST(Listings, HangingOrUnstartableQueryGivesEmptyText) {
    FfmpegDir dir;
    FfmpegDirScope scope(dir.path());
    StdoutCapture cap;
    const auto t0 = std::chrono::steady_clock::now();
    // The second argument is the time limit in seconds. The command would run for 30, so the empty
    // text has to come from the limit.
    EXPECT_EQ(_run_ffmpeg_list_command({"/bin/sleep", "30"}, 0.3), "");
    // Far above the 0.3 s limit to allow for a slow machine, yet far below 30 s, so waiting for
    // the child to end by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(_run_ffmpeg_list_command({"/nonexistent/ffmpeg", "-hide_banner", "-encoders"}), "");
    // The message names the first two words of the command, so "-encoders" is missing from it,
    // while the sleep command with its two words appears whole.
    EXPECT_TRUE(contains_line(cap.lines(), "[ffmpeg-list] Error running command /nonexistent/ffmpeg -hide_banner: "
                                           "[Errno 2] No such file or directory: '/nonexistent/ffmpeg'"));
    bool timed = false;
    for (const auto& l : cap.lines())
        if (l.rfind("[ffmpeg-list] Error running command /bin/sleep 30: Command ", 0) == 0) timed = true;
    EXPECT_TRUE(timed);
}

TEST(HwEncoders, PreferenceOrderAndExactFamilies) {
    const std::set<std::string> both = {"hevc_videotoolbox", "hevc_nvenc", "h264_qsv", "h264_v4l2m2m"};
    // Both families have two candidates in the set, and the order of preference decides: NVENC
    // before VideoToolbox, and QSV before V4L2.
    EXPECT_EQ(_detect_hw_encoder("hevc", both), "hevc_nvenc");
    EXPECT_EQ(_detect_hw_encoder("h264", both), "h264_qsv");
    // The family must be given in lower case. Encoder names, checked below, are matched in any
    // case, so "HEVC_NVENC" is still hevc.
    EXPECT_EQ(_detect_hw_encoder("H264", both), std::nullopt);
    EXPECT_EQ(_detect_hw_encoder("av1", both), std::nullopt);
    EXPECT_EQ(_detect_hw_encoder("hevc", {"libx265"}), std::nullopt);

    EXPECT_EQ(_codec_family_from_encoder_name("HEVC_NVENC"), "hevc");
    EXPECT_EQ(_codec_family_from_encoder_name("libkvazaar"), "hevc");
    EXPECT_EQ(_codec_family_from_encoder_name("h264_v4l2m2m"), "h264");
    // A name outside the table gives an empty family, as does no name. Spaces are not trimmed, so
    // " libx264" is not found either.
    EXPECT_EQ(_codec_family_from_encoder_name("libaom-av1"), "");
    EXPECT_EQ(_codec_family_from_encoder_name(std::nullopt), "");
    EXPECT_EQ(_codec_family_from_encoder_name(" libx264"), "");
    // Pins the size of the table, so adding or removing an encoder means changing this number as
    // well. The loop then checks that each entry is found by its own name.
    EXPECT_EQ(ENCODER_FAMILIES.size(), 17u);
    for (const auto& [enc, fam] : ENCODER_FAMILIES) EXPECT_EQ(_codec_family_from_encoder_name(enc), fam) << enc;
    // The order of this list matters, so its two ends are fixed here.
    EXPECT_EQ(HWACCEL_PRIORITY.front().method, "cuda");
    EXPECT_EQ(HWACCEL_PRIORITY.back().method, "qsv");
}

// ------------------------------------------------------------------ HEVC choice

struct ModeScope {
    // Replaces the mode detector for the whole process, so that a test can state the installed
    // mode, or with nullopt an unknown one, without installing anything.
    explicit ModeScope(std::optional<FFmpegMode> m) {
        set_mode_detector([m] { return m; });
    }
    // Clears the detector instead of putting back an earlier one, so these scopes must not be
    // nested. Without it the mode would leak into later tests.
    ~ModeScope() { set_mode_detector(nullptr); }
};

TEST(HevcChoice, ByModeWithExactFailureTexts) {
    const std::string g_begin = "CRITICAL: GPL FFmpeg mode detected but libx265 encoder is MISSING. Available encoders: ";
    const std::string g_end = ". GPL FFmpeg MUST have libx265 support. Please run --download-ffmpeg --ffmpeg-mode gpl to reinstall.";
    const std::string l_begin = "CRITICAL: LGPL FFmpeg mode detected but libkvazaar encoder is MISSING. Available encoders: ";
    const std::string l_end = ". LGPL FFmpeg MUST have libkvazaar support. Please run --download-ffmpeg --ffmpeg-mode lgpl to reinstall.";
    const std::string u_begin = "CRITICAL: No HEVC encoder (libkvazaar or libx265) found in FFmpeg. Available encoders: ";
    const std::string u_end = ". Please run --download-ffmpeg to install FFmpeg with HEVC support.";
    struct Row {
        std::optional<FFmpegMode> mode;
        std::vector<std::string> video;
        std::string result;  // encoder, or the whole error text
        // Left empty in the rows that end in an error, because the exception skips the check that
        // uses it.
        std::string first_line;
    };
    // The known modes take their own encoder even when the other one is listed first, and fail
    // when theirs is missing although the other is there. An unknown mode accepts both but prefers
    // libkvazaar. Error texts list the names sorted by byte value, which puts 'Zed' before
    // 'libx264' because capitals come first.
    const std::vector<Row> rows = {
        {FFmpegMode::GPL, {"libkvazaar", "libx265"}, "libx265", "[codec-detect] GPL mode detected - REQUIRING libx265"},
        {FFmpegMode::LGPL, {"libx265", "libkvazaar"}, "libkvazaar", "[codec-detect] LGPL mode detected - REQUIRING libkvazaar"},
        {std::nullopt, {"libx265", "libkvazaar"}, "libkvazaar", "[codec-detect] Unknown FFmpeg mode - checking for HEVC encoders"},
        {std::nullopt, {"libx265"}, "libx265", "[codec-detect] Unknown FFmpeg mode - checking for HEVC encoders"},
        {FFmpegMode::GPL, {"libx264", "libkvazaar", "a_enc"}, g_begin + "['a_enc', 'libkvazaar', 'libx264']" + g_end, ""},
        {FFmpegMode::LGPL, {"libx265", "libx264"}, l_begin + "['libx264', 'libx265']" + l_end, ""},
        {std::nullopt, {"mpeg4", "libx264", "Zed"}, u_begin + "['Zed', 'libx264', 'mpeg4']" + u_end, ""},
    };
    for (const auto& r : rows) {
        FakeEncoders f(test::encoders_listing(r.video, {"aac"}));
        ModeScope mode(r.mode);
        StdoutCapture cap;
        // One field serves both outcomes. A row that should succeed but throws is compared with a
        // bare encoder name and fails; a row that should throw but returns is compared with the
        // whole error text and fails too.
        try {
            EXPECT_EQ(get_best_hevc_encoder(), r.result);
            EXPECT_TRUE(contains_line(cap.lines(), r.first_line)) << r.first_line;
            EXPECT_TRUE(contains_line(cap.lines(), "[codec-detect] Selected encoder: " + r.result));
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.result);
        }
    }
}

// The listing where a run that fails is an error: no ffmpeg installed gives empty lists;
// one that is there but cannot be run names itself and the cause, as does the HEVC choice.
TEST(Listings, AnInstalledFfmpegThatCannotRunIsAnErrorThatNamesTheCause) {
    {
        FfmpegDir dir;
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        // No ffmpeg at all is an ordinary state here and gives empty lists without an exception.
        const auto enc = list_available_encoders();
        EXPECT_TRUE(enc.video.empty() && enc.audio.empty());
    }
    FakeEncoders f(test::encoders_listing({"libx265"}, {"aac"}));
    EXPECT_EQ(list_available_encoders().video, std::vector<std::string>{"libx265"});
    // The line above has just read a good listing. It has to be forgotten, or the next call could
    // be answered from it and never try to start the tool.
    clear_cmd_cache();
    // The file stays in place but loses its execute permission. It is therefore found, unlike a
    // missing tool, and starting it fails with "Permission denied".
    std::filesystem::permissions(f.dir.path() / "ffmpeg", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string cause =
        "could not list the encoders of " + (f.dir.path() / "ffmpeg").string() + ": Permission denied";
    StdoutCapture cap;
    // These starting values match neither expected text, so a call that returns without throwing
    // shows up as a failure below.
    std::string listed = "listed", chosen = "chosen";
    try {
        list_available_encoders();
    } catch (const EncoderListingError& e) {
        listed = e.what();
    }
    ModeScope mode(FFmpegMode::GPL);
    try {
        chosen = get_best_hevc_encoder();
    } catch (const std::runtime_error& e) {
        chosen = e.what();
    }
    EXPECT_EQ(listed, cause);
    // The encoder choice keeps the cause word for word and puts its own prefix in front, so the
    // user still sees which file failed and why.
    EXPECT_EQ(chosen, "[codec-detect] Critical error detecting encoder: " + cause);
    EXPECT_TRUE(contains_line(cap.lines(), "[codec-detect] " + cause)) << cap.text();
}

// An ffmpeg that starts and fails without a listing (one whose libraries cannot be
// loaded exits 127) is an error with its exit status and its own first error line,
// never an empty build; one that fails after listing, or lists nothing with status 0,
// is read as its listing says.
TEST(Listings, AFailedRunWithoutAListingIsAnErrorWithItsStatusAndFirstErrorLine) {
    const std::string loader_line =
        "ffmpeg: error while loading shared libraries: libavdevice.so.59: cannot open shared object file: No such file "
        "or directory";
    const std::string listing = test::encoders_listing({"libx265"}, {"aac"});
    struct Row {
        const char* name;
        std::string body;    // the script after "#!/bin/sh"
        std::string cause;   // "" when the listing is read
        std::vector<std::string> video;
    };
    // In the second row standard error is an empty line, a line of two spaces, the loader message
    // with spaces around it, then "next": the message must come out trimmed and alone. A script
    // that kills itself is reported by its signal, not as an exit status. The last two rows give
    // no error, one because a listing came before status 1, the other because status 0 with no
    // output is a valid empty answer.
    const Row rows[] = {
        {"missing library", "echo '" + loader_line + "' >&2\nexit 127\n", "exit status 127: " + loader_line, {}},
        {"blank lines first", "printf '\\n  \\n  " + loader_line + "  \\nnext\\n' >&2\nexit 127\n",
         "exit status 127: " + loader_line, {}},
        {"silent failure", "exit 3\n", "exit status 3", {}},
        {"killed", "kill -9 $$\n", "ended by signal 9", {}},
        {"fails after listing", "cat <<'EOF'\n" + listing + "\nEOF\nexit 1\n", "", {"libx265"}},
        {"lists nothing", "exit 0\n", "", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FfmpegDir dir;
        dir.write_script("ffmpeg", r.body);
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        // Stays empty when nothing is thrown, which is what the rows without a cause expect.
        std::string error;
        AvailableEncoders enc;
        try {
            enc = list_available_encoders();
        } catch (const EncoderListingError& e) {
            error = e.what();
        }
        // Compares the whole message, so a row that throws when it should not fails here even if
        // its lists look right.
        EXPECT_EQ(error, r.cause.empty() ? "" : "could not list the encoders of " + (dir.path() / "ffmpeg").string() + ": " + r.cause);
        EXPECT_EQ(enc.video, r.video);
    }
}

TEST(HevcChoice, EmptyListingFailsBeforeAnyModeLine) {
    // The tool runs and answers, but names no encoder; this is a different case from a missing or
    // failing tool.
    FakeEncoders f("");
    ModeScope mode(FFmpegMode::GPL);
    StdoutCapture cap;
    try {
        get_best_hevc_encoder();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CRITICAL: No video encoders detected in FFmpeg. FFmpeg installation is broken. "
                               "Please run --download-ffmpeg to reinstall.");
    }
    // The empty listing has to be noticed before the mode is used. A line about GPL mode would
    // send the reader after a missing libx265 when the whole installation is at fault.
    for (const auto& l : cap.lines()) EXPECT_NE(l.rfind("[codec-detect] GPL", 0), 0u);
}

TEST(HevcChoice, DetectorFailureIsWrapped) {
    // The listing holds a usable encoder, so the failure can come from nothing but the detector.
    FakeEncoders f(test::encoders_listing({"libx265"}, {}));
    // std::logic_error is not a std::runtime_error, so the handler below is reached only if the
    // function catches it and throws its own error with the text added.
    set_mode_detector([]() -> std::optional<FFmpegMode> { throw std::logic_error("detector broke"); });
    StdoutCapture cap;
    try {
        get_best_hevc_encoder();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[codec-detect] Critical error detecting encoder: detector broke");
    }
    set_mode_detector(nullptr);
}

// ------------------------------------------------------------------ version

TEST(VersionInfo, ParsingCases) {
    // An empty `configuration` means that no configuration line was found; "Standard" means that
    // there was one without any option the summary names.
    struct Row {
        std::string text, version, configuration, date;
    };
    // Headings are matched in any case, but options are not: "--ENABLE-GPL" adds nothing. The
    // summary has its own order, so nonfree comes before libkvazaar although the options stand the
    // other way round, and --enable-static is left out. In the fourth row the configuration and
    // the build date stand in the middle of the version line and are not read.
    const std::vector<Row> rows = {
        {"ffmpeg version 7.1.1-static https://johnvansickle.com  Copyright\nbuilt with gcc 8 (2024-03-05)\n"
         "configuration: --enable-gpl --enable-version3 --enable-libx265 --enable-static\n",
         "7.1.1-static", "GPL, GPLv3, libx265", "2024-03-05"},
        {"FFMPEG VERSION n6.0 x\nconfiguration: --disable-debug\n", "n6.0", "Standard", ""},
        {"something else 1.0\nbuilt on 2023-01-02 with clang\nCONFIGURATION: --ENABLE-GPL --enable-libkvazaar "
         "--enable-nonfree\n",
         "Unknown", "nonfree, libkvazaar", "2023-01-02"},
        {"ffmpeg version 5.1 configuration: --enable-gpl built on 2020-01-01\n", "5.1", "", ""},
        {"", "Unknown", "", ""},
    };
    for (const auto& r : rows) {
        const auto info = parse_ffmpeg_version_output(r.text);
        EXPECT_EQ(info.version, r.version) << r.text;
        EXPECT_EQ(info.configuration, r.configuration) << r.text;
        EXPECT_EQ(info.build_date, r.date) << r.text;
        // The text is kept unchanged, even where nothing in it could be parsed.
        EXPECT_EQ(info.full_output, r.text);
    }
}

TEST(VersionInfo, FromFakeRealAndMissingFfmpeg) {
    {
        FfmpegDir dir;
        FakeTool t;
        t.version = test::version_output("9.9-test", "--enable-gpl --enable-libx265", "built with gcc 12 (2025-01-31)");
        dir.fake_ffmpeg(t);
        FfmpegDirScope scope(dir.path());
        const auto info = get_ffmpeg_version_info();
        EXPECT_EQ(info.version, "9.9-test");
        EXPECT_EQ(info.configuration, "GPL, libx265");
        EXPECT_EQ(info.build_date, "2025-01-31");
        EXPECT_EQ(dir.calls().at(0), std::vector<std::string>{"-version"});
        // The JSON object keeps the order in which its keys were added, and version has to come
        // first.
        EXPECT_EQ(info.to_json().begin().key(), "version");
    }
    {
        FfmpegDir dir;
        dir.link_real();
        FfmpegDirScope scope(dir.path());
        const auto info = get_ffmpeg_version_info();
        // Checks that the version starts with "5.", which ties this part to the FFmpeg 5 series of
        // the linked build. Another major version needs a change here.
        EXPECT_EQ(info.version.rfind("5.", 0), 0u) << info.version;
        EXPECT_NE(info.configuration.find("GPL"), std::string::npos);
    }
    {
        FfmpegDir dir;
        FfmpegDirScope scope(dir.path());
        StdoutCapture cap;
        const auto info = get_ffmpeg_version_info();
        EXPECT_EQ(info.version, "Unknown");
        // The joined text is empty only if all three parts are, so one comparison covers them.
        EXPECT_EQ(info.configuration + info.build_date + info.full_output, "");
        bool logged = false;
        for (const auto& l : cap.lines())
            if (l.rfind("[codec-detect] Error getting FFmpeg version: Could not find bundled 'ffmpeg' at: ", 0) == 0)
                logged = true;
        EXPECT_TRUE(logged);
    }
}

}  // namespace
}  // namespace qvr::ffmpegUtils
