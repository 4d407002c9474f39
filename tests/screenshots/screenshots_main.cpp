// qvr_screenshots OUTPUT_DIR [SCENE...]: renders the registered scenes (all, or those
// named) to OUTPUT_DIR/<scene>.png with the offscreen platform. --list prints the names.
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <iostream>

#include "scenes.h"
#include "support/temp_dir.h"

namespace qvr::screenshots {

// Holding the list in a function-local static builds it on the first call. The scene macro
// registers from static objects in other source files, whose initialization order across files is
// not fixed, so a plain global vector could be used before its constructor had run.
std::vector<std::pair<std::string, Scene>>& scenes() {
    static std::vector<std::pair<std::string, Scene>> s;
    return s;
}

SceneRegistration::SceneRegistration(const char* name, Scene scene) { scenes().emplace_back(name, std::move(scene)); }

bool SceneContext::save(QWidget& widget) const {
    widget.show();
    // Layout and painting are partly driven by posted events and timers, so one pass may not
    // settle the widget. Five rounds of 20 ms give it about 100 ms before the grab.
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QTest::qWait(20);
    }
    const QPixmap shot = widget.grab();
    const std::filesystem::path file = output_dir / (name + ".png");
    if (shot.isNull() || !shot.save(QString::fromStdString(file.string()), "PNG")) {
        std::cerr << "could not write " << file << "\n";
        return false;
    }
    return true;
}

}  // namespace qvr::screenshots

int main(int argc, char** argv) {
    // This has to happen before QApplication is constructed, since it picks the platform plugin
    // then. A value already in the environment wins.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    using namespace qvr::screenshots;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--list") {
        for (const auto& [name, scene] : scenes()) std::cout << name << "\n";
        return 0;
    }
    if (args.empty()) {
        std::cerr << "usage: qvr_screenshots OUTPUT_DIR [SCENE...] | --list\n";
        return 2;
    }
    const std::filesystem::path out = args[0];
    std::filesystem::create_directories(out);
    const std::vector<std::string> wanted(args.begin() + 1, args.end());
    int failures = 0;
    for (const auto& [name, scene] : scenes()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        qvr::test::TempDir work("qvr-shot");
        SceneContext ctx{out, work.path(), name};
        const bool ok = scene(ctx);
        std::cout << (ok ? "wrote " : "FAILED ") << (out / (name + ".png")).string() << std::endl;
        if (!ok) ++failures;
    }
    // A failed scene does not stop the later ones; it only turns the exit status to 1, while 2
    // means wrong usage.
    return failures == 0 ? 0 : 1;
}
