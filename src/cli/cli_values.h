#pragma once
// Value helpers of the command line: whole-number and real conversions of JSON values
// with the usual error texts, and the text forms the console lines are made of.

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvr::cli {

// A conversion or lookup failure; type_name() is the kind shown in diagnostics
// ("ValueError", "TypeError", "KeyError").
class ValueFailure : public std::runtime_error {
public:
    ValueFailure(std::string type, const std::string& message)
        : std::runtime_error(message), type_(std::move(type)) {}
    const std::string& type_name() const { return type_; }
private:
    std::string type_;
};

// Whole number of a JSON value: numbers are cut toward zero, booleans are 0/1, a text
// must be a decimal whole number (blanks around it allowed). Throws ValueFailure.
long long to_int(const nlohmann::ordered_json& v);
// Decimal whole number from text ("+5", " 12 ", "1_000"); nullopt when it is none.
std::optional<long long> parse_int_text(const std::string& s);
// Real number from text ("10.5", " 3 ", "1e3", "inf", "nan"); nullopt when it is none.
std::optional<double> parse_float_text(const std::string& s);
// Member lookup that fails like a missing key ("'width'").
const nlohmann::ordered_json& require_key(const nlohmann::ordered_json& obj, const std::string& key);

// Case-insensitive test of a name's ending against the accepted video endings.
// A JSON value as a console line shows it: text unchanged, whole numbers in decimal,
// reals in their shortest round-trip form ("30.0"), True/False, None.
std::string display_value(const nlohmann::ordered_json& v);

bool has_video_ending(const std::string& name, const std::vector<std::string>& exts);
std::string lower(std::string s);
std::string strip(const std::string& s);

}  // namespace qvr::cli
