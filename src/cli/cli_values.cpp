/*
 * Puts the pyformat helpers into the forms the command line works with: text that is no number
 * gives an empty optional, while a JSON value that cannot be converted throws a ValueFailure
 * carrying the helper's own error kind and message.
 */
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
    pyformat::IntConversion r = pyformat::int_of(v);
    if (!r.value) throw ValueFailure(r.error_type, r.message);
    return *r.value;
}

// A lookup in something other than an object fails as a TypeError, an absent key as a KeyError
// whose message is just the quoted key. The result refers into obj, so obj must outlive it.
const nlohmann::ordered_json& require_key(const nlohmann::ordered_json& obj, const std::string& key) {
    if (!obj.is_object()) throw ValueFailure("TypeError", "'" + type_of(obj) + "' object is not subscriptable");
    auto it = obj.find(key);
    if (it == obj.end()) throw ValueFailure("KeyError", py_repr(key));
    return *it;
}

std::string display_value(const nlohmann::ordered_json& v) { return pyformat::str(v); }

bool has_video_ending(const std::string& name, const std::vector<std::string>& exts) {
    return planning::has_video_ending(name, exts);
}

}  // namespace qvr::cli
