#include "platform/pyformat.h"

#include <cctype>
#include <cxxabi.h>
#include <typeinfo>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <limits>

namespace qvr::pyformat {

namespace {

// The shortest round-trip digits of v, in exponent form outside 1e-4 <= |v| < 1e16 unless
// `positional` asks for the plain form everywhere.
std::string shortest_text(double v, bool positional) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // e.g. "-1.5e+01"
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    const int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    const int n = static_cast<int>(digits.size());

    std::string out;
    if (positional || (exp >= -4 && exp < 16)) {
        if (exp >= n - 1) {
            out = digits + std::string(static_cast<size_t>(exp - n + 1), '0') + ".0";
        } else if (exp >= 0) {
            out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
        } else {
            out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
        }
    } else {
        out = digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        out += "e";
        out += exp < 0 ? "-" : "+";
        std::string e = std::to_string(std::abs(exp));
        if (e.size() < 2) e = "0" + e;
        out += e;
    }
    return sign + out;
}

}  // namespace

std::string float_repr(double v) { return shortest_text(v, false); }

std::string decimal_text(double v) { return shortest_text(v, true); }

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string repr(const nlohmann::ordered_json& v) {
    if (v.is_string()) return quote(v.get<std::string>());
    if (v.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            out += repr(e);
        }
        return out + "]";
    }
    if (v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += quote(it.key()) + ": " + repr(it.value());
        }
        return out + "}";
    }
    return str(v);
}

std::string str(const nlohmann::ordered_json& v) {
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "None";
    case nlohmann::ordered_json::value_t::boolean: return bool_text(v.get<bool>());
    case nlohmann::ordered_json::value_t::string: return v.get<std::string>();
    case nlohmann::ordered_json::value_t::number_integer: return std::to_string(v.get<long long>());
    case nlohmann::ordered_json::value_t::number_unsigned: return std::to_string(v.get<unsigned long long>());
    case nlohmann::ordered_json::value_t::number_float: return float_repr(v.get<double>());
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return repr(v);
    default: return v.dump();
    }
}

bool truthy(const nlohmann::ordered_json& v) {
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return false;
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>();
    case nlohmann::ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::number_integer: return v.get<long long>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case nlohmann::ordered_json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return !v.empty();
    default: return true;
    }
}

std::string type_name(const nlohmann::ordered_json& v) {
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "NoneType";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::string: return "str";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return "int";
    case nlohmann::ordered_json::value_t::number_float: return "float";
    case nlohmann::ordered_json::value_t::array: return "list";
    case nlohmann::ordered_json::value_t::object: return "dict";
    default: return "object";
    }
}

std::string decode_utf8(const std::string& in, bool replace) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    const size_t n = in.size();
    auto bad = [&] {
        if (replace) out += "\xEF\xBF\xBD";
        ++i;
    };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int len = 0;
        unsigned cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            bad();
            continue;
        }
        if (i + len > n) {
            bad();
            continue;
        }
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
                ok = false;
        }
        if (!ok) {
            bad();
            continue;
        }
        out.append(in, i, static_cast<size_t>(len));
        i += static_cast<size_t>(len);
    }
    return out;
}

void require_utf8(const std::string& s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            const unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) ok = false;
        }
        if (ok && len == 4) {
            const unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) ok = false;
        }
        if (!ok) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", c);
            throw std::runtime_error(std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
                                     std::to_string(i) + ": invalid byte sequence");
        }
        i += len;
    }
}

std::string strip(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

IntConversion int_of(const nlohmann::ordered_json& v) {
    IntConversion r;
    if (v.is_boolean()) {
        r.value = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned() && v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
        r.error_type = "OverflowError";
        r.message = "int too large to convert: " + v.dump();
    } else if (v.is_number_integer()) {
        r.value = v.get<long long>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d)) {
            r.error_type = "ValueError";
            r.message = "cannot convert float NaN to integer";
        } else if (std::isinf(d)) {
            r.error_type = "OverflowError";
            r.message = "cannot convert float infinity to integer";
        } else if (!(std::trunc(d) >= -9223372036854775808.0 && std::trunc(d) < 9223372036854775808.0)) {
            // Outside the whole numbers a long long holds: the conversion is not defined.
            r.error_type = "OverflowError";
            r.message = "int too large to convert: " + v.dump();
        } else {
            r.value = static_cast<long long>(std::trunc(d));
        }
    } else if (v.is_string()) {
        long long n = 0;
        if (parse_int_text(v.get<std::string>(), n)) {
            r.value = n;
        } else {
            r.error_type = "ValueError";
            r.message = "invalid literal for int() with base 10: " + quote(v.get<std::string>());
        }
    } else {
        r.error_type = "TypeError";
        r.message = "int() argument must be a string, a bytes-like object or a real number, not '" + type_name(v) + "'";
    }
    return r;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

namespace {
// Removes single underscores that sit between two digits; false for any other underscore.
bool drop_digit_underscores(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (i == 0 || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(s[i + 1])))
                return false;
            continue;
        }
        out.push_back(s[i]);
    }
    return true;
}
}  // namespace

bool parse_int_text(const std::string& text, long long& out) {
    std::string s;
    if (!drop_digit_underscores(strip(text), s)) return false;
    if (s.empty()) return false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') i = 1;
    if (i >= s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    auto res = std::from_chars(first, s.data() + s.size(), out);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool parse_float_text(const std::string& text, double& out) {
    std::string s;
    if (!drop_digit_underscores(strip(text), s)) return false;
    if (s.empty()) return false;
    // Only decimal forms (no hexadecimal floats).
    for (char c : s)
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return false;
    out = v;  // overflow gives +-inf, as the text asked for a value beyond range
    return true;
}

long long py_int(const nlohmann::ordered_json& v) {
    IntConversion r = int_of(v);
    if (!r.value) throw std::invalid_argument(r.message);
    return *r.value;
}

double py_float(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double d = 0;
        if (parse_float_text(v.get<std::string>(), d)) return d;
        throw std::invalid_argument("could not convert string to float: " + quote(v.get<std::string>()));
    }
    throw std::invalid_argument("float() argument must be a string or a real number, not '" + type_name(v) + "'");
}

std::string demangled_name(const std::type_info& type) {
    const char* mangled = type.name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

std::string exception_trace_text(const std::exception& e) {
    return "Traceback: " + demangled_name(typeid(e)) + ": " + e.what();
}

std::vector<std::string> split_whitespace(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const char* ws = " \t\n\r\v\f";
    while (true) {
        i = s.find_first_not_of(ws, i);
        if (i == std::string::npos) break;
        std::size_t j = s.find_first_of(ws, i);
        out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j;
    }
    return out;
}

}  // namespace qvr::pyformat
