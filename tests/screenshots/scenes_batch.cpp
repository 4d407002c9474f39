// The main window in the middle of a batch: a folder planned, its first file encoding,
// the options panel open on its processing status.
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/host.h"
#include "provisioning/mode_detect.h"
#include "scenes.h"
#include "support/clips.h"
#include "support/ffmpeg_fixture.h"
#include "toolchain/ffmpeg_utils.h"
#include "window/process_window.h"

namespace fs = std::filesystem;

QVR_SCREENSHOT_SCENE(window_mid_batch) {
    qvr::ffmpegdl::register_with_toolchain();
    // The shipped presets; an encoder that reports its first frames and keeps running
    // until it is stopped, and the system's ffprobe.
    qvr::test::FfmpegDir tools;
    qvr::test::FakeTool ff;
    ff.encoders = qvr::test::encoders_listing({"libx264", "libx265"}, {"aac"});
    ff.hwaccels = qvr::test::hwaccels_listing({});
    ff.version = qvr::test::version_output("5.1", "--enable-gpl --enable-libx265");
    ff.stdout_text = "frame=12\nout_time_ms=400000\nprogress=continue\nframe=27\nout_time_ms=900000\nprogress=continue\n";
    ff.hang = true;
    tools.fake_ffmpeg(ff).link_real_ffprobe();
    const qvr::HostInfo old = qvr::host();
    qvr::HostInfo h = old;
    h.argv0 = (fs::path(QVR_BINARY_DIR) / "bin" / "QVREncoder").string();
    h.cwd = tools.str();
    qvr::set_host(h);
    qvr::ffmpegUtils::clear_cmd_cache();

    const fs::path clips = ctx.work_dir / "Holiday";
    fs::create_directories(clips);
    fs::copy_file(qvr::test::portrait_clip(), clips / "beach.mp4");
    fs::copy_file(qvr::test::landscape_clip(), clips / "harbour.mov");
    fs::copy_file(qvr::test::portrait_clip(false), clips / "sunset.mkv");

    bool saved = false;
    {
        std::ostringstream sink;
        std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
        qvr::ProcessWindow window;
        // Each reading of the clock is half a second after the one before.
        double now = 1000.0;
        window.progress.set_clock([&now] { return now += 0.5; });
        window.resize(900, 1000);
        window.show();
        // The folder dropped on the window, as a user brings it.
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(clips.string()))});
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &enter);
        QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &drop);
        QTest::mouseClick(window.adv_toggle_btn, Qt::LeftButton);
        QTest::mouseClick(window.start_button, Qt::LeftButton);
        if (QTest::qWaitFor([&] { return window._speed_fps.has_value(); }, 30000)) saved = ctx.save(window);
        // The batch ends here without its summary: the worker is stopped and waited for.
        if (window.worker_thread) {
            window.worker_thread->disconnect(&window);
            window.worker_thread->stop();
            window.worker_thread->wait(5000);
        }
        std::cout.rdbuf(console);
    }
    qvr::set_host(old);
    qvr::ffmpegUtils::clear_cmd_cache();
    return saved;
}
