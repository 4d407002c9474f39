#include "cli/cli_interrupt.h"
#include "cli/cli_progress.h"
#include "engine/batch_runner.h"
#include "toolchain/process_registry.h"

#include <csignal>
#include <memory>
#include <utility>

namespace qvr {

namespace {

// The runner's calls that the console shows.
class ConsoleObserver : public OperationObserver {
public:
    explicit ConsoleObserver(CLIProgress& progress) : progress_(progress) {}
    void file_started(const std::string& path, int index, int total) override {
        progress_.on_file_started(path, index, total);
    }
    void file_result(const std::string& path, int code) override { progress_.on_file_result(path, code); }
    void frame_plan(int frames) override { progress_.on_frame_plan(frames); }
    void frame_tick(int frames) override { progress_.on_frame_tick(frames); }

private:
    CLIProgress& progress_;
};

std::string signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(sig);
    }
}

std::vector<nlohmann::ordered_json> task_vector(const nlohmann::ordered_json& tasks) {
    std::vector<nlohmann::ordered_json> out;
    if (tasks.is_array())
        for (const auto& t : tasks) out.push_back(t);
    return out;
}

}  // namespace

std::unique_ptr<cli::InterruptWatch> cli::watch_batch_signals(StopSource stop) {
    // An interrupt stops the running encode, ends the batch and every registered child;
    // the summary still tells what was done.
    return std::make_unique<InterruptWatch>([stop](int sig) mutable {
        ffmpeg_process_manager::_log("[cli] " + signal_name(sig) + " received, stopping the batch");
        stop.request_stop();
        ProcessRegistry::cleanup_all();
    });
}

CLIWorker::CLIWorker(nlohmann::ordered_json task_list, CLIProgress& progress)
    : tasks(std::move(task_list)), progress_(progress) {}

CLIWorker::~CLIWorker() { ffmpegUtils::drop_file_probes(first_probes); }

int CLIWorker::run() {
    ConsoleObserver observer(progress_);
    BatchRunner runner(task_vector(tasks), observer, stop_source.get_token());
    runner.set_next_probes(std::exchange(first_probes, std::nullopt));
    runner.run();
    progress_.finish();
    // A batch that was stopped did not do all it was asked, whatever its files gave.
    return progress_.failed == 0 && !stop_source.stop_requested() ? 0 : 1;
}

}  // namespace qvr
