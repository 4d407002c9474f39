#pragma once
// The command-line front end: option parsing and dispatch, the batch conversion of a
// file or a folder, the model listing, the compliance report and the console FFmpeg
// installation. Every command ends with an exit status (0, 1, or 2 for usage errors).

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_entry.h"
#include "cli/cli_options.h"
#include "presets/advanced_settings.h"
#include "presets/config_manager.h"
#include "toolchain/ffmpeg_mode.h"

namespace qvr {

// Ends a command with an exit status; carried up to run(), which returns it.
// Deliberately no std::exception, so that no error handler takes it for a failure.
class CliExit {
public:
    explicit CliExit(int status) : status_(status) {}
    int status() const { return status_; }
private:
    int status_;
};

// What the console FFmpeg installation asks of its surroundings; replaceable for tests.
struct CliEnvironment {
    // Value of an environment variable, nullopt when unset.
    std::function<std::optional<std::string>(const std::string&)> getenv;
    // Whether standard input is a terminal.
    std::function<bool()> stdin_is_terminal;
};
// The environment in force (the process's own unless replaced).
CliEnvironment cli_environment();
// Replaces it; an empty member falls back to the process's own.
void set_cli_environment(CliEnvironment env);

namespace cli {
// True when CI, GITHUB_ACTIONS, JENKINS_HOME, GITLAB_CI or CIRCLECI holds a non-empty
// value, otherwise when standard input is no terminal.
bool auto_confirm(const CliEnvironment& env);
}  // namespace cli

class QVREncoderCLI {
public:
    QVREncoderCLI();

    // Creates one QVREncoderCLI and returns the status of its run over the arguments
    // after the program name.
    static int main(const std::vector<std::string>& args);
    static int main(int argc, char** argv);

    // Parses the arguments; help (status 0) and usage errors (status 2) end the
    // command through CliExit.
    CliOptions parse_arguments(const std::vector<std::string>& args);
    // Parses and runs exactly one command; returns its exit status.
    int run(const std::vector<std::string>& args);

    // --download-ffmpeg: true when the requested mode is in place.
    bool download_ffmpeg_cli(FFmpegMode mode = FFmpegMode::LGPL);
    // --print-models; ends with status 1 (CliExit) when the presets cannot be loaded.
    void print_models();
    // --is-qvr-ready: true when every file complies.
    bool validate_qvr_ready(const CliOptions& args);
    nlohmann::ordered_json _check_video_compliance(const std::string& filepath,
                                                   const nlohmann::ordered_json& preset);
    // The batch conversion; always ends through CliExit.
    [[noreturn]] void run_cli(const CliOptions& args);

    ConfigManager config_manager;
    AdvancedSettings adv_settings;
    std::vector<std::string> video_exts;

private:
    int dispatch(const std::vector<std::string>& args);
};

}  // namespace qvr
