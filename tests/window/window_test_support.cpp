/*
 * Drives a real window in tests by queueing answers to modal widgets and building the program tree
 * the window reads. A timer polls for the active modal widget, and each new one consumes the next
 * queued handler, so answers must be queued before the call that opens the dialog blocks.
 * WindowEnv puts its host values and FFmpeg directory in force before make_window() constructs the
 * window, and withdraws them on destruction. The exit handler and mode switch runner are
 * process-wide, so they are cleared there too.
 */
#include "window_test_support.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "window/mode_switch_hook.h"
#include "window/program_exit.h"

namespace qvr::wintest {

ModalAnswerer::ModalAnswerer() {
    timer_.setInterval(10);
    // A blocking exec() runs its own event loop, which still delivers this timeout, so poll() can
    // act while the test's own call is waiting.
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

ModalAnswerer& ModalAnswerer::then(Handler handler) {
    handlers_.push_back(std::move(handler));
    return *this;
}

void ModalAnswerer::poll() {
    if (handlers_.empty()) return;
    QWidget* w = QApplication::activeModalWidget();
    // One widget gets one answer, although it may stay active over several ticks. last_ is a
    // QPointer and turns null when the widget dies, so a new dialog at the same address still
    // counts as new.
    if (!w || w == last_.data() || !w->isVisible()) return;
    last_ = w;
    Handler h = std::move(handlers_.front());
    handlers_.pop_front();
    // Recorded before the handler runs, because the handler may close the box.
    if (auto* box = qobject_cast<QMessageBox*>(w)) seen_.push_back(describe_box(box));
    if (auto* dlg = qobject_cast<QFileDialog*>(w)) dialog_titles_.push_back(dlg->windowTitle());
    h(w);
}

ModalAnswerer& ModalAnswerer::press(const QString& button_text) {
    return then([button_text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // A failed assertion returns from this handler only; the handler has already left the
        // queue, so unanswered() no longer counts it.
        ASSERT_NE(box, nullptr) << "expected a message box, found " << w->metaObject()->className();
        QAbstractButton* b = button_with_text(box, button_text);
        ASSERT_NE(b, nullptr) << "no button " << button_text.toStdString();
        b->click();
    });
}

ModalAnswerer& ModalAnswerer::escape() {
    return then([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
}

ModalAnswerer& ModalAnswerer::choose_path(const QString& path) {
    return then([path](QWidget* w) {
        auto* dlg = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dlg, nullptr) << "expected a file dialog, found " << w->metaObject()->className();
        // This is the object name Qt gives the name field in its own widget-based file dialog.
        auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText(path);
        QTest::keyClick(edit, Qt::Key_Return);
    });
}

ModalAnswerer& ModalAnswerer::cancel_dialog() {
    return then([](QWidget* w) {
        auto* dlg = qobject_cast<QDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        dlg->reject();
    });
}

BoxSeen describe_box(QMessageBox* box) {
    BoxSeen s;
    s.title = box->windowTitle();
    s.text = box->text();
    s.informative = box->informativeText();
    if (auto* bb = box->findChild<QDialogButtonBox*>()) {
        // The layout order of the button row, left to right.
        QList<QAbstractButton*> buttons = bb->buttons();
        // buttons() does not promise visual order, so the x positions decide, which requires a box
        // that has been laid out.
        std::sort(buttons.begin(), buttons.end(),
                  [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
        // Drops the mnemonic marker, so "&Yes" is recorded as "Yes"; text() returns a copy and the
        // button keeps its label.
        for (QAbstractButton* b : buttons) s.buttons << b->text().remove('&');
    }
    if (box->defaultButton()) s.default_button = box->defaultButton()->text().remove('&');
    s.icon = static_cast<int>(box->icon());
    return s;
}

QAbstractButton* button_with_text(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text().remove('&') == text) return b;
    return nullptr;
}

nlohmann::ordered_json model(const std::string& name, const std::string& codec, bool flipped,
                             nlohmann::ordered_json samplerate) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["name"] = name;
    m["image"] = "";
    m["color"] = "black";
    m["orientation"] = "portrait";
    m["video_resolution_x"] = 1080;
    m["video_resolution_y"] = 1920;
    m["video_codec"] = codec;
    // Taken as JSON rather than a number, so a test can also supply null, a string or an array.
    m["audio_samplerate"] = samplerate;
    m["flipped"] = flipped;
    return m;
}

std::string presets_json(const std::vector<nlohmann::ordered_json>& models) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["assets_path"] = "assets";
    doc["image_filename_prefix"] = "";
    doc["sizes_options"] = nlohmann::ordered_json::array();
    for (const auto& m : models) doc["sizes_options"].push_back(m);
    return doc.dump(2);
}

std::string gpl_listing() { return qvr::test::encoders_listing({"libx264", "libx265", "mpeg4"}, {"aac"}); }
std::string lgpl_listing() { return qvr::test::encoders_listing({"libkvazaar", "mpeg4"}, {"aac"}); }

WindowEnv::WindowEnv(const std::string& presets, Ffmpeg ffmpeg, const std::string& system) {
    fs::create_directories(bin() / "assets");
    write_presets(presets);
    // With None no tools are added, yet the directory is still put in force below.
    if (ffmpeg != Ffmpeg::None) {
        qvr::test::FakeTool tool;
        tool.encoders = ffmpeg == Ffmpeg::Gpl ? gpl_listing() : lgpl_listing();
        ffmpeg_.fake_ffmpeg(tool);
        ffmpeg_.link_real_ffprobe();
    }
    HostInfo h = host();
    h.system = system;
    h.argv0 = (bin() / "QVREncoder").string();
    h.executable_path = h.argv0;
    h.home = (tmp_.path() / "home").string();
    scope_ = std::make_unique<qvr::test::FfmpegDirScope>(ffmpeg_.path(), h);
    program_exit::set_handler([this](int status) { exit_status = status; });
}

WindowEnv::~WindowEnv() {
    // The handler captures this, so it must not outlive the object.
    program_exit::set_handler({});
    mode_switch_hook::set_runner({});
    scope_.reset();
}

void WindowEnv::write_presets(const std::string& text, const std::string& name) {
    qvr::test::write_file(bin() / "config" / name, text);
}

std::unique_ptr<ProcessWindow> WindowEnv::make_window() {
    try {
        return std::make_unique<ProcessWindow>();
    } catch (const program_exit::ProgramEnded& e) {
        exit_status = e.status;
        return nullptr;
    }
}

void settle() {
    // Repeated because handling one event can queue another, such as a 0 ms timer that starts a
    // second one.
    for (int i = 0; i < 3; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace qvr::wintest
