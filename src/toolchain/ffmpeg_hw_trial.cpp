// The hardware trial: whether a listed hardware encoder or accelerator really opens
// on this machine, asked once per build and question.
#include "toolchain/ffmpeg_utils.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/utils.h"
#include "toolchain/ffmpeg_utils_shared.h"
#include "toolchain/process_registry.h"

namespace qvr::ffmpegUtils {

namespace fs = std::filesystem;
using ffmpeg_process_manager::_log;
using namespace shared;

// ------------------------------------------------------------------ hardware trial

namespace {

// The identity of an ffmpeg build: its path, size and modification time.
std::string build_key(const std::string& exe) {
    std::error_code ec;
    const auto size = fs::file_size(exe, ec);
    const auto stamp = fs::last_write_time(exe, ec);
    return exe + "|" + std::to_string(ec ? 0 : size) + "|" +
           std::to_string(ec ? 0 : stamp.time_since_epoch().count());
}

// Runs one trial of the build in force, once per build and question in this process.
bool trial(const std::string& question, const std::vector<std::string>& args_after_exe) {
    static std::mutex trial_mutex;
    static std::map<std::string, bool> answers;
    std::string exe;
    try {
        exe = _ffmpeg_exe();
    } catch (const std::exception&) {
        return false;
    }
    const std::string key = build_key(exe) + "|" + question;
    // One trial at a time: a caller that waits finds the answer of the one before.
    std::lock_guard<std::mutex> lock(trial_mutex);
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    bool ok = false;
    try {
        std::vector<std::string> args = {exe};
        args.insert(args.end(), args_after_exe.begin(), args_after_exe.end());
        ProcessOptions opts = child_options(args, _get_ffmpeg_env(), utils::get_creationflags());
        opts.stdin_mode = Stdio::Null;
        opts.stdout_mode = Stdio::Pipe;
        opts.stderr_mode = Stdio::Pipe;
        ok = run_capture(opts, 20.0).returncode == 0;
    } catch (const std::exception&) {
        ok = false;
    }
    answers[key] = ok;
    return ok;
}

}  // namespace

bool _hw_encoder_opens(const std::string& encoder) {
    return trial("encoder:" + encoder,
                 {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "color=c=black:s=256x256:r=25:d=1", "-frames:v", "1", "-c:v", encoder, "-f", "null", "-"});
}

bool _hwaccel_opens(const std::string& method) {
    return trial("hwaccel:" + method,
                 {"-hide_banner", "-nostdin", "-loglevel", "error", "-init_hw_device", method, "-f", "lavfi", "-i",
                  "color=c=black:s=64x64:r=25:d=1", "-frames:v", "1", "-f", "null", "-"});
}

std::optional<std::string> _detect_working_hw_encoder(const std::string& fmt, const std::set<std::string>& encoders) {
    std::set<std::string> left = encoders;
    while (auto candidate = _detect_hw_encoder(fmt, left)) {
        if (_hw_encoder_opens(*candidate)) return candidate;
        _log("[hw] " + *candidate + " is listed but cannot be opened on this machine");
        left.erase(*candidate);
    }
    return std::nullopt;
}

}  // namespace qvr::ffmpegUtils
