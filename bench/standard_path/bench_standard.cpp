// Encodes one file through BatchWorkerThread on the standard path.
// Usage: qvr_bench_standard <input> <output folder> <width> <height> <codec> <preset>
// The FFmpeg directory is the working directory (an unpackaged run). Exit 0 on success.
#include "engine/batch_worker_thread.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <input> <output folder> <width> <height> <codec> <preset>\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    nlohmann::ordered_json task = {{"file_path", argv[1]},
                                   {"output_folder_path", argv[2]},
                                   {"model", "bench"},
                                   {"transpose", nullptr},
                                   {"rotate180", false},
                                   {"fps", nullptr},
                                   {"output_x", std::atoi(argv[3])},
                                   {"output_y", std::atoi(argv[4])},
                                   {"video_codec", argv[5]},
                                   {"audio_samplerate", 48000},
                                   {"adv_preset", argv[6]},
                                   {"adv_hwaccel", false},
                                   {"filters", {{"enabled", false}}}};
    qvr::BatchWorkerThread worker(nlohmann::ordered_json::array({task}));
    int code = -1;
    QObject::connect(&worker, &qvr::BatchWorkerThread::file_result, [&](const QString&, int c) { code = c; });
    worker.start();
    worker.wait();
    return code == 0 ? 0 : 1;
}
