#include "cli/cli_values.h"

#include "engine/task_planning.h"
#include "platform/pyformat.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qvr::cli {

namespace {

std::string py_repr(const std::string& s) { return pyformat::quote(s); }

std::string type_of(const nlohmann::ordered_json& v) { return pyformat::type_name(v); }



}  // namespace

std::string strip(const std::string& s) { return pyformat::strip(s); }

std::string lower(std::string s) { return pyformat::lower(std::move(s)); }

std::optional<long long> parse_int_text(const std::string& text) {
    long long v = 0;
    if (!pyformat::parse_int_text(text, v)) return std::nullopt;
    return v;
}

std::optional<double> parse_float_text(const std::string& text) {
    double v = 0;
    if (!pyformat::parse_float_text(text, v)) return std::nullopt;
    return v;
}

long long to_int(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) throw ValueFailure("ValueError", "cannot convert float NaN to integer");
        if (std::isinf(d)) throw ValueFailure("OverflowError", "cannot convert float infinity to integer");
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        if (auto r = parse_int_text(s)) return *r;
        throw ValueFailure("ValueError", "invalid literal for int() with base 10: " + py_repr(s));
    }
    throw ValueFailure("TypeError",
                       "int() argument must be a string, a bytes-like object or a real number, not '" +
                           type_of(v) + "'");
}

const nlohmann::ordered_json& require_key(const nlohmann::ordered_json& obj, const std::string& key) {
    if (!obj.is_object()) throw ValueFailure("TypeError", "'" + type_of(obj) + "' object is not subscriptable");
    auto it = obj.find(key);
    if (it == obj.end()) throw ValueFailure("KeyError", py_repr(key));
    return *it;
}

std::string path_join(const std::string& folder, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string path_dirname(const std::string& p) {
    auto pos = p.rfind('/');
    if (pos == std::string::npos) return "";
    std::string head = p.substr(0, pos + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

std::string path_basename(const std::string& p) {
    auto pos = p.rfind('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string path_stem(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    for (size_t i = 0; i < dot; ++i)
        if (name[i] != '.') return name.substr(0, dot);
    return name;
}

std::string display_value(const nlohmann::ordered_json& v) { return pyformat::str(v); }

bool has_video_ending(const std::string& name, const std::vector<std::string>& exts) {
    return planning::has_video_ending(name, exts);
}

}  // namespace qvr::cli
