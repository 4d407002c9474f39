#pragma once
// The install and switch strategies for the three kinds of installation: the packaged
// macOS application, a packaged Windows or Linux build, and a run from the source tree.
// Each works in the directory its get_target_directory names; callers make a new one
// for every use (they hold no state).

#include "provisioning/switch_strategy.h"

#include <memory>
#include <string>
#include <vector>

namespace qvr {

// Packaged macOS application: the LGPL build lives inside the bundle and is never
// touched; the GPL build is downloaded into the per-user application-support
// directory and removed again to switch back.
class MacOSCompiledStrategy : public FFmpegSwitchStrategy {
public:
    std::string get_target_directory() override;
    bool switch_to_gpl(const std::string& target_dir, bool auto_confirm = false) override;
    bool switch_to_lgpl(const std::string& target_dir) override;
    bool install_gpl(const std::string& target_dir, bool auto_confirm = false) override;
    bool install_lgpl(const std::string& target_dir) override;
    bool _download_gpl_to_directory(const std::string& target_dir, bool auto_confirm = false);
};

// Packaged Windows or Linux build: FFmpeg lives beside the program's executable. The
// LGPL build (built locally, never downloaded) is backed up into ThirdParty/lgpl-build
// before a GPL download and restored from there to switch back.
class WindowsLinuxCompiledStrategy : public FFmpegSwitchStrategy {
public:
    std::string get_target_directory() override;
    bool switch_to_gpl(const std::string& target_dir, bool auto_confirm = false) override;
    bool switch_to_lgpl(const std::string& target_dir) override;
    bool install_gpl(const std::string& target_dir, bool auto_confirm = false) override;
    bool install_lgpl(const std::string& target_dir) override;
    bool _download_gpl_to_directory(const std::string& target_dir, bool auto_confirm = false);
};

// Run from the unpackaged source tree: FFmpeg lives in the FFmpeg directory the path
// resolver names (the working directory); otherwise the same steps as above.
class HostrunDevStrategy : public FFmpegSwitchStrategy {
public:
    std::string get_target_directory() override;
    bool switch_to_gpl(const std::string& target_dir, bool auto_confirm = false) override;
    bool switch_to_lgpl(const std::string& target_dir) override;
    bool install_gpl(const std::string& target_dir, bool auto_confirm = false) override;
    bool install_lgpl(const std::string& target_dir) override;
    bool _download_gpl_to_directory(const std::string& target_dir, bool auto_confirm = false);
};

namespace ffmpegdl {

// The strategy for a packaging answer: "Darwin" and packaged -> MacOSCompiledStrategy;
// else packaged -> WindowsLinuxCompiledStrategy; else HostrunDevStrategy.
struct StrategyChoice {
    std::unique_ptr<FFmpegSwitchStrategy> strategy;
    std::string name;             // the class name, as the guided switches print it
    bool macos_packaged = false;  // the first case
};
StrategyChoice _choose_strategy(bool packaged);

// The strategy for the running program: _choose_strategy(compiled()).
std::unique_ptr<FFmpegSwitchStrategy> _get_platform_strategy();

// "ffmpeg.exe", "ffprobe.exe", "ffplay.exe" on Windows; without ".exe" elsewhere.
std::vector<std::string> _get_platform_executables();

// Removes the three executables and the ThirdParty folder from target_dir; nothing
// else. True when done, false after a failure (printed).
bool _delete_gpl_files(const std::string& target_dir);

// The download-list procedure of the GPL downloads: unless the list is just
// "local-build", prints the platform, version and list, asks unless auto_confirm,
// creates target_dir, checks every entry (check_download_list), downloads and unpacks
// each archive in order, makes ffmpeg/ffprobe executable and prints the success line.
// Throws on unexpected failures (the callers' guards report them).
// `operation`: see FFmpegSwitchStrategy::set_operation.
bool _download_gpl_list_to_directory(const std::vector<std::string>& urls, const std::string& version,
                                     const std::string& target_dir, bool auto_confirm,
                                     const OperationHooks& operation = {});

}  // namespace ffmpegdl
}  // namespace qvr
