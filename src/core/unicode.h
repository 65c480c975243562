// Small Unicode helpers over UTF-8 text: decoding, the White_Space property, case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fw {

constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// Decodes the scalar value that starts at text[pos] and moves pos past it. An ill-formed
// sequence gives U+FFFD and consumes its maximal valid prefix (at least one byte).
// pos must be below text.size().
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of c; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Full Unicode case mapping; ill-formed UTF-8 is first repaired with U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace fw
