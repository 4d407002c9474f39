/*
 * Turns the command line into one of four actions: switching the ffmpeg build, checking files
 * against a preset, listing the models, or converting a file or folder. Early ends are thrown as
 * CliExit from any depth and become the exit status in run(), while other exceptions pass on to
 * run_command_line. A conversion goes through fixed stages: presets, input files, output folder,
 * probes, output names, tasks, batch. One StopSource is shared by these stages and checked between
 * them, so a signal ends the run with a summary even before the batch starts.
 */
#include "cli/qvr_encoder_cli.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include "cli/cli_interrupt.h"
#include "cli/cli_planning.h"
#include "cli/cli_progress.h"
#include "cli/cli_report.h"
#include "cli/cli_services.h"
#include "cli/cli_values.h"
#include "engine/task_planning.h"
#include "platform/paths.h"
#include "platform/pyformat.h"
#include "provisioning/mode_switch.h"
#include "provisioning/strategies_support.h"
#include "toolchain/ffmpeg_builder.h"
#include "toolchain/probe_streams.h"

namespace qvr {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string kBar(60, '=');

// An option given as empty text counts as not given.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Leaves by exception instead of ending the process on the spot, so the locals of the callers,
// such as the signal watch and the guard for started probes, are still destroyed. Call it outside
// a try block that catches everything, or the status is lost.
[[noreturn]] void exit_with(int status) {
    std::cout.flush();
    std::cerr.flush();
    throw CliExit(status);
}

// Names come in the table's stored order; an empty table gives an empty text.
std::string join_names(const json& table) {
    std::string out;
    bool first = true;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += it.key();
    }
    return out;
}

// A preset member as the model listing shows it; "?" when absent.
std::string shown(const json& preset, const char* key) {
    auto it = preset.find(key);
    if (it == preset.end()) return "?";
    return cli::display_value(*it);
}

// A stop that came before the batch began ends the run as a stopped batch ends: with
// the summary (of the `files` found so far, none converted) and status 1.
void end_if_stopped(const StopSource& stop, std::size_t files) {
    if (!stop.stop_requested()) return;
    // The progress object gets an empty task array, so the number of files has to be set by hand
    // before finish() is called.
    CLIProgress progress(json::array(), false);
    progress.total_files = static_cast<int>(files);
    progress.finish();
    exit_with(1);
}

// The error_code form reports a missing or unreadable path as false instead of throwing; is_file
// works the same way.
bool is_dir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(fs::path(p), ec);
}
bool is_file(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(p), ec);
}

}  // namespace

QVREncoderCLI::QVREncoderCLI()
    : config_manager("config.json"),
      adv_settings(),
      video_exts{".mp4", ".mov", ".mkv", ".avi", ".m4v", ".webm"} {}

int QVREncoderCLI::main(const std::vector<std::string>& args) {
    QVREncoderCLI cli;
    return cli.run(args);
}

int QVREncoderCLI::main(int argc, char** argv) {
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program's own name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return main(args);
}

// Returns only for a usable set of options. Help goes to standard output with status 0, a usage
// error to standard error with status 2, and both leave through CliExit.
CliOptions QVREncoderCLI::parse_arguments(const std::vector<std::string>& args) {
    auto r = cli::parse_command_line(args, cli::help_width());
    switch (r.kind) {
        case cli::ParseResult::Kind::Help:
            std::cout << r.text;
            exit_with(0);
        case cli::ParseResult::Kind::UsageError:
            std::cout.flush();
            std::cerr << r.text;
            exit_with(2);
        case cli::ParseResult::Kind::Options:
            break;
    }
    return r.options;
}

// Catches CliExit alone. Other exceptions travel on to run_command_line, which prints them and
// returns 1.
int QVREncoderCLI::run(const std::vector<std::string>& args) {
    int status;
    try {
        status = dispatch(args);
    } catch (const CliExit& e) {
        status = e.status();
    }
    std::cout.flush();
    return status;
}

