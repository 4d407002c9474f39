/*
 * Turns a frame of a video file into an RgbPicture by several independent routes, so that tests
 * can compare what different players and decoders make of it. The routes through mpv and GStreamer
 * run a command that writes a PNG into a temporary folder and load it through QImage. The ffmpeg
 * route reads raw bytes from the tool's output, after ffprobe's stream entry has given the size,
 * the matrix and the range. The helpers share no state, and each temporary folder lasts until its
 * picture is in memory. Failures come out as exceptions that carry the tool's own messages where
 * there are any.
 */
#include "support/player_view.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>

#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "toolchain/ffmpeg_utils.h"
#include "toolchain/process.h"

namespace qvr::test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The caller keeps x and y inside the picture, as mean does by clamping its box; no check is made
// here.
std::array<int, 3> RgbPicture::at(int x, int y) const {
    // Widening y first makes the whole product a std::size_t, so a large picture does not overflow
    // int. In a picture 4 wide, pixel (1, 2) starts at (2 * 4 + 1) * 3 = 27.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::array<double, 3> RgbPicture::mean(const PixelBox& box) const {
    // Pixel i has its centre at i + 0.5 and counts when box.x <= i + 0.5 < box.x + box.w. With x =
    // 1.5 and w = 2, x0 = ceil(1.0) = 1 and x1 = ceil(3.0) = 3, so columns 1 and 2 count. Boxes
    // that touch therefore share no pixel. The clamping cuts off what lies outside the picture.
    const int x0 = std::max(0, static_cast<int>(std::ceil(box.x - 0.5)));
    const int y0 = std::max(0, static_cast<int>(std::ceil(box.y - 0.5)));
    const int x1 = std::min(width, static_cast<int>(std::ceil(box.x + box.w - 0.5)));
    const int y1 = std::min(height, static_cast<int>(std::ceil(box.y + box.h - 0.5)));
    // This also keeps the division below from having a zero count.
    if (x1 <= x0 || y1 <= y0) throw std::runtime_error("the box holds no pixel of the picture");
    std::array<double, 3> sum{0, 0, 0};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const auto p = at(x, y);
            for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
    const double n = static_cast<double>(x1 - x0) * (y1 - y0);
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

json video_stream_of(const fs::path& file) {
    // The capital V selects video streams but leaves out attached pictures such as cover art, so a
    // sound file with a cover counts as having no video.
    const json info = json::parse(run_tool({kSystemFfprobe, "-v", "error", "-select_streams", "V", "-show_streams",
                                            "-of", "json", file.string()}));
    if (!info.contains("streams") || info["streams"].empty())
        throw std::runtime_error("no video stream in " + file.string());
    return info["streams"][0];
}

std::string implied_matrix(const json& stream) {
    // Several tags name the same matrix and fold into one name here. A missing tag reads as ""
    // and, like a tag that is not listed, falls through to the guess by size.
    static const std::map<std::string, std::string> by_tag = {
        {"bt709", "bt709"},       {"bt470bg", "bt601"},     {"smpte170m", "bt601"}, {"bt601", "bt601"},
        {"bt2020nc", "bt2020"},   {"bt2020c", "bt2020"},    {"smpte240m", "smpte240m"}, {"fcc", "fcc"}};
    const auto tag = by_tag.find(stream.value("color_space", ""));
    if (tag != by_tag.end()) return tag->second;
    long long w = stream.value("width", 0LL), h = stream.value("height", 0LL);
    // The limits apply to the picture as shown. A stream stored as 576x720 with a quarter turn is
    // shown as 720x576 and gives "bt601"; unswapped, its 720 lines would give "bt709".
    if (ffmpegUtils::_rotation_swaps_sides(stream)) std::swap(w, h);
    return h <= 576 && w < 1280 ? "bt601" : "bt709";
}

// A missing or unknown range tag counts as limited range.
std::string implied_range(const json& stream) { return stream.value("color_range", "") == "pc" ? "pc" : "tv"; }

namespace {

// Gives seconds with three decimals for a command line, so times are rounded to the millisecond:
// 1.0 / 3 becomes "0.333".
std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

RgbPicture rgb_of(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    RgbPicture p;
    p.width = rgb.width();
    p.height = rgb.height();
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    // QImage pads each line to a multiple of four bytes while RgbPicture has no padding, so rows
    // are copied one by one. A row 5 pixels wide takes 16 bytes in the image, of which 15 are
    // copied.
    for (int y = 0; y < p.height; ++y)
        std::copy_n(rgb.constScanLine(y), static_cast<std::size_t>(p.width) * 3,
                    p.rgb.begin() + static_cast<std::ptrdiff_t>(y) * p.width * 3);
    return p;
}

}  // namespace

// Lets mpv's image output write one frame into a temporary folder and loads it before the folder
// goes.
RgbPicture mpv_picture(const fs::path& file, double seconds) {
    TempDir out("qvr-mpv-picture");
    ProcessOptions o;
    o.argv = {"mpv", "--no-config", "--really-quiet", "--ao=null", "--hwdec=no", "--hr-seek=yes",
              "--vo=image", "--vo-image-format=png", "--vo-image-high-bit-depth=no",
              "--vo-image-outdir=" + out.str(), "--frames=1", "--start=" + seconds_text(seconds), "--",
              fs::absolute(file).string()};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    const RunResult r = run_capture(o, 60.0);
    // The image output numbers its files from 1 with eight digits, and --frames=1 makes this the
    // one to expect.
    const fs::path png = out / "00000001.png";
    QImage image;
    if (r.returncode != 0 || !image.load(QString::fromStdString(png.string())))
        throw std::runtime_error("mpv wrote no picture of " + file.string() + " (status " +
                                 std::to_string(r.returncode) + "): " + r.out + r.err);
    return rgb_of(image);
}

std::string player_name(Player player) {
    switch (player) {
        case Player::MpvGpu: return "mpv (GPU, default options)";
        case Player::GStreamer: return "GStreamer (videoconvert)";
        case Player::MpvTargetBt709: return "mpv (GPU, --target-prim=bt.709)";
    }
    // Reached for a value outside the enumerators; a label need not throw, unlike player_picture.
    return "?";
}

RgbPicture png_picture(const fs::path& png) {
    QImage image;
    if (!image.load(QString::fromStdString(png.string())))
        throw std::runtime_error("no readable PNG picture at " + png.string());
    return rgb_of(image);
}

namespace {

// Runs a player that is to write one picture to `picture`, and reads it; any failure
// throws with the command's name, status and messages.
RgbPicture picture_by(const std::string& what, ProcessOptions o, const fs::path& picture, double timeout_s = 60.0) {
    // Both output streams are captured so that each error below can quote what the player said.
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    RunResult r;
    // A player that cannot be started or overruns its time makes run_capture throw; the new
    // exception adds which player it was and the program's name.
    try {
        r = run_capture(o, timeout_s);
    } catch (const std::exception& e) {
        throw std::runtime_error(what + " could not run (" + o.argv.front() + "): " + e.what());
    }
    if (r.returncode != 0)
        throw std::runtime_error(what + " failed (status " + std::to_string(r.returncode) + "): " + r.out + r.err);
    // A status of 0 does not prove that a picture was written, so a failed load is reported with
    // the player's output as well.
    try {
        return png_picture(picture);
    } catch (const std::exception& e) {
        throw std::runtime_error(what + " wrote no picture (" + e.what() + "): " + r.out + r.err);
    }
}

// Takes a screenshot of the video once playback has started (paused on the first
// frame) and quits; quits with status 3 when the screenshot fails.
constexpr const char* kScreenshotScript = R"(local out = mp.get_opt("qvr-picture")
mp.register_event("playback-restart", function()
    local ok, err = mp.commandv("screenshot-to-file", out, "video")
    if not ok then
        mp.msg.error("screenshot failed: " .. tostring(err))
        mp.commandv("quit", "3")
    else
        mp.commandv("quit", "0")
    end
end)
)";

}  // namespace

