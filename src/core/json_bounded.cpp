#include "core/json_bounded.h"

#include <exception>

#include "core/concat.h"

namespace fw {

namespace {

// A built value, a member's place in its object or an element's in its array, with the room a
// growing array leaves: a bound on what each bracket, comma or colon may cost.
constexpr std::size_t bytes_per_value = 48;

// Calls on_token(c) for each bracket, comma and colon outside strings; stops when it says so.
template <class OnToken>
void scan_tokens(std::string_view text, OnToken on_token) {
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{' || c == ']' || c == '}' || c == ',' || c == ':') {
            if (!on_token(c)) return;
        }
    }
}

// The deepest nesting of arrays and objects, up to limit + 1, and the number of values text
// holds, judged from its brackets, commas and colons outside strings: counted in one pass.
struct Shape {
    std::size_t deepest = 0;
    std::size_t values = 1;
};

Shape measure(std::string_view text, std::size_t limit) {
    Shape shape;
    std::size_t depth = 0;
    scan_tokens(text, [&](char c) {
        if (c == '[' || c == '{') {
            if (++depth > shape.deepest) shape.deepest = depth;
            if (shape.deepest > limit) {
                shape.deepest = limit + 1;
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        if (c != ']' && c != '}') ++shape.values;
        return true;
    });
    return shape;
}

}  // namespace

std::size_t json_nesting(std::string_view text, std::size_t limit) {
    return measure(text, limit).deepest;
}

namespace {

template <class Json>
Result<Json> parse_bounded(std::string_view text, std::size_t max_depth) {
    const Shape shape = measure(text, max_depth);
    if (shape.deepest > max_depth) {
        return Error{concat("JSON aninhado além de ", max_depth, " níveis")};
    }
    // A text of many small values is refused before it is built, whatever the memory it
    // would take.
    if (shape.values * bytes_per_value > JSON_BUILD_ALLOWANCE + text.size()) {
        return Error{"JSON com valores demais para o seu tamanho"};
    }
    try {
        Json value = Json::parse(text, nullptr, false);
        if (value.is_discarded()) return Error{"JSON inválido"};
        return value;
    } catch (const std::exception& e) {
        return Error{concat("JSON inválido: ", e.what())};
    }
}

}  // namespace

Result<nlohmann::json> parse_json_bounded(std::string_view text, std::size_t max_depth) {
    return parse_bounded<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text,
                                                          std::size_t max_depth) {
    return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace fw
