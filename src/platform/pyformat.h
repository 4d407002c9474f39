#pragma once
// Text forms of values as the program prints them in diagnostics and messages:
// flags as "True"/"False", no value as "None", reals in their shortest round-trip
// form with ".0" for whole values, texts unchanged.

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvr::pyformat {

// Shortest text that reads back as the same double; "30.0", "0.15", "1e-05", "1e+16",
// "inf", "-inf", "nan".
std::string float_repr(double v);
// The same digits in plain decimal, never with an exponent: "30.0", "0.00001",
// "10000000000000000.0" ("inf", "-inf" and "nan" as float_repr writes them). Numbers
// on FFmpeg's command lines are written so: it does not read "1e-05" as a duration.
std::string decimal_text(double v);

// "True" / "False".
inline std::string bool_text(bool b) { return b ? "True" : "False"; }

// The value's plain text form: a text unchanged, true/false as "True"/"False",
// null as "None", numbers in decimal (reals through float_repr), lists and records
// in their bracketed form with quoted texts.
std::string str(const nlohmann::ordered_json& v);

// The bracketed, quoted form ("'abc'", "[1, 'a']", "{'k': None}").
std::string repr(const nlohmann::ordered_json& v);

// A text between single quotes, with backslashes and quotes escaped.
std::string quote(const std::string& s);

// Truth value: null, false, 0, 0.0, "" and empty lists/records are false.
bool truthy(const nlohmann::ordered_json& v);

// Name of the value's kind: "dict", "list", "str", "int", "float", "bool", "NoneType".
std::string type_name(const nlohmann::ordered_json& v);

// Whole decimal number as a text may hold it: optional sign, digits with single
// underscores between them, blanks around. False when the text does not read so.
bool parse_int_text(const std::string& s, long long& out);

// int() of a JSON value: booleans 0/1, reals cut toward zero, texts of whole numbers.
// Otherwise (also for a whole number outside the range of long long) no value, and
// the error's kind ("ValueError", "OverflowError",
// "TypeError") and text as Python gives them.
struct IntConversion {
    std::optional<long long> value;
    std::string error_type;
    std::string message;
};
IntConversion int_of(const nlohmann::ordered_json& v);
// Decimal real number as a text may hold it (blanks around, "inf"/"nan" accepted).
bool parse_float_text(const std::string& s, double& out);

// Bytes read as UTF-8: every invalid sequence dropped (replace=false) or replaced by
// U+FFFD (replace=true).
std::string decode_utf8(const std::string& bytes, bool replace = false);

// Throws std::runtime_error ("'utf-8' codec can't decode byte 0x.. in position N: ...")
// when the bytes are not well-formed UTF-8.
void require_utf8(const std::string& bytes);

// Trims ASCII white space at both ends.
std::string strip(const std::string& s);
// ASCII letters lower-cased, every other byte kept.
std::string lower(std::string s);

// int() and float() of a loose value: int() truncates reals and reads whole decimal
// texts; float() reads numbers and decimal texts. Throw std::invalid_argument.
long long py_int(const nlohmann::ordered_json& v);
double py_float(const nlohmann::ordered_json& v);
// The readable (demangled) name of a type; its raw name when it cannot be demangled.
std::string demangled_name(const std::type_info& type);
// The second log line of a caught error: "Traceback: <type>: <message>".
std::string exception_trace_text(const std::exception& e);
// Words of a text split at runs of white space.
std::vector<std::string> split_whitespace(const std::string& s);

}  // namespace qvr::pyformat
