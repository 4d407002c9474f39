/*
 * Moves the installed FFmpeg between its GPL and LGPL builds, as a console command or as a guided
 * run with progress reports. Both first detect the installed mode and change nothing when the
 * detection has no answer; a platform strategy then does the replacing, and the command cache is
 * cleared once it has succeeded. Status reports of a guided run pass through one object that
 * remembers the last percentage, and the strategy gets the same object, so download progress comes
 * back through it. Outside the packaged macOS build, the guided GPL switch saves an installed LGPL
 * build first, and the way back depends on that copy.
 */
#include "provisioning/mode_switch.h"

#include "platform/host.h"
#include "provisioning/strategies_platform.h"
#include "provisioning/executables.h"
#include "provisioning/lgpl_backup.h"
#include "provisioning/license_files.h"
#include "provisioning/mode_detect.h"
#include "provisioning/strategies.h"
#include "provisioning/strategies_support.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

namespace qvr::ffmpegdl {

namespace {

const std::string kBanner(60, '=');

std::string mode_name(FFmpegMode m) { return m == FFmpegMode::GPL ? "GPL" : "LGPL"; }

// "None" is printed both when no FFmpeg is installed and when the detection failed; callers tell
// the two apart with ModeDetection::known().
std::string mode_name(std::optional<FFmpegMode> m) { return m ? mode_name(*m) : "None"; }

// The reports of one guided switch. With download percentages, the download's own
// percentage moves the switch's from 30 towards 90 ("Downloading GPL FFmpeg...").
class Reports : public OperationObserver {
public:
    Reports(OperationObserver* observer, bool download_percentages)
        : observer_(observer), download_percentages_(download_percentages) {}
    // Remembers the percentage even without an observer, because progress() compares against it to
    // keep the reported values from going backwards.
    void operator()(int percent, const std::string& text) {
        last_ = percent;
        if (observer_) observer_->status(percent, text);
    }
    // The download's calls.
    void transfer(long long done, long long total) override {
        if (observer_) observer_->transfer(done, total);
    }
    // Maps the download's 0..100 onto the switch's scale in whole numbers: 50 gives 30 + 50 * 60 /
    // 100 = 60, while 1 gives 30 again and is not reported. The cap of 89 keeps a finished
    // download (100 would give 90) below the license step, which reports 90 itself. Only a value
    // above the last one is passed on, so repeated percentages, or a download that starts over,
    // stay silent until they get past it.
    void progress(int percent) override {
        if (!download_percentages_ || !observer_) return;
        const int mapped = std::min(89, kDownloadStart + percent * (kDownloadEnd - kDownloadStart) / 100);
        if (mapped > last_) (*this)(mapped, "Downloading GPL FFmpeg...");
    }

private:
    static constexpr int kDownloadStart = 30;
    static constexpr int kDownloadEnd = 90;
    OperationObserver* observer_;
    bool download_percentages_;
    int last_ = 0;
};

// The callback form's reports: the steps only.
class CallbackReports : public OperationObserver {
public:
    // Keeps a reference to the callback, not a copy, so the callback must outlive this object; the
    // public functions below meet this by using it only during their own call.
    explicit CallbackReports(const SwitchProgressCallback& cb) : cb_(cb) {}
    void status(int percent, const std::string& text) override {
        // An empty std::function would throw when called, and the callback is a null default
        // argument in the public functions.
        if (cb_) cb_(percent, text);
    }

private:
    const SwitchProgressCallback& cb_;
};

void print_closing_rule() { std::cout << kBanner << "\n" << std::endl; }

// The guided switches clear the command cache before their success lines.
void guided_clear_cache() {
    std::cout << "Clearing command cache..." << std::endl;
    try {
        clear_command_cache();
        std::cout << "Command cache cleared successfully" << std::endl;
    } catch (const std::exception& e) {
        std::cout << "Warning: Failed to clear command cache: " << e.what() << std::endl;
    }
}

struct GuidedStrategy {
    std::unique_ptr<FFmpegSwitchStrategy> strategy;
    bool macos_packaged = false;
};

// Shared by both guided switches: platform, packaging, strategy and target directory.
GuidedStrategy choose_guided_strategy(Reports& report, std::string& target_dir, const StopToken& stop) {
    report(10, "Detecting platform...");
    const std::string platform = strategy_platform::get_platform();
    const bool packaged = strategy_platform::is_compiled();
    std::cout << "Platform: " << platform << "\n"
              << "Compiled: " << (packaged ? "True" : "False") << std::endl;
    StrategyChoice choice = _choose_strategy(packaged);
    GuidedStrategy g;
    g.macos_packaged = choice.macos_packaged;
    g.strategy = std::move(choice.strategy);
    // Must come before the switch is started, as this is how the download gets its observer and
    // stop token. The hooks hold a plain pointer to the report object, which therefore has to
    // outlive the strategy; here the report belongs to the public function and the strategy to the
    // guided function it calls.
    g.strategy->set_operation(OperationHooks{&report, stop});
    std::cout << "Using strategy: " << choice.name << std::endl;
    target_dir = g.strategy->get_target_directory();
    std::cout << "Target directory: " << target_dir << "\n" << std::endl;
    return g;
}

// The opening of a guided switch: its banner, the detection of the installed mode and,
// when that is already the requested one, the closing lines of "Already in ... mode".
ModeDetection open_guided_switch(Reports& report, FFmpegMode requested) {
    std::cout << "\n" << kBanner << "\n" << "SWITCH TO " << mode_name(requested) << " MODE" << "\n" << kBanner
              << std::endl;
    report(5, "Detecting current FFmpeg mode...");
    const ModeDetection detected = detect_current_mode(std::cout);
    const std::optional<FFmpegMode> current = detected.mode;
    std::cout << "Current mode: " << mode_name(current) << std::endl;
    // An empty optional never equals a mode, so neither a failed detection nor a missing FFmpeg
    // can end here as "already installed".
    if (current == requested) {
        const std::string msg = "Already in " + mode_name(requested) + " mode";
        std::cout << msg << std::endl;
        print_closing_rule();
        report(100, msg);
    }
    return detected;
}

// Ending for a refusal or a strategy that returned false, where there is no exception to trace. It
// is called inside the guided switches' try blocks, so an exception thrown by its report is caught
// there and ends in guided_error.
SwitchResult guided_failure(Reports& report, const std::string& message) {
    std::cout << "ERROR: " << message << std::endl;
    print_closing_rule();
    report(100, message);
    return {false, message};
}

// Ending for an exception, called from the catch handlers. The console also gets a traceback
// labelled with `where`, while the observer and the result carry just the message.
SwitchResult guided_error(Reports& report, const std::string& message,
                          const std::exception& e, const char* where) {
    std::cout << "\n" << "ERROR: " << message << std::endl;
    print_traceback(e, where);
    print_closing_rule();
    report(100, message);  // a failure of this last report reaches the caller
    return {false, message};
}

}  // namespace

// The strategy and its directory are fetched before the detection, so an exception from either
// leaves the function before the first banner is printed and before anything is changed.
bool switch_ffmpeg_mode(FFmpegMode requested_mode, bool auto_confirm) {
    auto strategy = _get_platform_strategy();
    const std::string target_dir = strategy->get_target_directory();
    const ModeDetection detected = detect_current_mode(std::cout);
    const std::optional<FFmpegMode> current = detected.mode;

    const std::string requested = mode_name(requested_mode);
    std::cout << kBanner << "\n" << "FFmpeg Mode Switch" << "\n" << kBanner << "\n"
              << "Current mode: " << mode_name(current) << "\n"
              << "Requested mode: " << requested << "\n"
              << std::endl;
    // A detection without an answer is not "no FFmpeg": whatever is installed stays.
    if (!detected.known()) {
        std::cout << "ERROR: " << unknown_mode_message(detected) << "\n" << kBanner << std::endl;
        return false;
    }

    bool result = false;
    // Stays false in the branches that write the license files themselves, so that the files are
    // not written a second time below.
    bool write_after = false;  // a switch or GPL install writes the license files at the end
    // The known() test above has removed failed detections, so from here on an empty `current`
    // means that no FFmpeg is installed.
    if (current == FFmpegMode::LGPL && requested_mode == FFmpegMode::GPL) {
        std::cout << "Switching from LGPL to GPL..." << "\n" << std::endl;
        result = strategy->switch_to_gpl(target_dir, auto_confirm);
        write_after = true;
    } else if (current == FFmpegMode::GPL && requested_mode == FFmpegMode::LGPL) {
        std::cout << "Switching from GPL to LGPL..." << "\n" << std::endl;
        result = strategy->switch_to_lgpl(target_dir);
        write_after = true;
    } else if (current.has_value() && *current == requested_mode) {
        std::cout << requested << " mode already installed" << "\n" << std::endl;
        // The detection is not enough to confirm an installation, so the executables are checked
        // too. When they are found nothing is downloaded: the license files are written again and
        // the run goes on to the cache clearing and the success lines.
        if (!check_for_ffmpeg_executables()) {
            std::cout << "ERROR: " << requested << " binaries not found" << "\n" << kBanner << std::endl;
            return false;
        }
        std::cout << "Verifying license files..." << std::endl;
        write_license_files(requested_mode, target_dir);
        result = true;
    } else if (!current.has_value() && requested_mode == FFmpegMode::GPL) {
        std::cout << "No FFmpeg installed. Installing GPL mode..." << "\n" << std::endl;
        result = strategy->install_gpl(target_dir, auto_confirm);
        write_after = true;
    } else if (!current.has_value() && requested_mode == FFmpegMode::LGPL) {
        std::cout << "No FFmpeg installed. Installing LGPL mode..." << "\n" << std::endl;
        // A saved LGPL build is put back, as the guided switch does: the LGPL build
        // cannot be installed from anywhere else.
        const bool bundled = dynamic_cast<MacOSCompiledStrategy*>(strategy.get()) != nullptr;
        // The bundled macOS strategy skips the search for a backup and goes straight to
        // install_lgpl, even if a saved build exists in the directory.
        if (!bundled && check_lgpl_backup_exists(target_dir)) {
            result = strategy->switch_to_lgpl(target_dir);
        } else {
            result = strategy->install_lgpl(target_dir);
        }
        if (result) {
            std::cout << "Writing license files..." << std::endl;
            write_license_files(FFmpegMode::LGPL, target_dir);
        }
    } else {
        // The branches above cover each pairing of GPL, LGPL or nothing installed with a GPL or
        // LGPL request, so only a mode value outside those two gets here.
        std::cout << "ERROR: Unexpected state in mode switching" << "\n" << kBanner << std::endl;
        return false;
    }

    // Leaves before the license files and the success lines, so that a failed strategy does not
    // put the license texts of a mode that was not installed in place.
    if (!result) {
        std::cout << kBanner << std::endl;
        return false;
    }
    if (write_after) {
        std::cout << "\n" << "Writing license files..." << std::endl;
        write_license_files(requested_mode, target_dir);
    }
    try {
        clear_command_cache();
    } catch (const std::exception& e) {
        std::cout << "Warning: Failed to clear command cache: " << e.what() << std::endl;
    }
    std::cout << "\n"
              << "[SUCCESS] Successfully switched to " << requested << " mode" << "\n"
              << "Location: " << target_dir << "\n"
              << kBanner << std::endl;
    return true;
}

namespace {

// Reports 5, 10, 20, 30, 90, 95 and 100 on a full run, with the mapped download values between 30
// and 90 when they are enabled. The 20 is left out when no FFmpeg was installed, since there is
// then nothing to back up.
SwitchResult guided_switch_to_gpl(Reports& report, const StopToken& stop) {
    // Built outside the try block so that the handler at the end can still use it.
    const std::string error_prefix = "Error switching to GPL mode: ";
    try {
        const ModeDetection detected = open_guided_switch(report, FFmpegMode::GPL);
        const std::optional<FFmpegMode> current = detected.mode;
        // The 100 report and the closing lines were already given by open_guided_switch.
        if (current == FFmpegMode::GPL) return {true, "Already in GPL mode"};
        // Without an answer the installed build could be the LGPL one: nothing is replaced.
        if (!detected.known()) return guided_failure(report, unknown_mode_message(detected));

        std::string target_dir;
        GuidedStrategy g = choose_guided_strategy(report, target_dir, stop);

        // Tested before the installed mode, because the packaged macOS build can be detected as
        // LGPL through its bundled fallback, and the second branch would then try to back up a
        // build that needs no copy.
        if (g.macos_packaged) {
            const std::string text = "macOS compiled: LGPL is bundled, no backup needed";
            report(20, text);
            std::cout << text << std::endl;
        } else if (current == FFmpegMode::LGPL) {
            const std::string text = "Backing up LGPL FFmpeg...";
            report(20, text);
            std::cout << text << std::endl;
            std::string cause;
            // The backup has to be complete before the strategy runs, since the strategy writes
            // into the same directory. On failure `cause` supplies the end of the message shown to
            // the user.
            if (!backup_lgpl_build(target_dir, &cause)) {
                // The installed LGPL build cannot be downloaded again: without its copy
                // the GPL download must not overwrite it.
                std::cout << "ERROR: LGPL backup failed - not switching, the LGPL build "
                             "cannot be downloaded again"
                          << std::endl;
                return guided_failure(report, "Failed to switch to GPL mode: the LGPL build could not be backed up: " +
                                                  cause);
            }
            std::cout << std::endl;
        }

        report(30, "Downloading GPL FFmpeg...");
        std::cout << "Switching to GPL mode..." << std::endl;
        // The confirmation is passed as already given, because a guided run must not wait for an
        // answer on the console. A download ended by the stop token also arrives here as false.
        if (!g.strategy->switch_to_gpl(target_dir, /*auto_confirm=*/true)) {
            return guided_failure(report, "Failed to switch to GPL mode");
        }

        report(90, "Writing license files...");
        std::cout << "\n" << "Writing license files..." << std::endl;
        write_license_files(FFmpegMode::GPL, target_dir);

        report(95, "Reloading configuration...");
        guided_clear_cache();

        const std::string msg = "Successfully switched to GPL mode";
        std::cout << "\n" << "[SUCCESS] " << msg << "\n" << "Location: " << target_dir << std::endl;
        print_closing_rule();
        report(100, msg);
        return {true, msg};
    } catch (const std::exception& e) {
        return guided_error(report, error_prefix + e.what(), e, "switch_to_gpl");
    }
}

// Reports 5, 10, 20, 40, 80, 90 and 100 when a backup is restored; the packaged macOS build skips
// the 80.
SwitchResult guided_switch_to_lgpl(Reports& report, const StopToken& stop) {
    const std::string error_prefix = "Error switching to LGPL mode: ";
    try {
        const ModeDetection detected = open_guided_switch(report, FFmpegMode::LGPL);
        const std::optional<FFmpegMode> current = detected.mode;
        if (current == FFmpegMode::LGPL) return {true, "Already in LGPL mode"};
        if (!detected.known()) return guided_failure(report, unknown_mode_message(detected));

        std::string target_dir;
        GuidedStrategy g = choose_guided_strategy(report, target_dir, stop);

        // With no FFmpeg installed and no macOS bundle, neither branch applies: the switch is
        // tried without this check, and a missing backup shows up as the strategy's failure below.
        if (!g.macos_packaged && current == FFmpegMode::GPL) {
            report(20, "Checking for LGPL backup...");
            // Checked before the strategy is called, so that a working GPL build is not touched
            // when there is nothing to put in its place.
            if (!check_lgpl_backup_exists(target_dir)) {
                return guided_failure(report, "No LGPL backup found. Cannot switch to LGPL mode.");
            }
            std::cout << "LGPL backup found" << std::endl;
        } else if (g.macos_packaged) {
            report(20, "macOS compiled: Will remove GPL to use bundled LGPL");
            std::cout << "macOS compiled: Will remove GPL files to use bundled LGPL" << std::endl;
        }

        report(40, "Switching to LGPL mode...");
        std::cout << "Switching to LGPL mode..." << std::endl;
        if (!g.strategy->switch_to_lgpl(target_dir)) {
            // Away from the macOS bundle the switch is the restore of the backup alone.
            const std::string cause = g.macos_packaged ? std::string() : last_lgpl_backup_failure();
            return guided_failure(report, cause.empty() ? std::string("Failed to switch to LGPL mode")
                                                        : "Failed to switch to LGPL mode: " + cause);
        }

        // The packaged macOS build falls back to its bundled LGPL files, so this switch writes no
        // license files into the target directory for it.
        if (!g.macos_packaged) {
            report(80, "Writing license files...");
            std::cout << "\n" << "Writing license files..." << std::endl;
            write_license_files(FFmpegMode::LGPL, target_dir);
        }

        report(90, "Reloading configuration...");
        guided_clear_cache();

        const std::string msg = "Successfully switched to LGPL mode";
        std::cout << "\n" << "[SUCCESS] " << msg << "\n" << "Location: " << target_dir << std::endl;
        print_closing_rule();
        report(100, msg);
        return {true, msg};
    } catch (const std::exception& e) {
        return guided_error(report, error_prefix + e.what(), e, "switch_to_lgpl");
    }
}

}  // namespace

SwitchResult switch_to_gpl(const SwitchProgressCallback& progress_callback) {
    CallbackReports cb(progress_callback);
    // With false the download's percentages are dropped and the callback stays at 30 until the
    // license step reports 90.
    Reports report(&cb, false);
    return guided_switch_to_gpl(report, StopToken());
}

SwitchResult switch_to_lgpl(const SwitchProgressCallback& progress_callback) {
    CallbackReports cb(progress_callback);
    Reports report(&cb, false);
    return guided_switch_to_lgpl(report, StopToken());
}

SwitchResult switch_to_gpl(OperationObserver& observer, StopToken stop) {
    // With true the observer also gets the download's percentages, mapped into the switch's own
    // range.
    Reports report(&observer, true);
    return guided_switch_to_gpl(report, stop);
}

SwitchResult switch_to_lgpl(OperationObserver& observer, StopToken stop) {
    Reports report(&observer, true);
    return guided_switch_to_lgpl(report, stop);
}

}  // namespace qvr::ffmpegdl
