#pragma once
// Helpers of the window tests: a program tree with a presets file and an FFmpeg
// directory in force, the window built on it, and an answerer for the modal boxes and
// file dialogs the window opens (found as the active modal widget, as a user sees them).

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/ffmpeg_fixture.h"
#include "support/temp_dir.h"
#include "window/process_window.h"

class QAbstractButton;
class QMessageBox;

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace qvr::wintest {

namespace fs = std::filesystem;

// What a message box showed when it was answered.
struct BoxSeen {
    QString title;
    QString text;
    QString informative;
    QStringList buttons;     // in the order the box lays them out
    QString default_button;  // text of the default button ("" when none)
    int icon = -1;           // QMessageBox::Icon
};

// Answers the modal widgets that open while the test runs, in order: each handler runs
// once, on the next active modal widget. Handlers that are not used by the end of the
// scope are a failure the test reports with unanswered().
class ModalAnswerer {
public:
    using Handler = std::function<void(QWidget*)>;
    ModalAnswerer();
    ~ModalAnswerer();
    ModalAnswerer& then(Handler handler);
    // Common answers of a message box: press the button of that text, or Esc.
    ModalAnswerer& press(const QString& button_text);
    ModalAnswerer& escape();
    // Answers a file dialog by typing the path and accepting, or cancels it.
    ModalAnswerer& choose_path(const QString& path);
    ModalAnswerer& cancel_dialog();
    std::size_t unanswered() const { return handlers_.size(); }
    const std::vector<BoxSeen>& seen() const { return seen_; }
    // Titles of the file dialogs answered.
    const std::vector<QString>& dialog_titles() const { return dialog_titles_; }

private:
    void poll();
    std::deque<Handler> handlers_;
    std::vector<BoxSeen> seen_;
    std::vector<QString> dialog_titles_;
    QPointer<QWidget> last_;
    QTimer timer_;
};

BoxSeen describe_box(QMessageBox* box);
QAbstractButton* button_with_text(QMessageBox* box, const QString& text);

// A presets file in the shape of config/config.json: "sizes_options" with these models.
std::string presets_json(const std::vector<nlohmann::ordered_json>& models);
nlohmann::ordered_json model(const std::string& name, const std::string& codec = "libx265", bool flipped = false,
                             nlohmann::ordered_json samplerate = 48000);

// The listing of a GPL build (libx264, libx265 and aac).
std::string gpl_listing();
// The listing of an LGPL build (libkvazaar, libx264-free).
std::string lgpl_listing();

// A program tree: bin/QVREncoder (the first command-line word), bin/config/ and
// bin/assets/, and an FFmpeg directory in force, for as long as the object lives.
// The window ends the program through a recorder that throws ProgramEnded.
class WindowEnv {
public:
    enum class Ffmpeg { None, Gpl, Lgpl };
    explicit WindowEnv(const std::string& presets, Ffmpeg ffmpeg = Ffmpeg::Gpl, const std::string& system = "Linux");
    ~WindowEnv();

    fs::path bin() const { return tmp_.path() / "bin"; }
    const fs::path& root() const { return tmp_.path(); }
    qvr::test::FfmpegDir& ffmpeg() { return ffmpeg_; }
    void write_presets(const std::string& text, const std::string& name = "config.json");

    // Builds the window; nullptr when its construction ended the program (exit_status
    // then holds the status).
    std::unique_ptr<ProcessWindow> make_window();
    std::optional<int> exit_status;

private:
    qvr::test::TempDir tmp_{"qvr-window"};
    qvr::test::FfmpegDir ffmpeg_;
    std::unique_ptr<qvr::test::FfmpegDirScope> scope_;
};

// Lets queued events (0 ms timers, deferred deletes) run.
void settle();

}  // namespace qvr::wintest
