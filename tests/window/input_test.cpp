// Input and output selection: real drag and drop events carrying file URLs, the input
// and output dialogs of each mode, and the default output folder.
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QTest>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include "window_test_support.h"

using namespace qvr::wintest;
using qvr::ProcessWindow;
using qvr::test::write_file;

namespace {

// Drives a real window through synthetic drag, drop and dialog input, then reads its fields and
// widgets to see which input it took. The window keeps a single path, a folder path and a file
// list; a choice fills the field of its mode and empties the others, and the output folder follows
// from the chosen input. The fixture builds the sample files and the window, and its helpers turn
// plain paths into Qt events. The style string below is compared character by character, so it has
// to change together with the window's own highlight.
constexpr const char* kHighlight = "QLineEdit { border: 2px dashed #4A90E2; background: #E3F2FD; }";

class WindowInput : public ::testing::Test {
protected:
    // Assertions that return early cannot be used in a constructor, so the window is not checked
    // here and the tests start with a null check instead.
    WindowInput() : env(presets_json({model("QVR-27inch-Portrait")})) {
        window = env.make_window();
        clips = env.root() / "clips";
        // The contents are plain text, yet the tests expect this file to be taken as a video, so
        // selection depends on the extension and not on the data.
        write_file(clips / "a.mp4", "not really a video");
        // The upper-case extension makes the tests fail if the comparison becomes case-sensitive.
        write_file(clips / "B.MOV", "x");
        write_file(clips / "notes.txt", "x");
        std::filesystem::create_directories(clips / "sub");
        // This video lies one level down. A dropped folder must not yield it, which the count of
        // three in the folder-with-files test checks.
        write_file(clips / "sub" / "deep.mp4", "x");
        empty = env.root() / "empty";
        std::filesystem::create_directories(empty);
    }

    // The caller owns the returned object. Qt's drag events only borrow their mime data, so both
    // helpers hold it in a unique_ptr that outlives the event.
    static QMimeData* urls_of(const std::vector<std::filesystem::path>& paths) {
        auto* mime = new QMimeData();
        QList<QUrl> urls;
        for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        mime->setUrls(urls);
        return mime;
    }
    bool drag_enter(const std::vector<std::filesystem::path>& paths) {
        std::unique_ptr<QMimeData> mime(urls_of(paths));
        QDragEnterEvent ev(QPoint(10, 10), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers synchronously, so the handler has finished and the accepted flag is
        // final when the call returns.
        QApplication::sendEvent(window.get(), &ev);
        return ev.isAccepted();
    }
    // A drag enters, then drops (Qt delivers a drop to the widget the drag entered).
    bool drop(const std::vector<std::filesystem::path>& paths) {
        // The result is dropped on purpose: the drop is sent even when the enter was refused, so
        // the drop handler's own filtering is tested too.
        drag_enter(paths);
        std::unique_ptr<QMimeData> mime(urls_of(paths));
        QDropEvent ev(QPointF(10, 10), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &ev);
        return ev.isAccepted();
    }
    std::string p(const std::filesystem::path& x) const { return x.string(); }

    // Members are destroyed in reverse order, so the window goes away before the environment whose
    // folder it works in.
    WindowEnv env;
    std::unique_ptr<ProcessWindow> window;
    std::filesystem::path clips, empty;
};

TEST_F(WindowInput, DroppingOneVideoFileChoosesSingleFile) {
    ASSERT_NE(window, nullptr);
    // Starting from another mode makes the later switch to "Single File" visible.
    window->input_mode_combo->setCurrentText("File Set");
    ASSERT_TRUE(drag_enter({clips / "a.mp4"}));
    EXPECT_EQ(window->input_file_edit->styleSheet(), kHighlight);
    ASSERT_TRUE(drop({clips / "a.mp4"}));
    // The drop helper sends its own enter event first, so the highlight was set again and the drop
    // itself has to clear it.
    EXPECT_EQ(window->input_file_edit->styleSheet(), "");
    EXPECT_EQ(window->input_mode_combo->currentText(), "Single File");
    EXPECT_EQ(window->input_file_path, p(clips / "a.mp4"));
    EXPECT_TRUE(window->input_folder_path.empty());
    EXPECT_TRUE(window->_input_file_list.empty());
    EXPECT_EQ(window->input_file_edit->text(), "a.mp4");
    // The preview refresh found the file and derived the output folder beside it.
    EXPECT_EQ(window->output_folder_path, p(clips / "QVREncoder_Output"));
    EXPECT_EQ(window->output_folder_edit->text(), "QVREncoder_Output");
}

TEST_F(WindowInput, DroppingSeveralFilesChoosesAFileSetInDropOrder) {
    ASSERT_NE(window, nullptr);
    // The text file sits between the two videos and is filtered out. The remaining order, B.MOV
    // before a.mp4, is that of the drop.
    ASSERT_TRUE(drop({clips / "B.MOV", clips / "notes.txt", clips / "a.mp4"}));
    EXPECT_EQ(window->input_mode_combo->currentText(), "File Set");
    EXPECT_EQ(window->_input_file_list, (std::vector<std::string>{p(clips / "B.MOV"), p(clips / "a.mp4")}));
    EXPECT_TRUE(window->input_file_path.empty());
    EXPECT_EQ(window->input_file_edit->text(), "2 items");
}

TEST_F(WindowInput, DroppingOneFolderChoosesFolderModeEvenWithoutVideos) {
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(drag_enter({empty}));
    ASSERT_TRUE(drop({empty}));
    EXPECT_EQ(window->input_mode_combo->currentText(), "Folder");
    EXPECT_EQ(window->input_folder_path, p(empty));
    EXPECT_EQ(window->input_file_edit->text(), "empty");
    EXPECT_TRUE(window->output_folder_path.empty()) << "no input file, no default output folder";
}

TEST_F(WindowInput, AFolderWithFilesGivesItsTopLevelVideosAndTheFiles) {
    ASSERT_NE(window, nullptr);
    // The folder supplies B.MOV and a.mp4, without notes.txt and sub/deep.mp4, and the explicit
    // file adds a.mp4 again: three entries.
    ASSERT_TRUE(drop({clips, clips / "a.mp4"}));
    EXPECT_EQ(window->input_mode_combo->currentText(), "File Set");
    std::vector<std::string> got = window->_input_file_list;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back(), p(clips / "a.mp4"));  // the folder's videos first, then the file
    // Directory listing order is unspecified, so only the folder's part is sorted. The last
    // element stays out because its position has just been checked. Upper case sorts before lower
    // case, which puts B.MOV first.
    std::sort(got.begin(), got.end() - 1);
    EXPECT_EQ(got[0], p(clips / "B.MOV"));
    EXPECT_EQ(got[1], p(clips / "a.mp4"));  // listed twice: nothing is de-duplicated

