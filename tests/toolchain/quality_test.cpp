// Each encoder's quality options: the defaults table, rounding, the codec-tag rules and
// encoders without a row.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolchain/ffmpeg_utils.h"

namespace qvr::ffmpegUtils {
namespace {

using nlohmann::ordered_json;

struct Row {
    // A missing encoder and an empty one are separate inputs, and both must give an empty record.
    std::optional<std::string> encoder;
    bool use_crf;
    // Kept as JSON rather than a double, so that rows can pass a string or null. Such values, like
    // infinity and NaN, must drop the quality entry without an error.
    ordered_json crf;
    std::string preset, pix_fmt, vtag;
    std::string expected;  // dump of the record, entries in record order
};

TEST(QualityOptions, Table) {
    const ordered_json q = 18.0;
    // The tag depends on the encoder first: hevc_qsv turns a given "avc1" into "hvc1", and libx264
    // drops a given "hvc1". For mpeg4 the given tag is trimmed, so "  avc1 " becomes "avc1". Three
    // blanks still produce an entry with empty text, while an empty tag produces none.
    const std::vector<Row> rows = {
        // The settings defaults, every row of the table and the encoders without one.
        {"libx264", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","crf":18})"},
        {"libkvazaar", true, q, "slow", "yuv420p", "", R"({"pix_fmt":"yuv420p","kvazaar-params":"intra","tag:v":"hvc1"})"},
        {"libx265", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","crf":18,"tag:v":"hvc1"})"},
        {"h264_nvenc", true, q, "slow", "yuv420p", "", R"({"rc":"vbr","preset":"slow","pix_fmt":"yuv420p","cq":18})"},
        {"hevc_nvenc", true, q, "slow", "yuv420p", "", R"({"rc":"vbr","preset":"slow","pix_fmt":"yuv420p","cq":18,"tag:v":"hvc1"})"},
        {"h264_qsv", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","global_quality":18})"},
        {"hevc_qsv", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","global_quality":18,"tag:v":"hvc1"})"},
        {"h264_amf", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","qp_i":18,"qp_p":18,"qp_b":18})"},
        {"hevc_amf", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","qp_i":18,"qp_p":18,"qp_b":18,"tag:v":"hvc1"})"},
        {"h264_videotoolbox", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p"})"},
        {"hevc_videotoolbox", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","tag:v":"hvc1"})"},
        {"hevc", true, q, "slow", "yuv420p", "", R"({"pix_fmt":"yuv420p","preset":"slow","tag:v":"hvc1"})"},
        {"hevc_v4l2m2m", true, q, "slow", "yuv420p", "", R"({"pix_fmt":"yuv420p","preset":"slow","tag:v":"hvc1"})"},
        {"h264_v4l2m2m", true, q, "slow", "yuv420p", "", R"({"pix_fmt":"yuv420p","preset":"slow"})"},
        // Empty or missing encoder.
        {"", true, q, "slow", "yuv420p", "avc1", "{}"},
        {std::nullopt, true, q, "slow", "yuv420p", "avc1", "{}"},
        // Letter case, no trimming.
        {"LIBX265", true, q, "slow", "yuv420p", "", R"({"preset":"slow","pix_fmt":"yuv420p","crf":18,"tag:v":"hvc1"})"},
        {" libx265", true, q, "slow", "yuv420p", "", R"({"pix_fmt":"yuv420p","preset":"slow"})"},
        // Quality switch off.
        {"hevc_nvenc", false, q, "slow", "yuv420p", "", R"({"rc":"vbr","preset":"slow","pix_fmt":"yuv420p","tag:v":"hvc1"})"},
        {"libkvazaar", true, 30.0, "veryslow", "yuv420p", "", R"({"pix_fmt":"yuv420p","kvazaar-params":"intra","tag:v":"hvc1"})"},
        // Rounding half to even, and values that cannot be rounded.
        {"libx264", true, 18.5, "", "", "", R"({"crf":18})"},
        {"libx264", true, 19.5, "", "", "", R"({"crf":20})"},
        {"libx264", true, 18.6, "", "", "", R"({"crf":19})"},
        {"libx264", true, 18.4, "", "", "", R"({"crf":18})"},
        {"libx264", true, 23, "", "", "", R"({"crf":23})"},
        {"libx264", true, "18", "", "", "", "{}"},
        {"libx264", true, nullptr, "", "", "", "{}"},
        {"libx264", true, std::numeric_limits<double>::infinity(), "", "", "", "{}"},
        {"libx264", true, std::nan(""), "", "", "", "{}"},
        // Tag rules.
        {"hevc_qsv", true, q, "", "", "avc1", R"({"global_quality":18,"tag:v":"hvc1"})"},
        {"libx264", true, q, "", "", "hvc1", R"({"crf":18})"},
        {"mpeg4", true, q, "", "", "  avc1 ", R"({"tag:v":"avc1"})"},
        {"mpeg4", true, q, "", "", "   ", R"({"tag:v":""})"},
        {"mpeg4", true, q, "fast", "", "", R"({"preset":"fast"})"},
    };
    for (const auto& r : rows) {
        // Order tells which path was taken: an encoder with a table row puts preset before
        // pix_fmt, and one without, such as hevc_v4l2m2m, puts pix_fmt first. libkvazaar is a row
        // that takes neither preset nor crf.
        const auto got = _quality_args_for_encoder(r.encoder, r.use_crf, r.crf, r.preset, r.pix_fmt, r.vtag);
        // Comparing the dumps checks entry order and number type together, since ordered_json
        // keeps insertion order and a double would print as 18.0 rather than 18. The encoder and
        // crf in the message identify the failing row.
        EXPECT_EQ(got.dump(), r.expected) << r.encoder.value_or("<none>") << " crf=" << r.crf.dump();
    }
}

TEST(QualityOptions, ResultsAreIndependentAndReachTheBuilderSorted) {
    auto first = _quality_args_for_encoder("h264_nvenc", false, 18.0, "slow", "yuv420p", "");
    // The first record is changed and loses an entry before the second is requested. If both
    // shared storage with the table, the second dump would show the damage.
    first["rc"] = "changed";
    first.erase("preset");
    const auto second = _quality_args_for_encoder("h264_nvenc", false, 18.0, "slow", "yuv420p", "");
    EXPECT_EQ(second.dump(), R"({"rc":"vbr","preset":"slow","pix_fmt":"yuv420p"})");
    EXPECT_TRUE(second["rc"].is_string());
    // The input is the double 18.0, and the rounded value must be stored as an integer so that no
    // ".0" reaches the command line.
    EXPECT_TRUE(_quality_args_for_encoder("libx265", true, 18.0, "", "", "")["crf"].is_number_integer());

    // The record holds pix_fmt, kvazaar-params and tag:v in that order. The conversion to
    // arguments sorts by key, so kvazaar-params comes out first.
    const auto args = ffmpeg::convert_kwargs_to_cmd_line_args(
        ffmpeg::kwargs_from_json(_quality_args_for_encoder("libkvazaar", true, 18.0, "slow", "yuv420p", "")));
    EXPECT_EQ(args, (std::vector<std::string>{"-kvazaar-params", "intra", "-pix_fmt", "yuv420p", "-tag:v", "hvc1"}));
    // Encoders such as hevc and h264_v4l2m2m are handled without a row and do not count here.
    // Adding a row to the table means changing this number and adding its case above.
    EXPECT_EQ(ENCODER_CONFIGS.size(), 11u);
    EXPECT_EQ(find_encoder_config("libkvazaar")->kvazaar_params, "intra");
    // The lookup is case-sensitive although "LIBX265" works in the table test, so the folding of
    // letter case belongs to _quality_args_for_encoder. A direct caller must pass the name in
    // lower case.
    EXPECT_EQ(find_encoder_config("LIBX264"), nullptr);
}

}  // namespace
}  // namespace qvr::ffmpegUtils
