#include "core/json_bounded.h"

#include <exception>

#include "core/concat.h"

namespace fw {

std::size_t json_nesting(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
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
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return limit + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

namespace {

template <class Json>
Result<Json> parse_bounded(std::string_view text, std::size_t max_depth) {
    if (json_nesting(text, max_depth) > max_depth) {
        return Error{concat("JSON aninhado além de ", max_depth, " níveis")};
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