    // A folder without videos and a file: the file alone.
    ASSERT_TRUE(drop({empty, clips / "B.MOV"}));
    // Two items were dropped but one video remained, so the mode follows from the files found and
    // not from the number of items dropped.
    EXPECT_EQ(window->input_mode_combo->currentText(), "Single File");
    EXPECT_EQ(window->input_file_path, p(clips / "B.MOV"));
}

TEST_F(WindowInput, NonVideoFilesAreNeitherHighlightedNorTaken) {
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(drop({clips / "a.mp4"}));
    // The name looks like a video, but .mpeg is not among the accepted extensions.
    write_file(clips / "clip.mpeg", "x");
    EXPECT_FALSE(drag_enter({clips / "notes.txt", clips / "clip.mpeg"}));
    EXPECT_EQ(window->input_file_edit->styleSheet(), "");
    EXPECT_FALSE(drop({clips / "notes.txt"}));
    EXPECT_EQ(window->input_file_path, p(clips / "a.mp4")) << "the previous input stays";
    EXPECT_EQ(window->input_mode_combo->currentText(), "Single File");

    // A text file with a folder is accepted; the drop uses the folder's videos.
    EXPECT_TRUE(drag_enter({clips / "notes.txt", empty}));
    // The folder holds no videos, yet the enter is accepted: at this stage a folder counts without
    // a look at its contents.
    EXPECT_EQ(window->input_file_edit->styleSheet(), kHighlight);
    QDragLeaveEvent leave;
    QApplication::sendEvent(window.get(), &leave);
    EXPECT_EQ(window->input_file_edit->styleSheet(), "");
}

TEST_F(WindowInput, DragWithoutLocalFilesIsIgnored) {
    ASSERT_NE(window, nullptr);
    QMimeData mime;
    // The path ends in .mp4, so only the check for a local file can refuse it.
    mime.setUrls({QUrl("https://example.invalid/a.mp4")});
    QDragEnterEvent ev(QPoint(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &ev);
    EXPECT_FALSE(ev.isAccepted());
    QMimeData text;
    text.setText("hello");
    QDropEvent drop_ev(QPointF(1, 1), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop_ev);
    EXPECT_FALSE(drop_ev.isAccepted());
}

TEST_F(WindowInput, DialogsOfEachModeSetOneFieldAndClearTheOthers) {
    ASSERT_NE(window, nullptr);
    // Modal dialogs block their caller, so the answers are queued beforehand and used in the order
    // in which the calls below open dialogs.
    ModalAnswerer answers;
    answers.choose_path(QString::fromStdString(p(clips / "notes.txt")))
        .choose_path(QString::fromStdString(p(empty)))
        .cancel_dialog()
        .choose_path(QString::fromStdString(p(env.root())));

    window->select_input_file();  // Single File: any file through "All Files"
    // The dialog accepts a text file here, although a drop of the same file is refused.
    EXPECT_EQ(window->input_file_path, p(clips / "notes.txt"));
    EXPECT_EQ(window->input_file_edit->text(), "notes.txt");

    window->input_mode_combo->setCurrentText("Folder");
    window->select_input_file();
    EXPECT_EQ(window->input_folder_path, p(empty));
    EXPECT_TRUE(window->input_file_path.empty());
    EXPECT_EQ(window->input_file_edit->text(), "empty");

    window->select_output_folder();  // cancelled: nothing changes
    // This folder came from the first input. Choosing the empty folder afterwards did not replace
    // it, and neither did the cancelled dialog.
    EXPECT_EQ(window->output_folder_path, p(clips / "QVREncoder_Output"));
    window->select_output_folder();
    EXPECT_EQ(window->output_folder_path, p(env.root()));
    EXPECT_EQ(window->output_folder_edit->text(), QString::fromStdString(env.root().filename().string()));

    EXPECT_EQ(answers.dialog_titles(),
              (std::vector<QString>{"Select Input File", "Select Input Folder", "Select Output Folder",
                                    "Select Output Folder"}));
}

TEST_F(WindowInput, TheFileSetDialogKeepsTheExistingVideosInItsOrder) {
    ASSERT_NE(window, nullptr);
    window->input_mode_combo->setCurrentText("File Set");
    ModalAnswerer answers;
    // Typed as a user selects several files: quoted names in the dialog's folder.
    answers.then([this](QWidget* w) {
        auto* dlg = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        // The directory is set before the names are typed, because bare names are resolved against
        // it.
        dlg->setDirectory(QString::fromStdString(clips.string()));
        auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(edit, nullptr);
        edit->setText("\"B.MOV\" \"notes.txt\" \"a.mp4\"");
        QTest::keyClick(edit, Qt::Key_Return);
    });
    // The second answer selects only a text file and serves the second call of
    // select_input_file().
    answers.then([this](QWidget* w) {
        auto* dlg = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        dlg->setDirectory(QString::fromStdString(clips.string()));
        auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
        edit->setText("\"notes.txt\"");
        QTest::keyClick(edit, Qt::Key_Return);
    });
    window->select_input_file();
    ASSERT_EQ(answers.dialog_titles().size(), 1u);
    EXPECT_EQ(answers.dialog_titles()[0], "Select Input Files");
    EXPECT_EQ(window->_input_file_list, (std::vector<std::string>{p(clips / "B.MOV"), p(clips / "a.mp4")}));
    EXPECT_EQ(window->input_file_edit->text(), "2 items");
    // Only non-videos: nothing changes.
    window->select_input_file();
    // Proves that the second dialog did open; otherwise the unchanged list would show nothing.
    EXPECT_EQ(answers.unanswered(), 0u);
    EXPECT_EQ(window->_input_file_list.size(), 2u);
}

TEST_F(WindowInput, DefaultOutputFolderRules) {
    ASSERT_NE(window, nullptr);
    // Switched by hand to "Folder" after a single file: the file's directory.
    window->input_file_path = p(clips / "a.mp4");
    // With signals blocked, changing the mode runs no connected handler, so the direct calls below
    // are what sets the output folder. The block lasts to the end of the test.
    window->input_mode_combo->blockSignals(true);
    window->input_mode_combo->setCurrentText("Folder");
    EXPECT_TRUE(window->_set_default_output_folder_path());
    EXPECT_EQ(window->output_folder_path, p(clips / "QVREncoder_Output"));
    // A later input keeps it.
    window->input_file_path = p(empty / "x.mp4");
    // The call succeeds because an output folder is already set, even though the new input lies in
    // another directory.
    EXPECT_TRUE(window->_set_default_output_folder_path());
    EXPECT_EQ(window->output_folder_path, p(clips / "QVREncoder_Output"));

    // "Single File" with only a file set: no default.
    window->output_folder_path.clear();
    window->input_file_path.clear();
    window->_input_file_list = {p(clips / "a.mp4")};
    window->input_mode_combo->setCurrentText("Single File");
    // The mode decides which field is read: the list is filled, but "Single File" looks at the
    // empty single path.
    EXPECT_FALSE(window->_ensure_default_output_folder());
    window->input_mode_combo->setCurrentText("File Set");
    // The same fields now give a default, taken from the directory of the listed file, and the
    // folder is created on disk.
    EXPECT_TRUE(window->_ensure_default_output_folder());
    EXPECT_TRUE(std::filesystem::is_directory(clips / "QVREncoder_Output"));
    EXPECT_TRUE(window->_ensure_default_output_folder()) << "an existing folder is fine";

    // A file in the way.
    window->output_folder_path = p(clips / "notes.txt");
    // The path exists as a regular file, so no directory can be made there and the call reports
    // failure.
    EXPECT_FALSE(window->_ensure_default_output_folder());
}

}  // namespace
