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

}  // namespace

std::size_t json_nesting(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    scan_tokens(text, [&](char c) {
        if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) {
                deepest = limit + 1;
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        return true;
    });
    return deepest;
}

std::size_t json_build_estimate(std::string_view text) {
    std::size_t values = 1;
    scan_tokens(text, [&](char c) {
        if (c != ']' && c != '}') ++values;
        return true;
    });
    return values * bytes_per_value;
}

namespace {

template <class Json>
Result<Json> parse_bounded(std::string_view text, std::size_t max_depth) {
    if (json_nesting(text, max_depth) > max_depth) {
        return Error{concat("JSON aninhado além de ", max_depth, " níveis")};
    }
    // A text of many small values is refused before it is built, whatever the memory it
    // would take.
    if (json_build_estimate(text) > JSON_BUILD_ALLOWANCE + text.size()) {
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