// The order of the tests is the precedence: with --download-ffmpeg and --input both given, only
// the download is done. The conversion comes last and needs both an input and a model.
int QVREncoderCLI::dispatch(const std::vector<std::string>& args) {
    CliOptions o = parse_arguments(args);
    if (o.download_ffmpeg) {
        // Any mode text other than "lgpl", also an absent one, selects GPL.
        const FFmpegMode mode = o.ffmpeg_mode == "lgpl" ? FFmpegMode::LGPL : FFmpegMode::GPL;
        return download_ffmpeg_cli(mode) ? 0 : 1;
    }
    if (o.is_qvr_ready) {
        if (!non_empty(o.input) || !non_empty(o.model)) {
            std::cout << "Error: --is-qvr-ready requires --input and --model arguments" << std::endl;
            return 1;
        }
        return validate_qvr_ready(o) ? 0 : 1;
    }
    if (o.print_models) {
        print_models();
        return 0;
    }
    // One of the two is enough to enter, so that the message can name the one that is absent.
    if (non_empty(o.input) || non_empty(o.model)) {
        if (!non_empty(o.input)) {
            std::cout << "Error: --input is required in CLI mode" << std::endl;
            return 1;
        }
        if (!non_empty(o.model)) {
            std::cout << "Error: --model is required in CLI mode" << std::endl;
            return 1;
        }
        // A path that does not exist also becomes "file"; run_cli then refuses it with its "not
        // found" message.
        o.mode = is_dir(*o.input) ? "folder" : "file";
        // run_cli ends by throwing CliExit, so the message below is reached only when neither
        // input nor model was given.
        run_cli(o);
    }
    std::cout << "Error: No arguments provided. Use --help for usage information." << std::endl;
    return 1;
}

bool QVREncoderCLI::download_ffmpeg_cli(FFmpegMode mode) {
    const bool confirm = cli::auto_confirm(cli_environment());
    return ffmpegdl::switch_ffmpeg_mode(mode, confirm);
}

void QVREncoderCLI::print_models() {
    try {
        config_manager.load_configuration();
        const json& table = cli::model_table(config_manager);
        std::cout << "Available Models:\n" << kBar << "\n";
        for (auto it = table.begin(); it != table.end(); ++it) {
            const json& p = it.value();
            std::cout << "  " << it.key() << "\n"
                      << "    Resolution: " << shown(p, "video_resolution_x") << "x" << shown(p, "video_resolution_y")
                      << "\n"
                      << "    Orientation: " << shown(p, "orientation") << "\n"
                      << "    Codec: " << shown(p, "video_codec") << "\n"
                      << "\n";
        }
        std::cout.flush();
    } catch (const std::exception& e) {
        // Whatever was already listed is flushed first, so that it appears ahead of the error text
        // on a shared console.
        std::cout.flush();
        std::cerr << "Error loading models: " << e.what() << std::endl;
        exit_with(1);
    }
}

// Probes the file during the check itself, whereas validate_qvr_ready hands the same check the
// results of probes made beforehand.
json QVREncoderCLI::_check_video_compliance(const std::string& filepath, const json& preset) {
    return cli::check_video_compliance(filepath, preset, &cli::probe_file, cli::default_audio_samplerate());
}

