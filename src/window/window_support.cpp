#include "window/window_support.h"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>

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
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    const std::string type = status == 0 && demangled ? demangled.get() : mangled;
    err << "Traceback (most recent call last):\n  " << operation << "\n" << type << ": " << e.what() << std::endl;
}

std::string final_component(const std::string& path) {
    std::filesystem::path p(path);
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

}  // namespace qvr::window_support
