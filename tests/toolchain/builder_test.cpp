// The command-line builder: argument order, labels, option sorting and value texts.
#include <gtest/gtest.h>

#include "toolchain/ffmpeg_builder.h"
#include "toolchain/ffmpeg_utils.h"

namespace qvr::ffmpeg {
namespace {

// Puts one space between arguments and none before the first. An argument that holds a space looks
// like two here, so argument boundaries have to be checked on the vector itself.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
    return s;
}

// The defaults describe a clip with sound, scaled to fit and padded. The duration matters only
// when audio is false, where it sets the length of the silence.
struct GraphCase {
    bool audio = true;
    double duration = 12.5;
    std::optional<double> fps;
    bool rotate180 = false;
    // Exact scaling needs both values; with just one set, standard_graph falls back to fitting and
    // padding.
    std::optional<int> scale_x, scale_y;
};

// The standard encode graph for a portrait input on a 1920x1080 model, built the way
// the engine builds it.
std::vector<std::string> standard_graph(const GraphCase& c) {
    Stream in = input("clip.mov");
    Stream v = in.video().filter("transpose", {2});
    if (c.scale_x && c.scale_y) {
        v = v.filter("scale", {*c.scale_x, *c.scale_y}, {{"flags", "lanczos"}});
    } else {
        // The picture is first fitted inside 1920x1080 with its shape kept, then centred on the
        // full frame. A 1440x1080 picture, for example, gets (1920-1440)/2 = 240 columns on each
        // side and no rows.
        v = v.filter("scale", {1920, 1080},
                     {{"force_original_aspect_ratio", "decrease"}, {"force_divisible_by", 2}, {"flags", "lanczos"}});
        v = v.filter("pad", {1920, 1080, "(ow-iw)/2", "(oh-ih)/2"}, {{"color", "0xFFFFFF"}});
    }
    // A vertical and a horizontal flip together make a half turn.
    if (c.rotate180) v = v.filter("vflip").filter("hflip");
    if (c.fps) v = v.filter("fps", {}, {{"fps", *c.fps}});
    Stream a;
    if (c.audio) {
        a = in.audio().filter("aresample", {48000});
    } else {
        // The null source has no end of its own, so the t option cuts the silence to the clip's
        // duration. It is the second input, and with no filter on it the output maps it as 1:a.
        a = input("anullsrc=r=48000:cl=stereo", {{"f", "lavfi"}, {"t", c.duration}}).audio();
    }
    auto q = ffmpegUtils::_quality_args_for_encoder("libx265", true, 20.0, "slow", "yuv420p", "");
    Kwargs kw = kwargs_from_json(q);
    kw["vcodec"] = "libx265";
    kw["acodec"] = "aac";
    // The order {v, a} decides the order of the -map options. The global arguments and -y come
    // after the output name in the compiled line.
    return output({v, a}, "clip_QVR_encoded.mp4", kw)
        .global_args({"-progress", "pipe:1", "-nostats", "-loglevel", "error"})
        .overwrite_output()
        .compile("ffmpeg");
}

TEST(Builder, StandardGraphWithAudioMatchesTheDocumentedLine) {
    // Labels count up over the whole graph: three video filters take s0 to s2, so the audio filter
    // gets s3. Within a filter, positional values come first and named ones follow in alphabetical
    // order.
    EXPECT_EQ(joined(standard_graph({})),
              "ffmpeg -i clip.mov -filter_complex "
              "[0:v]transpose=2[s0];[s0]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_"
              "ratio=decrease[s1];[s1]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s2];[0:a]aresample=48000[s3] "
              "-map [s2] -map [s3] -acodec aac -crf 20 -pix_fmt yuv420p -preset slow -tag:v hvc1 -vcodec libx265 "
              "clip_QVR_encoded.mp4 -progress pipe:1 -nostats -loglevel error -y");
}

TEST(Builder, StandardGraphWithSilentSourceMatchesTheDocumentedLine) {
    GraphCase c;
    c.audio = false;
    const auto args = standard_graph(c);
    EXPECT_EQ(joined(args),
              "ffmpeg -i clip.mov -f lavfi -t 12.5 -i anullsrc=r=48000:cl=stereo -filter_complex "
              "[0:v]transpose=2[s0];[s0]scale=1920:1080:flags=lanczos:force_divisible_by=2:force_original_aspect_"
              "ratio=decrease[s1];[s1]pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0xFFFFFF[s2] -map [s2] -map 1:a "
              "-acodec aac -crf 20 -pix_fmt yuv420p -preset slow -tag:v hvc1 -vcodec libx265 clip_QVR_encoded.mp4 "
              "-progress pipe:1 -nostats -loglevel error -y");
    // The graph text is one argument.
    EXPECT_EQ(args[9], "-filter_complex");
    // Without a space inside it, the graph also reads unambiguously in the joined text above.
    EXPECT_EQ(args[10].find(' '), std::string::npos);
}

TEST(Builder, FilterVariantsAndLabels) {
    struct Row {
        GraphCase c;
        std::string expect_in_graph;
    };
    GraphCase fps;
    fps.fps = 30.0;
    GraphCase flip;
    flip.rotate180 = true;
    GraphCase exact;
    exact.scale_x = 1920;
    exact.scale_y = 1080;
    GraphCase silent_60;
    silent_60.audio = false;
    silent_60.duration = 60.0;
    // Each added or dropped video filter shifts the audio label: s4 with fps, s5 with the two
    // flips, and s2 when exact scaling leaves out the pad.
    const std::vector<Row> rows = {
        {fps, "[s2]fps=fps=30.0[s3];[0:a]aresample=48000[s4]"},
        {flip, "[s2]vflip[s3];[s3]hflip[s4];[0:a]aresample=48000[s5]"},
        {exact, "[0:v]transpose=2[s0];[s0]scale=1920:1080:flags=lanczos[s1];[0:a]aresample=48000[s2]"},
    };
    for (const auto& r : rows) {
        // With one input and no input options, the graph is args[4], after ffmpeg, -i, the file
        // name and -filter_complex.
        const auto args = standard_graph(r.c);
        EXPECT_NE(args[4].find(r.expect_in_graph), std::string::npos) << args[4];
    }
    // The silent input's -f lavfi -t puts the duration at index 6.
    const auto silent = standard_graph(silent_60);
    EXPECT_EQ(silent[6], "60.0");
    // A clip of a few frames at a very high rate: a length that ffmpeg reads.
    GraphCase silent_short = silent_60;
    silent_short.duration = 1e-05;
    EXPECT_EQ(standard_graph(silent_short)[6], "0.00001");
}

TEST(Builder, KeywordOptionsSortedWithBareSwitchesAndValueTexts) {
    // An empty Value yields a switch without an argument, a bool is spelled True, and a whole
    // double keeps its .0 while an integer has none. Small doubles are written without an
    // exponent.
    Kwargs kw{{"zeta", 1}, {"alpha", Value()}, {"b", 29.97002997002997}, {"a", "x y"}, {"c", true}, {"d", 30.0},
              {"e", 1e-05}};
    EXPECT_EQ(convert_kwargs_to_cmd_line_args(kw),
              (std::vector<std::string>{"-a", "x y", "-alpha", "-b", "29.97002997002997", "-c", "True", "-d", "30.0",
                                        "-e", "0.00001", "-zeta", "1"}));
    EXPECT_EQ(ffmpegUtils::py_float_repr(60.0), "60.0");
    EXPECT_EQ(ffmpegUtils::py_float_repr(0.15), "0.15");
}

TEST(Builder, SingleInputStreamIsNotMappedAndSelectorsAreKept) {
    // Input options go before the -i they belong to. A whole input as the only stream needs no
    // -map.
    auto in = input("a.mp4", {{"hwaccel", "cuda"}});
    EXPECT_EQ(output({in}, "o.mp4", {{"c", "copy"}}).compile(),
              (std::vector<std::string>{"ffmpeg", "-hwaccel", "cuda", "-i", "a.mp4", "-c", "copy", "o.mp4"}));
    // Both selectors come from the same input, so it is listed once and both maps use index 0. The
    // second argument of compile adds -y.
    EXPECT_EQ(output({in.video(), in.audio()}, "o.mp4").compile("ff", true),
              (std::vector<std::string>{"ff", "-hwaccel", "cuda", "-i", "a.mp4", "-map", "0:v", "-map", "0:a", "o.mp4",
                                        "-y"}));
}

TEST(Builder, MultiInputFiltersMergedOutputsAndEscaping) {
    auto a = input("a.mp4");
    auto b = input("b.png");
    // A selected stream is labelled [0:v], whereas the whole second input is just [1].
    auto o = filter({a.video(), b}, "overlay", {"10", "main_w:2"}, {{"text", "it's"}});
    auto args = output({o}, "out.mp4").compile();
    // Values are escaped twice, for the option list and then for the graph. The colon ends up
    // behind two backslashes and the quote behind three; the literal here doubles each of them
    // again.
    EXPECT_EQ(args[6], "[0:v][1]overlay=10:main_w\\\\:2:text=it\\\\\\'s[s0]");
    EXPECT_EQ(args[8], "[s0]");  // a lone filtered stream is still mapped

    // The shared input appears once, and each output's own maps stand before its file name.
    auto m = merge_outputs({output({a.audio()}, "x.m4a"), output({a.video()}, "y.mp4")});
    EXPECT_EQ(m.compile(), (std::vector<std::string>{"ffmpeg", "-i", "a.mp4", "-map", "0:a", "x.m4a", "-map", "0:v",
                                                     "y.mp4"}));
    EXPECT_THROW(output({}, "z.mp4"), std::invalid_argument);
}

}  // namespace
}  // namespace qvr::ffmpeg
