// Times the main window's preview refresh of one folder (the input collection, one
// probe per file, the tasks, the plan map and the file table). Prints one line per
// refresh, "refresh: <seconds>". Run it from the FFmpeg directory (a development run
// finds ffmpeg and ffprobe in its working directory, the presets beside the program).
// Usage: qvr_bench_preview <folder> [refreshes]

#include "platform/host.h"
#include "window/process_window.h"

#include <QApplication>
#include <QComboBox>
#include <QTableWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [refreshes]\n", argv[0]);
        return 2;
    }
    qvr::init_host(argv[0]);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int refreshes = argc > 2 ? std::atoi(argv[2]) : 1;
    const std::string folder = argv[1];
    std::size_t expected = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) ++expected;

    qvr::ProcessWindow window;
    window.input_folder_path = folder;
    window.input_mode_combo->setCurrentText("Folder");  // the first refresh, untimed

    for (int i = 0; i < refreshes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        window._refresh_preview_tasks();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto rows = static_cast<std::size_t>(window.file_table->rowCount());
        if (rows != expected || expected == 0) {
            std::fprintf(stderr, "the refresh planned %zu of %zu files\n", rows, expected);
            return 1;
        }
        std::printf("refresh: %.6f\n", secs);
        std::fflush(stdout);
    }
    return 0;
}
