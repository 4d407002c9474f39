// Compliance checks of one file and the validation report's JSON text (indentation,
// key order, ASCII escapes, UTC date) on one golden report.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "cli/cli_report.h"

namespace {

using json = nlohmann::ordered_json;
using namespace qvr::cli;

// Builds one entry of the "streams" array that the probe returns. Width and height are JSON
// numbers, while stream_audio gives the sample rate as a string, which the checks have to parse.
json stream_video(const std::string& codec, const std::string& tag, int w, int h) {
    return {{"codec_type", "video"}, {"codec_name", codec}, {"codec_tag_string", tag}, {"width", w}, {"height", h}};
}
json stream_audio(const std::string& rate) { return {{"codec_type", "audio"}, {"sample_rate", rate}}; }

// The codec here is an encoder name and a probed stream carries a codec name, so the two match by
// family: libkvazaar accepts hevc.
const json kHevcPreset = {{"name", "QVR-27inch-Portrait"}, {"video_resolution_x", 1080},
                          {"video_resolution_y", 1920}, {"video_codec", "libkvazaar"}, {"audio_samplerate", 48000}};

// The probe lambda ignores the path and returns the given JSON, so dir/x.mp4 need not exist. The
// h264 and vp9 presets below have no audio_samplerate; the 48000 passed here is the only rate in
// those calls besides the stream's own.
json check(const json& probe, const json& preset = kHevcPreset) {
    return check_video_compliance("dir/x.mp4", preset, [&](const std::string&) { return probe; }, 48000);
}

TEST(CliCompliance, CodecFamiliesTagsAndAudio) {
    // The tag is trimmed and lowercased before it is compared and reported: " HVC1 " comes out as
    // "hvc1".
    auto ok = check({{"streams", {stream_video("hevc", " HVC1 ", 1080, 1920), stream_audio("48000")}}});
    EXPECT_TRUE(ok["compliant"].get<bool>()) << ok.dump();
    EXPECT_EQ(ok["checks"]["video_tag"]["actual"], "hvc1");

    // One failed check is enough to make the file non-compliant, even with the codec check passed.
    auto hev1 = check({{"streams", {stream_video("hevc", "hev1", 1080, 1920), stream_audio("48000")}}});
    EXPECT_FALSE(hev1["compliant"].get<bool>());
    EXPECT_FALSE(hev1["checks"]["video_tag"]["passed"].get<bool>());
    EXPECT_TRUE(hev1["checks"]["codec"]["passed"].get<bool>());

    // The expected tag follows the codec found in the file, not the preset: under this same
    // libx264 preset an hevc stream needs hvc1, an h264 stream needs none.
    const json h264 = {{"video_resolution_x", 1080}, {"video_resolution_y", 1920}, {"video_codec", "libx264"}};
    auto mixed = check({{"streams", {stream_video("hevc", "", 1080, 1920), stream_audio("48000")}}}, h264);
    EXPECT_FALSE(mixed["checks"]["codec"]["passed"].get<bool>());
    EXPECT_EQ(mixed["checks"]["video_tag"]["expected"], "hvc1");

    auto avc = check({{"streams", {stream_video("h264", "", 1080, 1920), stream_audio("48000")}}}, h264);
    EXPECT_TRUE(avc["compliant"].get<bool>()) << avc.dump();
    EXPECT_EQ(avc["checks"]["video_tag"]["expected"], "(none required)");
    EXPECT_EQ(avc["checks"]["video_tag"]["actual"], "(none)");

    const json vp9 = {{"video_codec", "vp9"}};  // no size, no rate: 0x0 and 48000 expected
    auto v = check({{"streams", {stream_video("vp9", "", 0, 0), stream_audio("48000")}}}, vp9);
    EXPECT_TRUE(v["compliant"].get<bool>()) << v.dump();
    EXPECT_EQ(v["checks"]["resolution"]["expected"], "0x0");

    // Comparing the dumped text also pins the key order and an actual of null rather than 0.
    auto noaudio = check({{"streams", {stream_video("hevc", "hvc1", 1080, 1920)}}});
    EXPECT_FALSE(noaudio["compliant"].get<bool>());
    EXPECT_EQ(noaudio["checks"]["audio_samplerate"].dump(),
              R"({"expected":48000,"actual":null,"passed":false,"note":"No audio stream found"})");

    auto novideo = check({{"streams", {stream_audio("48000")}}});
    EXPECT_EQ(novideo["error"], "No video stream found");
    EXPECT_TRUE(novideo["checks"].empty());

    // A value that is no whole number stops the checks made so far.
    auto bad = check({{"streams", {stream_video("hevc", "hvc1", 1080, 1920), stream_audio("48000.0")}}});
    EXPECT_EQ(bad["error"], "invalid literal for int() with base 10: '48000.0'");
    // Resolution, codec and tag were already recorded when the rate failed to parse. All three
    // match the preset, so it is the error that keeps compliant false.
    EXPECT_EQ(bad["checks"].size(), 3u);
    EXPECT_FALSE(bad["compliant"].get<bool>());

    // A missing key is reported as its name in single quotes, the way Python prints a KeyError.
    auto nostreams = check(json::object());
    EXPECT_EQ(nostreams["error"], "'streams'");
}

TEST(CliCompliance, GoldenReport) {
    const auto probe_ok = json{{"streams", {stream_video("hevc", "hvc1", 1080, 1920), stream_audio("48000")}}};
    auto probe = [&](const std::string& path) -> json {
        // The exception must end up as this file's "error" with empty checks, so that one
        // unreadable file does not stop the report.
        if (path.find("broken") != std::string::npos)
            throw std::runtime_error("ffprobe error (see stderr output for detail)");
        return probe_ok;
    };
    json files = json::array();
    files.push_back(check_video_compliance("in/vid\xc3\xa9o \"1\".mp4", kHevcPreset, probe, 48000));
    files.push_back(check_video_compliance("in/broken\t\xf0\x9f\x8e\xac.mp4", kHevcPreset, probe, 48000));
    // ordered_json keeps insertion order, so the assignments below must stay in the order of the
    // golden text.
    json report = json::object();
    using namespace std::chrono;
    const auto when = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{30} + seconds{15} + milliseconds{250};
    report["validation_date"] = format_utc_iso(when);
    report["preset"] = "QVR-27inch-Portrait";
    report["total_files"] = 2;
    report["compliant"] = 1;
    report["non_compliant"] = 1;
    report["files"] = files;
    const std::string expected = R"JSON({
  "validation_date": "2026-03-01T09:30:15.250000Z",
  "preset": "QVR-27inch-Portrait",
  "total_files": 2,
  "compliant": 1,
  "non_compliant": 1,
  "files": [
    {
      "path": "in/vid\u00e9o \"1\".mp4",
      "filename": "vid\u00e9o \"1\".mp4",
      "compliant": true,
      "checks": {
        "resolution": {
          "expected": "1080x1920",
          "actual": "1080x1920",
          "passed": true
        },
        "codec": {
          "expected": "libkvazaar",
          "actual": "hevc",
          "passed": true
        },
        "video_tag": {
          "expected": "hvc1",
          "actual": "hvc1",
          "passed": true
        },
        "audio_samplerate": {
          "expected": 48000,
          "actual": 48000,
          "passed": true
        }
      }
    },
    {
      "path": "in/broken\t\ud83c\udfac.mp4",
      "filename": "broken\t\ud83c\udfac.mp4",
      "compliant": false,
      "checks": {},
      "error": "ffprobe error (see stderr output for detail)"
    }
  ]
})JSON";
    EXPECT_EQ(dump_report_json(report), expected);

    // Whole seconds drop the fraction entirely, while 250 ms above prints six digits.
    EXPECT_EQ(format_utc_iso(sys_days{year{2026} / 1 / 2} + hours{3}), "2026-01-02T03:00:00Z");
    EXPECT_EQ(dump_report_json(json("a/b\x7f\x01\xff")), R"("a/b\u007f\u0001\udcff")");
}

}  // namespace
