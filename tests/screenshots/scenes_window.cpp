// The main window: idle with the default model, and with a folder of clips dropped on it.
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/host.h"
#include "provisioning/mode_detect.h"
#include "scenes.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "toolchain/ffmpeg_mode.h"
#include "window/process_window.h"

namespace fs = std::filesystem;

namespace {

// The program as the development build runs it: the shipped config/ and assets/ beside
// the executable, the system's ffmpeg in the FFmpeg directory (the working directory).
class ProgramTree {
public:
    explicit ProgramTree(const fs::path& work) {
        qvr::ffmpegdl::register_with_toolchain();
        fs::create_symlink(qvr::test::kSystemFfmpeg, work / "ffmpeg");
        fs::create_symlink(qvr::test::kSystemFfprobe, work / "ffprobe");
        qvr::HostInfo h = qvr::detect_host((fs::path(QVR_BINARY_DIR) / "bin" / "QVREncoder").c_str());
        h.argv0 = (fs::path(QVR_BINARY_DIR) / "bin" / "QVREncoder").string();
        h.cwd = work.string();
        old_ = qvr::host();
        qvr::set_host(h);
    }
    ~ProgramTree() { qvr::set_host(old_); }

private:
    qvr::HostInfo old_;
};

// The window's own console lines are not part of the picture.
struct QuietConsole {
    QuietConsole() : old(std::cout.rdbuf(sink.rdbuf())) {}
    ~QuietConsole() { std::cout.rdbuf(old); }
    std::ostringstream sink;
    std::streambuf* old;
};

void drop_on(QWidget& w, const std::vector<fs::path>& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
}

}  // namespace

QVR_SCREENSHOT_SCENE(window_idle) {
    ProgramTree tree(ctx.work_dir);
    QuietConsole quiet;
    qvr::ProcessWindow window;
    return ctx.save(window);
}

QVR_SCREENSHOT_SCENE(window_folder) {
    ProgramTree tree(ctx.work_dir);
    const fs::path clips = ctx.work_dir / "Holiday clips";
    fs::create_directories(clips);
    qvr::test::make_clip({320, 180, true, 2.0}, clips / "beach.mp4");
    qvr::test::make_clip({180, 320, true, 1.0}, clips / "sunset_portrait.mp4");
    qvr::test::make_clip({640, 360, false, 3.0}, clips / "harbour.mov");
    QuietConsole quiet;
    qvr::ProcessWindow window;
    window.show();
    drop_on(window, {clips});
    return ctx.save(window);
}
