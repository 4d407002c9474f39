#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include "cli/cli_progress.h"
#include "engine/batch_worker_thread.h"

namespace qvr {

CLIWorker::CLIWorker(nlohmann::ordered_json task_list, CLIProgress& progress)
    : tasks(std::move(task_list)), progress_(progress) {}

CLIWorker::~CLIWorker() {
    if (worker) worker->wait();
}

int CLIWorker::run() {
    // The console application object; the program's entry normally made it already.
    std::unique_ptr<QCoreApplication> own_app;
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "QVREncoder";
        static char* argv[] = {name, nullptr};
        own_app = std::make_unique<QCoreApplication>(argc, argv);
    }

    worker = std::make_unique<BatchWorkerThread>(tasks);
    // Every notification is queued to this thread, so the handlers run one at a time,
    // in the order the worker emitted them.
    QObject receiver;
    QEventLoop loop;
    QObject::connect(
        worker.get(), &BatchWorkerThread::file_started, &receiver,
        [this](const QString& path, int index, int total) {
            progress_.on_file_started(path.toStdString(), index, total);
        },
        Qt::QueuedConnection);
    QObject::connect(
        worker.get(), &BatchWorkerThread::file_result, &receiver,
        [this](const QString& path, int code) { progress_.on_file_result(path.toStdString(), code); },
        Qt::QueuedConnection);
    QObject::connect(
        worker.get(), &BatchWorkerThread::frame_plan, &receiver, [this](int frames) { progress_.on_frame_plan(frames); },
        Qt::QueuedConnection);
    QObject::connect(
        worker.get(), &BatchWorkerThread::frame_tick, &receiver, [this](int frames) { progress_.on_frame_tick(frames); },
        Qt::QueuedConnection);
    QObject::connect(worker.get(), &QThread::finished, &receiver, [&loop] { loop.quit(); }, Qt::QueuedConnection);

    worker->start();
    loop.exec();
    worker->wait();

    progress_.finish();
    return progress_.failed == 0 ? 0 : 1;
}

}  // namespace qvr
