#pragma once
// Small helpers shared by the window's source files.

#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <ostream>
#include <string>

namespace qvr::window_support {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// The model shown while no known model is selected: named "None", every other field empty.
nlohmann::ordered_json placeholder_model();

// Writes the report of a caught error after its message line: "Traceback (most recent
// call last):", the operation and "<type>: <message>".
void print_traceback(std::ostream& err, const char* operation, const std::exception& e);

// The last path component of a path text (a trailing separator ignored).
std::string final_component(const std::string& path);

}  // namespace qvr::window_support
