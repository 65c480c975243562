// Shared pieces of the two JSON sources the configuration reader walks: text and parsed values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fw::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// Deepest nesting of arrays and objects the text reader follows before it gives up.
constexpr int MAX_DEPTH = 128;

// "50.5", "5.0", "1e+20": shortest text that reads back to value, always with a point or exponent.
std::string float_text(double value);

std::string invalid_type_text(std::string_view unexpected, std::string_view expecting);
std::string invalid_value_text(std::string_view unexpected, std::string_view expecting);
std::string invalid_length_text(std::size_t length, std::string_view expecting);
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);
// "unknown variant `v`, expected one of `a`, `b`, `c`".
std::string unknown_variant_text(std::string_view value, const std::string_view* names,
                                 std::size_t count);

}  // namespace fw::json
