// ProcessWindow: what to convert and where the results go: the input and output
// dialogs, the default output folder beside the input, and drag and drop of files and
// folders onto the window.
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "window/process_window.h"
#include "window/window_support.h"

namespace fs = std::filesystem;

namespace qvr {

using window_support::final_component;
using window_support::qs;

namespace {

// Two semicolons separate the filters. "All Files" lets other types be picked, which is why the
// File Set branch tests each name again.
constexpr const char* kVideoFilter = "Video Files (*.mp4 *.mov *.mkv *.avi *.m4v *.webm);;All Files (*.*)";
constexpr const char* kHighlight = "QLineEdit { border: 2px dashed #4A90E2; background: #E3F2FD; }";

// With the error_code overload, a missing or unreadable path answers false instead of throwing.
bool is_dir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}
bool is_file(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The non-empty local paths of the event's URLs, in order.
std::vector<std::string> local_paths(const QMimeData* mime) {
    std::vector<std::string> paths;
    for (const QUrl& url : mime->urls()) {
        // toLocalFile gives an empty string for a URL that is not a local file, such as a web link
        // dragged from a browser.
        const QString local = url.toLocalFile();
        if (!local.isEmpty()) paths.push_back(local.toStdString());
    }
    return paths;
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

}  // namespace

// Compares the end of the lowered path with each entry of _video_exts, so "CLIP.MP4" matches
// ".mp4". Only the path is lowered: an entry with capitals would never match. The size test comes
// first because the subtraction would wrap around for a path shorter than the extension.
bool ProcessWindow::_is_video_path(const std::string& path) const {
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& ext : _video_exts) {
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    }
    return false;
}

// This setter and the next two each store one kind of input and clear the other two, so at most
// one is set at a time. They do not refresh the preview; callers do that afterwards. The edit
// shows only a short form, so the full path must be read from the members, never from the text.
void ProcessWindow::_set_input_folder(const std::string& folder) {
    input_folder_path = folder;
    input_file_path.clear();
    _input_file_list.clear();
    input_file_edit->setText(qs(final_component(folder)));
}

void ProcessWindow::_set_input_file(const std::string& file) {
    input_file_path = file;
    input_folder_path.clear();
    _input_file_list.clear();
    input_file_edit->setText(qs(final_component(file)));
}

void ProcessWindow::_set_input_file_list(const std::vector<std::string>& files) {
    _input_file_list = files;
    input_folder_path.clear();
    input_file_path.clear();
    input_file_edit->setText(QString::number(files.size()) + " items");
}

// The mode combo's text decides which dialog opens, and text other than "Folder" or "File Set"
// means a single file. A running batch blocks the choice, and a cancelled dialog leaves the
// earlier selection as it was.
void ProcessWindow::select_input_file() {
    if (_batch_in_progress()) return;
    const QString mode = input_mode_combo->currentText();
    if (mode == "Folder") {
        const QString folder = QFileDialog::getExistingDirectory(
            this, "Select Input Folder", "", QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
        if (folder.isEmpty()) return;
        _set_input_folder(folder.toStdString());
        _refresh_preview_tasks();
    } else if (mode == "File Set") {
        const QStringList files = QFileDialog::getOpenFileNames(this, "Select Input Files", "", kVideoFilter, nullptr,
                                                                QFileDialog::DontUseNativeDialog);
        std::vector<std::string> kept;
        for (const QString& f : files) {
            const std::string p = f.toStdString();
            if (is_file(p) && _is_video_path(p)) kept.push_back(p);
        }
        // When no picked file passes the test, the earlier selection stays.
        if (kept.empty()) return;
        _set_input_file_list(kept);
        _refresh_preview_tasks();
    } else {
        const QString file = QFileDialog::getOpenFileName(this, "Select Input File", "", kVideoFilter, nullptr,
                                                          QFileDialog::DontUseNativeDialog);
        if (file.isEmpty()) return;
        _set_input_file(file.toStdString());
        _refresh_preview_tasks();
    }
}

// A folder chosen here makes output_folder_path non-empty, and _set_default_output_folder_path
// then leaves it alone.
void ProcessWindow::select_output_folder() {
    if (_batch_in_progress()) return;
    const QString folder = QFileDialog::getExistingDirectory(
        this, "Select Output Folder", "", QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    if (folder.isEmpty()) return;
    output_folder_path = folder.toStdString();
    output_folder_edit->setText(qs(final_component(output_folder_path)));
    _refresh_preview_tasks();
}

// Derives the output folder from the input without touching the disk. In Folder mode it lies
// inside the input folder; for files it lies beside the file, or beside the first of a set:
// "/v/a.mp4" gives "/v/QVREncoder_Output". A path already set is kept, even if the input has
// changed since. Returns false when there is no input to derive it from.
bool ProcessWindow::_set_default_output_folder_path() {
    if (!output_folder_path.empty()) return true;
    const QString mode = input_mode_combo->currentText();
    std::string base;
    if (mode == "Folder" && !input_folder_path.empty()) {
        base = input_folder_path;
    } else if (mode == "File Set" && !_input_file_list.empty()) {
        base = parent_of(_input_file_list.front());
    } else if (!input_file_path.empty()) {
        base = parent_of(input_file_path);
    }
    if (base.empty()) return false;
    output_folder_path = (fs::path(base) / "QVREncoder_Output").string();
    output_folder_edit->setText("QVREncoder_Output");
    return true;
}

// Creates the folder along with missing parents. An existing folder is no error, and the last test
// confirms that a directory really is there.
bool ProcessWindow::_ensure_default_output_folder() {
    if (!_set_default_output_folder_path()) return false;
    std::error_code ec;
    fs::create_directories(output_folder_path, ec);
    if (ec) return false;
    return is_dir(output_folder_path);
}

// Shared by the enter and move events. The first usable path is enough to accept the drag, so a
// mixed selection passes and dropEvent sorts out the rest. A folder is accepted without looking
// inside, so its drop may still be ignored if it holds no video.
template <typename DragEvent>
void ProcessWindow::_accept_drag_if_usable(DragEvent* event) {
    const QMimeData* mime = event->mimeData();
    if (!mime || !mime->hasUrls() || _batch_in_progress()) {
        event->ignore();
        return;
    }
    for (const std::string& path : local_paths(mime)) {
        if (is_dir(path) || (is_file(path) && _is_video_path(path))) {
            input_file_edit->setStyleSheet(kHighlight);
            event->acceptProposedAction();
            return;
        }
    }
    event->ignore();
}

void ProcessWindow::dragEnterEvent(QDragEnterEvent* event) {
    try {
        _accept_drag_if_usable(event);
    } catch (const std::exception&) {
        event->ignore();
    }
}

void ProcessWindow::dragMoveEvent(QDragMoveEvent* event) {
    try {
        _accept_drag_if_usable(event);
    } catch (const std::exception&) {
        event->ignore();
    }
}

void ProcessWindow::dragLeaveEvent(QDragLeaveEvent* event) {
    (void)event;
    input_file_edit->setStyleSheet("");
}

// A single folder selects Folder mode; anything else is flattened into a list of videos, whose
// length picks the mode. One folder plus one video therefore becomes a file set, or a single file
// if the folder holds no videos.
void ProcessWindow::dropEvent(QDropEvent* event) {
    try {
        // A drop ends the drag without a leave event, so the highlight has to be removed here as
        // well.
        input_file_edit->setStyleSheet("");
        const QMimeData* mime = event->mimeData();
        if (!mime || !mime->hasUrls() || _batch_in_progress()) {
            event->ignore();
            return;
        }
        const std::vector<std::string> paths = local_paths(mime);
        if (paths.empty()) {
            event->ignore();
            return;
        }
        if (paths.size() == 1 && is_dir(paths.front())) {
            // The combo must agree with the kind of input stored, because
            // _set_default_output_folder_path chooses its base by the combo's text.
            input_mode_combo->setCurrentText("Folder");
            _set_input_folder(paths.front());
            _refresh_preview_tasks();
            event->acceptProposedAction();
            return;
        }
        std::vector<std::string> files;
        for (const std::string& path : paths) {
            if (is_dir(path)) {
                std::error_code ec;
                // Only the folder's direct entries are looked at, not its subfolders. A folder
                // that cannot be opened is skipped and the other paths still count.
                fs::directory_iterator it(path, ec);
                if (ec) continue;
                // increment with an error code turns the iterator into the end iterator on
                // failure, so the loop stops and keeps what it has found.
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    const std::string entry = it->path().string();
                    if (is_file(entry) && _is_video_path(entry)) files.push_back(entry);
                }
            } else if (is_file(path) && _is_video_path(path)) {
                files.push_back(path);
            }
        }
        // Drops files that have vanished since they were gathered, before the count decides
        // between one file and a set.
        files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& f) { return !is_file(f); }),
                    files.end());
        if (files.empty()) {
            event->ignore();
            return;
        }
        if (files.size() == 1) {
            input_mode_combo->setCurrentText("Single File");
            _set_input_file(files.front());
        } else {
            input_mode_combo->setCurrentText("File Set");
            _set_input_file_list(files);
        }
        _refresh_preview_tasks();
        event->acceptProposedAction();
    } catch (const std::exception&) {
        event->ignore();
    }
}

}  // namespace qvr
