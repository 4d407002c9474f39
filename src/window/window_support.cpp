#include "window/window_support.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "platform/pyformat.h"

namespace qvr::window_support {

nlohmann::ordered_json placeholder_model() {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["name"] = "None";
    p["color"] = "";
    p["orientation"] = "";
    p["image_path"] = "";
    return p;
}

void print_traceback(std::ostream& err, const char* operation, const std::exception& e) {
    // typeid on the reference yields the thrown object's dynamic type, not std::exception.
    const std::string type = pyformat::demangled_name(typeid(e));
    err << "Traceback (most recent call last):\n  " << operation << "\n" << type << ": " << e.what() << std::endl;
}

std::string final_component(const std::string& path) {
    std::filesystem::path p(path);
    // "a/b/" has no filename, so its parent "a/b" is used and gives "b".
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

}  // namespace qvr::window_support