// True only if every file found is compliant. Unusable input or an unknown preset ends the run
// with status 1 before anything is probed, and a failure to load the configuration is left to the
// callers.
bool QVREncoderCLI::validate_qvr_ready(const CliOptions& args) {
    config_manager.load_configuration();
    const json& table = cli::model_table(config_manager);
    const std::string model = args.model.value_or("");
    const std::string input = args.input.value_or("");
    if (!table.contains(model)) {
        std::cout << "Error: Preset '" << model << "' not found\n"
                  << "Available presets: " << join_names(table) << std::endl;
        exit_with(1);
    }
    // The preset is copied out of the table, so the checks below do not depend on the table
    // staying as it is.
    const json preset = table.at(model);

    std::vector<std::string> files;
    if (is_file(input)) {
        if (!cli::has_video_ending(input, video_exts)) {
            std::cout << "Error: " << input << " is not a supported video file" << std::endl;
            exit_with(1);
        }
        files.push_back(input);
    } else if (is_dir(input)) {
        files = cli::scan_video_folder(input, video_exts);
        if (files.empty()) {
            std::cout << "Error: No video files found in " << input << std::endl;
            exit_with(1);
        }
    } else {
        std::cout << "Error: " << input << " is not a valid file or directory" << std::endl;
        exit_with(1);
    }

    std::cout << "Validating " << files.size() << " file(s) against preset '" << model << "'..." << std::endl;
    // The files are probed several at a time; each is then checked and reported in turn,
    // with the lines its probe's look-up wrote.
    const std::vector<planning::ProbeOutcome> probes = planning::run_probes(files);
    json results = json::array();
    long long compliant = 0;
    // probes[i] is the outcome for files[i]; the two lists must keep the same length and order.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i];
        std::cout << "Checking: " << paths::path_basename(f) << std::endl;
        const planning::ProbeOutcome& probed = probes[i];
        std::cout << probed.lookup_lines << std::flush;
        // The report says "see stderr output": this is ffprobe's own reason.
        if (probed.error) {
            // The stored exception is thrown again only to learn its type, since FfmpegRunError is
            // the one that carries ffprobe's output. Other kinds are dropped here without loss,
            // because the check below meets the same exception and records it.
            try {
                std::rethrow_exception(probed.error);
            } catch (const FfmpegRunError& e) {
                const std::string reason = ffmpegUtils::_last_error_line(e.stderr_bytes);
                if (!reason.empty()) std::cout << "  " << reason << std::endl;
            } catch (...) {
            }
        }
        // The probe handed in does not run ffprobe again: it replays the stored outcome, either
        // the document or the exception. A failed probe therefore ends up as the "error" of this
        // file's record, and the loop goes on to the next file.
        json r = cli::check_video_compliance(
            f, preset,
            [&probed](const std::string&) {
                if (probed.error) std::rethrow_exception(probed.error);
                return probed.document;
            },
            cli::default_audio_samplerate());
        // A record without a "compliant" member counts as not compliant.
        if (r.value("compliant", false)) ++compliant;
        results.push_back(std::move(r));
    }
    json report = json::object();
    report["validation_date"] = cli::format_utc_iso(std::chrono::system_clock::now());
    // The preset's own name is preferred; the name typed on the command line is used when the
    // preset has none.
    report["preset"] = preset.contains("name") ? preset["name"] : json(model);
    report["total_files"] = static_cast<long long>(files.size());
    report["compliant"] = compliant;
    // With 5 files of which 3 pass, this is 2, the summary reads 3/5 and the function returns
    // false, which dispatch turns into status 1.
    report["non_compliant"] = static_cast<long long>(files.size()) - compliant;
    report["files"] = results;

    std::cout << "\n"
              << kBar << "\n"
              << "VALIDATION REPORT\n"
              << kBar << "\n"
              << cli::dump_report_json(report) << "\n"
              << kBar << "\n"
              << "\n"
              << "Summary: " << compliant << "/" << files.size() << " files compliant" << std::endl;
    return compliant == static_cast<long long>(files.size());
}

