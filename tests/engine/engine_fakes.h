#pragma once
// Fake ffprobe/ffmpeg scripts for the engine's tests.

#include "support/ffmpeg_fixture.h"

#include <mutex>
#include <string>
#include <vector>

namespace qvr::test {

// A thread-safe list of events in the order they were added (signal recorders add
// from whatever thread emits).
class EventLog {
public:
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lk(m_);
        return events_;
    }

protected:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lk(m_);
        events_.push_back(e);
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> events_;
};

struct ProbeSpec {
    bool video = true;
    bool audio = true;
    int width = 1080;
    int height = 1920;
    std::string r_frame_rate = "30/1";
    std::string avg_frame_rate = "30/1";
    std::string duration = "2.0";  // "" = no duration at all
};

// An ffprobe that answers the stream probe and the audio probe (-select_streams a).
inline void write_fake_ffprobe(FfmpegDir& dir, const ProbeSpec& p) {
    std::string video = "{\"index\": 0, \"codec_type\": \"video\", \"codec_name\": \"h264\", \"width\": " +
                        std::to_string(p.width) + ", \"height\": " + std::to_string(p.height) +
                        ", \"r_frame_rate\": \"" + p.r_frame_rate + "\", \"avg_frame_rate\": \"" + p.avg_frame_rate +
                        "\"" + (p.duration.empty() ? std::string() : ", \"duration\": \"" + p.duration + "\"") + "}";
    std::string audio = "{\"index\": 1, \"codec_type\": \"audio\", \"codec_name\": \"aac\", \"sample_rate\": \"48000\"}";
    std::string all;
    if (p.video) all += video;
    if (p.audio) all += (all.empty() ? "" : ", ") + audio;
    std::string fmt = p.duration.empty() ? "{}" : "{\"duration\": \"" + p.duration + "\"}";
    std::string body =
        "prev=''; audio=0\n"
        "for a in \"$@\"; do if [ \"$prev\" = '-select_streams' ] && [ \"$a\" = 'a' ]; then audio=1; fi; prev=\"$a\"; done\n"
        "if [ $audio = 1 ]; then\n"
        "  echo '{\"streams\": [" + std::string(p.audio ? audio : "") + "]}'\n"
        "else\n"
        "  echo '{\"streams\": [" + all + "], \"format\": " + fmt + "}'\n"
        "fi\n";
    dir.write_script("ffprobe", body);
}

// Progress blocks for a 2-second encode of 60 frames, as ffmpeg writes them.
inline std::string progress_text() {
    return "frame=15\nfps=0.0\nout_time_ms=500000\nspeed=  14x\nprogress=continue\n"
           "frame=45\nout_time_ms= 1500000\nprogress=continue\n"
           "frame=60\nout_time_ms=2000000\nprogress=end\n";
}

}  // namespace qvr::test
