#pragma once
// Screenshot scenes: each renders one view of the program, as a user sees it, to a PNG
// file. A scene is a function registered under a name; scripts/screenshots.sh runs the
// qvr_screenshots executable, which renders every scene (or those named) into a folder.
//
// To add pictures, put a scenes_<topic>.cpp beside this file with
//   QVR_SCREENSHOT_SCENE(my_view) { ...build the widget...; return ctx.save(widget); }

#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace qvr::screenshots {

struct SceneContext {
    std::filesystem::path output_dir;  // where the PNG files go
    std::filesystem::path work_dir;    // a scratch folder of this scene, removed afterwards
    std::string name;                  // the scene's name: the PNG is <name>.png
    // Shows the widget, lets it lay out and paint, grabs it and writes <name>.png.
    bool save(QWidget& widget) const;
};

using Scene = std::function<bool(SceneContext&)>;

struct SceneRegistration {
    SceneRegistration(const char* name, Scene scene);
};

std::vector<std::pair<std::string, Scene>>& scenes();

}  // namespace qvr::screenshots

#define QVR_SCREENSHOT_SCENE(scene_name)                                                                   \
    static bool scene_fn_##scene_name(qvr::screenshots::SceneContext& ctx);                                \
    static const qvr::screenshots::SceneRegistration scene_reg_##scene_name(#scene_name, scene_fn_##scene_name); \
    static bool scene_fn_##scene_name(qvr::screenshots::SceneContext& ctx)
