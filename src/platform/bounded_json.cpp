#include "platform/bounded_json.h"

namespace qvr::boundedJson {

using json = nlohmann::ordered_json;

namespace {

// Thrown by the reader's callback at the first list or record too deep.
struct TooDeep {};

// The offset of the bracket that opens the first list or record of level kMaxDepth + 1.
// Called only after the reader got there, so the text up to it is valid JSON: strings
// are skipped with their escapes, and every bracket outside them counts.
std::size_t too_deep_offset(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

}  // namespace

json parse(const std::string& text) {
    // The reader gives the depth of a list or record at its start: 0 for the outermost.
    const json::parser_callback_t bound = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            throw TooDeep{};
        return true;
    };
    try {
        return json::parse(text, bound);
    } catch (const TooDeep&) {
        // Bytes are counted from 1, as the reader's own errors count them.
        throw json::parse_error::create(101, too_deep_offset(text) + 1,
                                        "lists and records nested more than " + std::to_string(kMaxDepth) +
                                            " levels deep",
                                        nullptr);
    }
}

}  // namespace qvr::boundedJson