// Runs mpv paused with a small Lua script that waits for playback to start, saves the rendered
// video as a PNG and quits. The script gets the PNG's path through --script-opts, and its exit
// status tells picture_by whether the screenshot worked.
RgbPicture mpv_gpu_picture(const fs::path& file, const std::vector<std::string>& options) {
    // Checked first, so that a missing display gives a clear message and not a failure from inside
    // mpv.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        throw std::runtime_error("mpv's GPU renderer needs an X display and DISPLAY is not set (run under xvfb-run -a)");
    TempDir dir("qvr-mpv-gpu");
    const fs::path script = dir / "picture.lua";
    const fs::path png = dir / "picture.png";
    {
        // The inner scope closes the stream, which flushes the script to disk before mpv reads it.
        std::ofstream s(script);
        s << kScreenshotScript;
        if (!s) throw std::runtime_error("cannot write " + script.string());
    }
    ProcessOptions o;
    o.argv = {"mpv", "--no-config", "--msg-level=all=warn", "--ao=null", "--vo=gpu", "--gpu-context=x11egl",
              "--pause", "--idle=no", "--screenshot-format=png", "--screenshot-png-compression=0",
              "--screenshot-high-bit-depth=no", "--script=" + script.string(),
              "--script-opts=qvr-picture=" + png.string()};
    // The added options come after the fixed ones, so they win where both set the same option, and
    // before "--", after which mpv takes arguments as files.
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    o.argv.insert(o.argv.end(), {"--", fs::absolute(file).string()});
    // Makes Mesa render in software, so the picture does not depend on a graphics card.
    o.env_changes["LIBGL_ALWAYS_SOFTWARE"] = "1";
    return picture_by("mpv's GPU renderer on " + file.string(), o, png);
}

