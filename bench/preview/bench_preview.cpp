// Times the window's preview refresh of one folder: the input collection, one probe
// per file, the tasks and the file table, as a refresh does them. Prints one line per
// refresh, "refresh: <seconds>". Run it from the FFmpeg directory (a development run
// finds ffmpeg and ffprobe in its working directory).
// Usage: qvr_bench_preview <folder> [refreshes]

#include "engine/task_planning.h"
#include "platform/host.h"
#include "presets/advanced_settings.h"
#include "window/batch_view_text.h"
#include "window/file_table.h"
#include "window/window_tasks.h"

#include <QApplication>
#include <QTableWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [refreshes]\n", argv[0]);
        return 2;
    }
    qvr::init_host(argv[0]);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int refreshes = argc > 2 ? std::atoi(argv[2]) : 1;

    qvr::planning::InputSelection sel;
    sel.mode = qvr::planning::InputMode::Folder;
    sel.folder_path = argv[1];
    qvr::window_tasks::TaskInputs inputs;
    inputs.preset = {{"name", "QVR-27inch-Portrait"}, {"orientation", "portrait"}, {"video_resolution_x", 1440},
                     {"video_resolution_y", 2560},    {"video_codec", "libx265"},  {"audio_samplerate", 48000}};
    qvr::AdvancedSettings settings;
    inputs.settings = [&settings] { return settings.get_current_settings(); };
    QTableWidget table(0, 5);
    qvr::file_table::RowLookup rows;

    for (int i = 0; i < refreshes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto files = qvr::planning::collect_input_files(sel);
        qvr::window_tasks::Plan plan;
        std::ostringstream lines;
        qvr::window_tasks::plan_files(files, inputs, lines, plan);
        qvr::file_table::populate(&table, rows, plan.tasks, true, &qvr::batch_view::describe_plan);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (plan.tasks.size() != files.size() || files.empty()) {
            std::fprintf(stderr, "planned %zu of %zu files\n%s", plan.tasks.size(), files.size(), lines.str().c_str());
            return 1;
        }
        std::printf("refresh: %.6f\n", secs);
        std::fflush(stdout);
    }
    return 0;
}