// Does not return normally: each path ends in exit_with or in an exception. The stages depend on
// their order, as each one uses what the stage before it collected.
void QVREncoderCLI::run_cli(const CliOptions& args) {
    const std::string input = args.input.value_or("");
    const std::string model = args.model.value_or("");
    const bool folder_mode = args.mode.value_or("file") == "folder";

    // A signal stops the run at whatever stage it comes, from the presets on.
    StopSource stop;
    // Kept in a local until the function is left, so signals are handled throughout. The watch,
    // the probes and the worker get copies or tokens of the same source, and the checks below rely
    // on these sharing one stop state.
    const auto watch = cli::watch_batch_signals(stop);

    // 1-2. Presets and the model.
    try {
        config_manager.load_configuration();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "Error loading configuration: " << e.what() << std::endl;
        exit_with(1);
    }
    // No file has been collected yet, so the summary counts 0.
    end_if_stopped(stop, 0);
    const json& table = cli::model_table(config_manager);
    if (!table.contains(model)) {
        std::cout << "Error: Model '" << model << "' not found in configuration.\n"
                  << "Available models: " << join_names(table) << std::endl;
        exit_with(1);
    }
    const json preset = table.at(model);
    // A model that cannot give an output size is refused before anything is planned.
    try {
        ConfigManager::output_size(model, preset);
    } catch (const InvalidPresetError& e) {
        std::cout << "Error: " << e.what() << std::endl;
        exit_with(1);
    }

    // 3.
    std::cout << "QVREncoder CLI Mode\n"
              << "Model: " << model << "\n"
              << kBar << "\n";

    // 4. Input files.
    std::vector<std::string> files;
    if (folder_mode) {
        if (!is_dir(input)) {
            std::cout << "Error: Input path '" << input << "' is not a directory." << std::endl;
            exit_with(1);
        }
        // Only a file system error of the scan is reported here; the handler turns its code into
        // the text shown for the folder.
        try {
            files = cli::scan_video_folder(input, video_exts);
        } catch (const fs::filesystem_error& e) {
            std::cout << "Error reading directory: " << ffmpegdl::os_error_text(e.code(), input) << std::endl;
            exit_with(1);
        }
        if (files.empty()) {
            std::cout << "No video files found in '" << input << "'" << std::endl;
            exit_with(1);
        }
        end_if_stopped(stop, files.size());
        std::cout << "Mode: Folder\n"
                  << "Found " << files.size() << " video file(s)\n";
    } else {
        if (!is_file(input)) {
            std::cout << "Error: Input file '" << input << "' not found." << std::endl;
            exit_with(1);
        }
        // Just a warning, unlike the readiness check, which refuses such a file. Here the probe
        // decides later whether there is a video stream to convert.
        if (!cli::has_video_ending(input, video_exts))
            std::cout << "Warning: Input file may not be a supported video format.\n";
        files.push_back(input);
        std::cout << "Mode: Single File\n";
    }

    // 5. Output folder, created before any file is probed.
    const std::string output_folder =
        non_empty(args.output) ? *args.output
                               : paths::path_join(folder_mode ? input : paths::path_dirname(input), "QVREncoder_Output");
    {
        // symlink_status does not follow links, so a dangling link with the folder's name also
        // counts as being in the way. If nothing is there, create_directories replaces whatever
        // the look-up left in ec with its own result.
        std::error_code ec;
        // Something other than a folder already in the way is reported as existing.
        if (!is_dir(output_folder) && fs::exists(fs::symlink_status(fs::path(output_folder), ec)))
            ec = std::make_error_code(std::errc::file_exists);
        else
            fs::create_directories(fs::path(output_folder), ec);
        // Looks once more after the creation, so that an unset ec is not taken as proof that a
        // folder is there.
        if (!ec && !is_dir(output_folder)) ec = std::make_error_code(std::errc::file_exists);
        if (ec) {
            std::cout << "Error creating output folder: " << ffmpegdl::os_error_text(ec, output_folder) << std::endl;
            exit_with(1);
        }
        std::cout << "Output folder: " << output_folder << "\n\n";
    }

    // 6. Plan every file; the probes of all files run several at a time, the files are
    // then planned (and reported) in their order. The engine's own probes of the first
    // file run with them; its encode takes their answers (and prints their lines).
    std::optional<ffmpegUtils::FileProbes> first_probes;
    // Declared after first_probes, which it refers to, so it is destroyed before it. It covers
    // every early end from here on; once the worker has taken the probes the optional is empty and
    // nothing is left to drop.
    ffmpegUtils::DropFileProbesOnExit untaken{first_probes};
    const std::vector<planning::ProbeOutcome> probes = planning::run_probes(
        files,
        [&] {
            // files.front() is valid because both input modes have ended the run if there was no
            // file.
            try {
                first_probes = ffmpegUtils::_start_file_probes_ahead(files.front());
            } catch (...) {
                // The encode then probes in its own turn.
            }
        },
        stop.get_token());
    end_if_stopped(stop, files.size());
    // The output names are settled for all files at once, so that two inputs of one
    // name each get an output of their own, whatever order the folder lists them in,
    // and no output lands on an input (also one that is left out).
    std::vector<planning::OutputSlot> slots;
    // Maps a file's index to its place in slots, which holds plannable files only. For A, an
    // unreadable B and C, slots holds A and C and slot_of is {0, 0, 1}, so C takes
    // output_paths[1]. B's 0 is just the initial value and is not read, because the planning loop
    // skips B.
    std::vector<std::size_t> slot_of(files.size(), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        bool plannable = false;
        // Decides silently which files get an output name. The test has to agree with the skips of
        // the planning loop below, which reads the same document again and prints the reasons; a
        // file planned there without a slot would take the first file's output.
        try {
            plannable = !probes[i].error && planning::read_probe(probes[i].document).has_value();
        } catch (const std::exception&) {
        }
        if (!plannable) continue;
        slot_of[i] = slots.size();
        slots.push_back({output_folder, files[i]});
    }
    const std::vector<std::string> output_paths = planning::distinct_output_paths(slots, files);

    json tasks = json::array();
    planning::LeftOut left_out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        const std::string name = paths::path_basename(file);
        // Printed here, not when the probe ran, so that the lines stand with their own file
        // although the probes overlapped.
        std::cout << probes[i].lookup_lines;
        std::optional<planning::ProbedVideo> video;
        try {
            // Throwing the stored error again lets a failed probe and a document that cannot be
            // read share the handlers below.
            if (probes[i].error) std::rethrow_exception(probes[i].error);
            video = planning::read_probe(probes[i].document);
            if (!video) {
                std::cout << "Skipping " << name << ": No video stream found\n";
                ++left_out.no_video;
                continue;
            }
        } catch (const FfmpegRunError& e) {
            std::cout << "Error probing " << name << ": " << e.what() << "\n";
            // ffprobe's own reason ("moov atom not found", "Invalid data found ...").
            const std::string reason = ffmpegUtils::_last_error_line(e.stderr_bytes);
            if (!reason.empty()) std::cout << "  " << reason << "\n";
            ++left_out.unreadable;
            continue;
        } catch (const std::exception& e) {
            // Takes the failures that come without ffprobe output. They count as unreadable too,
            // and the remaining files are still planned.
            std::cout << "Error probing " << name << ": " << e.what() << "\n";
            ++left_out.unreadable;
            continue;
        }

        cli::TaskPlan plan;
        plan.file_path = file;
        plan.output_folder = output_folder;
        plan.model = preset.contains("name") && preset["name"].is_string() ? preset["name"].get<std::string>() : model;
        // A ValueFailure from these conversions is not caught in this loop: a bad preset value
        // concerns every file, so it ends the whole run in run_command_line instead of leaving out
        // one file.
        plan.output_x = cli::to_int(cli::require_key(preset, "video_resolution_x"));
        plan.output_y = cli::to_int(cli::require_key(preset, "video_resolution_y"));
        {
            auto c = preset.find("video_codec");
            // A missing codec means libx264. A value that is not text is passed on as its JSON
            // text, so a number 5 would become "5".
            plan.video_codec = c == preset.end() ? "libx264" : (c->is_string() ? c->get<std::string>() : c->dump());
        }
        {
            auto a = preset.find("audio_samplerate");
            // A rate that is present but counts as false, such as 0, falls back to the default
            // just like an absent one.
            plan.audio_samplerate =
                (a != preset.end() && pyformat::truthy(*a)) ? cli::to_int(*a) : cli::default_audio_samplerate();
        }
        const auto rotation =
            planning::decide_rotation(*video, plan.output_x, plan.output_y, args.disable_rotation, args.flip180);
        plan.transpose = rotation.first;
        plan.rotate180 = rotation.second;
        plan.fps30 = args.fps30;
        plan.duration_s = video->duration_s;
        plan.input_fps = video->input_fps;
        // The rate has to be settled first, because the frame count on the next line is planned
        // from it and not from the input's own rate.
        plan.plan_fps_used = planning::frames_per_second_used(video->input_fps, args.fps30);
        plan.plan_frames = planning::planned_frames(video->duration_s, plan.plan_fps_used);
        plan.enable_filters = args.enable_filters;
        plan.expected_output = output_paths.at(slot_of[i]);
        tasks.push_back(cli::build_task(plan, cli::default_settings(adv_settings)));
        std::cout << "Queued: " << name << " -> " << paths::path_basename(plan.expected_output) << "\n";
    }

    // Checked ahead of the empty-list test, so a run stopped during planning ends with the summary
    // and not with the message about no valid files.
    end_if_stopped(stop, files.size());
    // 7-8.
    if (tasks.empty()) {
        // Reached when every collected file was skipped or unreadable; the reasons have been
        // printed above.
        std::cout << "\nNo valid video files to process." << std::endl;
        exit_with(1);
    }
    std::cout << "\nProcessing " << tasks.size() << " file(s)...\n\n";
    std::cout.flush();

    // 9. The batch run.
    CLIProgress progress(tasks, !args.disable_cli_progress);
    // Must be set before the worker runs, since run() itself calls finish() and with it the
    // summary.
    progress.left_out = left_out;
    CLIWorker worker(tasks, progress);
    // The stop source and the first probes must both be in place before run(), which takes its
    // stop token from the one and hands the other to the batch runner.
    worker.stop_source = stop;
    // The exchange empties the local optional, so the guard above no longer drops these probes.
    // The worker owns them now and drops in its destructor what run() has not passed on.
    worker.first_probes = std::exchange(first_probes, std::nullopt);
    // Status 0 means that no task failed and no stop was asked for. It knows nothing of files left
    // out in planning: with 3 files converted and 1 skipped it is 0, yet the run ends with 1.
    const int status = worker.run();
    // A collected file that was not converted is not a success either.
    exit_with(left_out.total() > 0 ? 1 : status);
}

// The last catch for whatever run() lets through; each such failure gives status 1. ValueFailure
// is itself a std::exception, so its handler has to come first for its stored kind, such as
// KeyError, to be printed.
int run_command_line(int argc, char** argv) {
    try {
        return QVREncoderCLI::main(argc, argv);
    } catch (const cli::ValueFailure& e) {
        std::cout.flush();
        std::cerr << "Traceback (most recent call last):\n  in QVREncoderCLI.main\n"
                  << e.type_name() << ": " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        ffmpegdl::print_traceback(e, "QVREncoderCLI.main");
        return 1;
    }
}

}  // namespace qvr