RgbPicture gstreamer_picture(const fs::path& file) {
    TempDir dir("qvr-gstreamer");
    const fs::path png = dir / "picture.png";
    ProcessOptions o;
    // With snapshot=true, pngenc ends the stream after one picture, which lets gst-launch-1.0 exit
    // by itself and not play the file through. The RGB caps after videoconvert force the colour
    // conversion to happen at that point.
    o.argv = {"gst-launch-1.0", "-q", "filesrc", "location=" + fs::absolute(file).string(), "!", "decodebin", "!",
              "videoconvert", "!", "video/x-raw,format=RGB", "!", "videoflip", "video-direction=auto", "!",
              "pngenc", "snapshot=true", "compression-level=0", "!", "filesink", "location=" + png.string()};
    return picture_by("GStreamer on " + file.string(), o, png);
}

// The two mpv players share one renderer and differ by a single option, so a difference between
// their pictures comes from the mapping of primaries.
RgbPicture player_picture(Player player, const fs::path& file) {
    switch (player) {
        case Player::MpvGpu: return mpv_gpu_picture(file);
        case Player::GStreamer: return gstreamer_picture(file);
        case Player::MpvTargetBt709: return mpv_gpu_picture(file, {"--target-prim=bt.709"});
    }
    throw std::runtime_error("unknown player");
}

// Spells out matrix and range to ffmpeg's scale filter instead of leaving them to its defaults,
// and takes the frame as bare RGB bytes from standard output.
RgbPicture matrix_picture(const fs::path& file, double seconds) {
    const json stream = video_stream_of(file);
    const int w = stream.value("width", 0), h = stream.value("height", 0);
    const std::string raw = run_tool({kSystemFfmpeg, "-hide_banner", "-loglevel", "error", "-ss", seconds_text(seconds),
                                      "-i", file.string(), "-frames:v", "1", "-vf",
                                      "scale=in_color_matrix=" + implied_matrix(stream) +
                                          ":in_range=" + implied_range(stream) + ",format=rgb24",
                                      "-f", "rawvideo", "-"});
    // Raw video has no header, so the byte count is the one check that a whole frame came: a 96x64
    // frame must give 96 * 64 * 3 = 18432 bytes. A seek past the end gives no bytes and throws
    // here.
    if (raw.size() != static_cast<std::size_t>(w) * h * 3)
        throw std::runtime_error("ffmpeg gave " + std::to_string(raw.size()) + " bytes for a " + std::to_string(w) +
                                 "x" + std::to_string(h) + " frame of " + file.string());
    RgbPicture p;
    p.width = w;
    p.height = h;
    // Bytes above 127 may be negative as char; the conversion to uint8_t brings back their value,
    // so -1 becomes 255.
    p.rgb.assign(raw.begin(), raw.end());
    return p;
}

double video_psnr(const fs::path& a, const fs::path& b, const std::string& prepare) {
    ProcessOptions o;
    o.argv = {kSystemFfmpeg, "-hide_banner", "-nostats", "-i", a.string(), "-i", b.string(), "-lavfi",
              "[0:v]" + prepare + ",settb=1/25,setpts=N[a];[1:v]" + prepare + ",settb=1/25,setpts=N[b];[a][b]psnr",
              "-f", "null", "-"};
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Pipe;
    o.stderr_mode = Stdio::Pipe;
    const RunResult r = run_capture(o, 120.0);
    std::smatch m;
    // The psnr filter logs its summary to standard error, which is why the log level is left at
    // its default and r.err is searched. Identical videos have no error and are reported as "inf".
    static const std::regex average(R"(PSNR .* average:([0-9.]+|inf))");
    if (r.returncode != 0 || !std::regex_search(r.err, m, average))
        throw std::runtime_error("no PSNR of " + a.string() + " against " + b.string() + ": " + r.err);
    return m[1] == "inf" ? INFINITY : std::stod(m[1]);
}

}  // namespace qvr::test
