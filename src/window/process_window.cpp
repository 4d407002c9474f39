// ProcessWindow: construction, the widget tree, the advanced-panel toggle and the
// window's close handling.
#include "window/process_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <iostream>

#include "engine/batch_worker_thread.h"
#include "gui/options_panel.h"
#include "platform/host.h"
#include "platform/version.h"
#include "provisioning/executables.h"
#include "provisioning/mode_detect.h"
#include "provisioning/strategies.h"
#include "toolchain/process_registry.h"
#include "window/app_hooks.h"
#include "window/window_support.h"

namespace qvr {

namespace {

// Builds the main window, toggles its advanced panel and shuts it down. The constructor runs in a
// fixed order: placeholder model data, then the presets, then init_ui, whose options panel needs
// the loaded model list, and last the progress view, which needs the finished widgets. User
// actions reach the window's methods through signal connections and the panel's callbacks.
// closeEvent stops a running batch within a limited wait, and the destructor deals with a worker
// that outlasted that wait.
nlohmann::ordered_json initial_placeholder_preset() {
    nlohmann::ordered_json p = window_support::placeholder_model();
    p["video_codec"] = "";
    p["audio_samplerate"] = "";
    return p;
}

using window_support::qs;

}  // namespace

ProcessWindow::ProcessWindow() : QWidget(nullptr) {
    setWindowTitle(APP_NAME);
    setGeometry(200, 200, 900, 900);
    setMinimumSize(800, 500);

    // Until a model is chosen, the model data is a filled placeholder and the name is "None", the
    // exact text start_process tests for before it refuses to run.
    selected_model_data = initial_placeholder_preset();
    selected_model = "None";

    // The presets are loaded before any widget exists: a codec mismatch is settled here,
    // or the program ends here.
    _load_config_data_into_window();
    // Fills the widget pointers, including the labels copied from the options panel. They are null
    // before this call.
    init_ui();

    worker_thread = nullptr;
    // current_progress is a reference into the progress member, so this writes the progress view's
    // own field.
    current_progress = 0;
    // Must follow init_ui, because the widget pointers handed over are null until then. The row
    // map is passed by address, so the progress view sees the rows that _populate_file_table fills
    // in later.
    progress.attach({progress_bar, encoder_label, fps_label, eta_total_label, file_table, &_row_lookup});
}

ProcessWindow::~ProcessWindow() {
    // Destroying a running QThread aborts the process: a worker that is still running
    // is handed over to itself and goes away once it has finished.
    if (worker_thread && worker_thread->isRunning()) {
        // The raw pointer is taken because the QPointer member is destroyed with the window, while
        // the connection below has to name the worker itself.
        BatchWorkerThread* worker = worker_thread.data();
        // Without a parent the worker is no longer among the children that the QObject destructor
        // deletes, which would destroy a running thread.
        worker->setParent(nullptr);
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    }
    // The fields are gone before the child widgets: no signal of theirs may reach the
    // window's methods while they are destroyed.
    for (QObject* child : findChildren<QObject*>()) child->blockSignals(true);
}

void ProcessWindow::init_ui() {
    // All content sits in one scroll area, so a window smaller than its content scrolls instead of
    // squeezing the widgets.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);

    // Created without a parent: the scroll area takes ownership in setWidget near the end of this
    // method.
    auto* container = new QWidget();
    auto* main_layout = new QVBoxLayout(container);
    main_layout->setSpacing(5);
    main_layout->setContentsMargins(8, 8, 8, 8);

    // Mode row
    auto* input_type_layout = new QHBoxLayout();
    input_type_layout->addWidget(new QLabel("Mode:"));
    input_mode_combo = new QComboBox();
    // These texts are also the mode values. _collect_input_files and start_process compare the
    // current text with them, so a changed label must be changed there too.
    input_mode_combo->addItems({"Single File", "Folder", "File Set"});
    input_type_layout->addWidget(input_mode_combo);
    input_type_layout->addStretch(1);
    main_layout->addLayout(input_type_layout);

    // Input row
    auto* input_layout = new QHBoxLayout();
    input_layout->addWidget(new QLabel("Input:"));
    input_file_edit = new QLineEdit();
    input_file_edit->setPlaceholderText("Select an input file or folder...");
    // Read-only, so the shown text cannot be typed over and drift from the path fields the batch
    // actually uses.
    input_file_edit->setReadOnly(true);
    input_layout->addWidget(input_file_edit, 1);
    input_browse_button = new QPushButton(QString::fromUtf8("📁 Browse"));
    input_layout->addWidget(input_browse_button);
    main_layout->addLayout(input_layout);

    // Output row
    auto* output_layout = new QHBoxLayout();
    output_layout->addWidget(new QLabel("Output:"));
    output_folder_edit = new QLineEdit();
    output_folder_edit->setPlaceholderText("(optional - auto-created)");
    output_folder_edit->setReadOnly(true);
    output_layout->addWidget(output_folder_edit, 1);
    output_browse_button = new QPushButton(QString::fromUtf8("📁 Browse"));
    output_layout->addWidget(output_browse_button);
    main_layout->addLayout(output_layout);

    // Action row
    auto* action_buttons_layout = new QHBoxLayout();
    action_buttons_layout->addStretch(1);
    start_button = new QPushButton("Start Conversion");
    start_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    start_button->setMinimumWidth(150);
    action_buttons_layout->addWidget(start_button);
    cancel_button = new QPushButton("Cancel");
    cancel_button->setEnabled(false);
    cancel_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    cancel_button->setMinimumWidth(100);
    action_buttons_layout->addWidget(cancel_button);
    action_buttons_layout->addStretch(1);
    open_output_button = new QPushButton(QString::fromUtf8("📁 Open Output"));
    // _finalize_processing enables this after a batch that was not cancelled and whose output
    // folder exists.
    open_output_button->setEnabled(false);
    open_output_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    open_output_button->setMinimumWidth(120);
    action_buttons_layout->addWidget(open_output_button);
    main_layout->addLayout(action_buttons_layout);

    // File table
    auto* files_label = new QLabel("Files to Process:");
    files_label->setStyleSheet("font-weight: bold;");
    main_layout->addWidget(files_label);
    files_group = new QWidget();
    files_group->setVisible(true);
    auto* files_layout = new QVBoxLayout(files_group);
    files_layout->setContentsMargins(0, 0, 0, 0);
    files_layout->setSpacing(2);
    file_table = new QTableWidget(0, 5);
    file_table->setHorizontalHeaderLabels({"#", "Input", "Output", "Plan", "Status"});
    file_table->setMinimumHeight(120);
    file_table->verticalHeader()->setVisible(false);
    file_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    file_table->setSelectionMode(QAbstractItemView::NoSelection);
    file_table->setAlternatingRowColors(true);
    QHeaderView* header = file_table->horizontalHeader();
    // The number and status columns take the width of their content, and the three middle columns
    // share what remains.
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    header->setSectionResizeMode(4, QHeaderView::ResizeToContents);
    files_layout->addWidget(file_table);
    main_layout->addWidget(files_group);

    // Progress
    auto* status_label = new QLabel("Progress & Status:");
    status_label->setStyleSheet("font-weight: bold;");
    main_layout->addWidget(status_label);
    progress_bar = new QProgressBar();
    // One step is a hundredth of a percent, which lets the bar move smoothly on long files: a
    // value of 4567 fills 45.67 % and is written as 45 %. _finalize_processing relies on 10000
    // being the full bar.
    progress_bar->setRange(0, 10000);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(true);
    progress_bar->setMinimumHeight(22);
    main_layout->addWidget(progress_bar);

    // Advanced options toggle
    auto* adv_toggle_layout = new QHBoxLayout();
    adv_toggle_layout->addStretch(1);
    adv_toggle_btn = new QPushButton(QString::fromUtf8("▸ Advanced Options"));
    adv_toggle_btn->setCheckable(true);
    adv_toggle_btn->setChecked(false);
    adv_toggle_btn->setToolTip("Show/Hide advanced encoding options");
    adv_toggle_btn->setFlat(true);
    adv_toggle_btn->setCursor(Qt::PointingHandCursor);
    adv_toggle_btn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    adv_toggle_btn->setStyleSheet(
        "QPushButton { color: #cccccc; text-align: center; border: none; padding: 2px; "
        "background: transparent; font-size: 9pt; }\n"
        "QPushButton:hover { color: #ffffff; }");
    adv_toggle_layout->addWidget(adv_toggle_btn);
    adv_toggle_layout->addStretch(1);
    main_layout->addLayout(adv_toggle_layout);

    // The options panel with the window's five callbacks.
    OptionsPanelCallbacks callbacks;
    // The callbacks capture the window by pointer, so they may only run while it lives. The
    // destructor blocks the child widgets' signals for this reason.
    callbacks.on_change_callback = [this] { _refresh_preview_tasks(); };
    callbacks.on_model_selected_callback = [this](int index) { on_model_selected(index); };
    callbacks.on_processing_option_changed_callback = [this] { _on_processing_option_changed(); };
    callbacks.on_config_browse_callback = [this] { select_config_file(); };
    callbacks.on_ffmpeg_download_callback = [this] { show_ffmpeg_download_dialog(); };
    // sizes_for_dropdown must already hold the loaded presets, since the panel fills its model box
    // while it is being built.
    adv_panel = create_ui_panel(adv_settings, this, &config_manager, sizes_for_dropdown, config_file_name,
                                callbacks);
    // Starts hidden to match the unchecked toggle button and its "▸" arrow.
    adv_panel->setVisible(false);
    main_layout->addWidget(adv_panel);
    // Assigns only the PanelWidgetRefs part of the window, copying pointers and not widgets.
    // Members such as size_dropdown and encoder_label are usable from here on, so code that
    // touches them has to come later.
    static_cast<PanelWidgetRefs&>(*this) = *adv_panel;

    // Information row
    auto* info_layout = new QHBoxLayout();
    model_name_label = new QLabel(QString::fromUtf8("—"));
    model_name_label->setStyleSheet("color: grey;");
    info_layout->addWidget(model_name_label);
    info_layout->addStretch();
    version_label = new QLabel(QString("Version: ") + QString::fromUtf8(_version::version));
    version_label->setStyleSheet("color: grey;");
    info_layout->addWidget(version_label);
    main_layout->addLayout(info_layout);

    scroll->setWidget(container);
    auto* central_layout = new QVBoxLayout(this);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->addWidget(scroll);

    // Connected after the items were added: filling an empty combo box moves its index from -1 to
    // 0, which would otherwise start a preview refresh in the middle of construction.
    connect(input_mode_combo, &QComboBox::currentIndexChanged, this, [this](int) { _refresh_preview_tasks(); });
    connect(input_browse_button, &QPushButton::clicked, this, [this] { select_input_file(); });
    connect(output_browse_button, &QPushButton::clicked, this, [this] { select_output_folder(); });
    connect(start_button, &QPushButton::clicked, this, [this] { start_process(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_process(); });
    connect(open_output_button, &QPushButton::clicked, this, [this] { open_output_folder(); });
    // The clicked signal fires for user clicks but not for setChecked, so code that changes the
    // button's state must also call toggle_advanced_panel.
    connect(adv_toggle_btn, &QPushButton::clicked, this, [this](bool checked) { toggle_advanced_panel(checked); });

    setAcceptDrops(true);
    setup_keyboard_shortcuts();

    // The default model. The panel filled the box before it connected the model
    // callback, so this selects the model (on_model_selected) only when the index changes.
    const std::string default_model = "QVR-27inch-Portrait";
    // The position in sizes_for_dropdown is used directly as the dropdown index, so both must keep
    // the same order. When the default name is absent, the dropdown stays where the panel left it.
    for (std::size_t i = 0; i < sizes_for_dropdown.size(); ++i) {
        if (sizes_for_dropdown[i] == default_model) {
            size_dropdown->setCurrentIndex(static_cast<int>(i));
            break;
        }
    }
    // Called directly because the model callback may not have run: if the default is already at
    // the current index, setCurrentIndex emits nothing.
    load_image();
    update_model_specs();
    _update_config_display();

    // Is an FFmpeg installed? Without one the prompt opens once the event loop runs.
    const std::string system = host().system;
    if (system == "Windows") {
        // The timer is tied to the window, so the prompt is dropped if the window is destroyed
        // before the event loop reaches it.
        if (!ffmpegdl::check_current_mode()) QTimer::singleShot(0, this, [this] { show_ffmpeg_missing_error(); });
    }
    if (system == "Darwin") {
        if (!ffmpegdl::check_current_mode()) {
            QTimer::singleShot(0, this, [this] { show_ffmpeg_missing_error(); });
        } else {
            // Runs on macOS only, and only once an FFmpeg was found. It works on the folder the
            // platform strategy names as its target.
            auto strategy = ffmpegdl::_get_platform_strategy();
            ffmpegdl::fix_ffmpeg_executables_permissions(strategy->get_target_directory());
        }
    }
    if (system == "Linux") {
        if (!ffmpegdl::check_current_mode()) {
            std::cerr << "CRITICAL ERROR: FFmpeg not found on Linux" << std::endl;
            QTimer::singleShot(0, this, [this] { show_ffmpeg_missing_error(); });
        }
    }
}

// Keeps the panel's visibility and the arrow on the button in step; both follow the checked state
// passed in.
void ProcessWindow::toggle_advanced_panel(bool checked) {
    adv_panel->setVisible(checked);
    adv_toggle_btn->setText(QString::fromUtf8(checked ? "▾ Advanced Options" : "▸ Advanced Options"));
}

// Asks before ending a running batch, then stops the worker and cleans up the registered
// processes. With no batch running it goes straight to the cleanup.
void ProcessWindow::closeEvent(QCloseEvent* event) {
    if (worker_thread && worker_thread->isRunning()) {
        QMessageBox box(QMessageBox::Question, "Encoding in Progress",
                        "Encoding is currently in progress. Do you want to cancel and exit?",
                        QMessageBox::Yes | QMessageBox::No, this);
        // Pressing Enter without reading keeps the encoding alive.
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes) {
            // Any answer but Yes leaves both window and batch as they were.
            event->ignore();
            return;
        }
        cancelled = true;
        // From here the program ends within its bound, even when the batch does not stop.
        app_hooks::start_stop_bound();
        // Tested again because exec runs an event loop of its own: the batch may have ended while
        // the question was open, and the QPointer turns null if the worker was deleted.
        if (worker_thread) {
            // The window is going: the batch's later notices, its summary and its boxes
            // are not shown, so nothing the worker still has queued reaches the window.
            _finalized = true;
            // Removes every connection from the worker to the window, including the one from
            // finished, so task_finished does not run for this batch.
            QObject::disconnect(worker_thread.data(), nullptr, this, nullptr);
            worker_thread->stop();
            // Blocks the window's thread for up to three seconds. On a timeout closing still goes
            // on, and the destructor later detaches the worker.
            if (!worker_thread->wait(3000)) {
                std::cerr << "[closeEvent] Worker thread did not stop gracefully" << std::endl;
            }
        }
    }
    try {
        // Reached with or without a batch. A standard exception is only logged, so a failed
        // cleanup does not keep the window open.
        ProcessRegistry::cleanup_all(2.0);
    } catch (const std::exception& e) {
        std::cerr << "[closeEvent] Error during cleanup: " << e.what() << std::endl;
    }
    event->accept();
}

}  // namespace qvr
