// Reading JSON text from another party without trusting its shape: the nesting of arrays and
// objects is bounded before anything is built, so nothing later (copies, dumps, destructors)
// can recurse without limit, and a bad text is an error value, never an exception.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/result.h"

namespace fw {

// Deeper than any message or configuration the program exchanges.
inline constexpr std::size_t JSON_DEPTH_LIMIT = 128;

// The deepest nesting of arrays and objects in text, counting only brackets outside strings;
// stops counting once limit is passed and returns limit + 1.
std::size_t json_nesting(std::string_view text, std::size_t limit = JSON_DEPTH_LIMIT);

// Memory the value of text may take once built, on top of the text, whatever its shape: a
// text of many small values costs many times its length. Far above any real message.
inline constexpr std::size_t JSON_BUILD_ALLOWANCE = 32 * 1024 * 1024;

// The value of text, when it is valid JSON nested at most max_depth deep whose value would
// take no more than JSON_BUILD_ALLOWANCE plus the text's own length to build.
Result<nlohmann::json> parse_json_bounded(std::string_view text,
                                          std::size_t max_depth = JSON_DEPTH_LIMIT);
Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text,
                                                          std::size_t max_depth = JSON_DEPTH_LIMIT);

}  // namespace fw
