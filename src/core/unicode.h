// Small Unicode helpers over UTF-8 text: decoding, the White_Space property, case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fw {

constexpr char32_t replacement_character = U'\uFFFD';

// The part of decode_utf8 for a lead byte of 0x80 or more.
char32_t decode_utf8_sequence(std::string_view text, std::size_t& pos);

// Decodes the scalar value that starts at text[pos] and moves pos past it. An ill-formed
// sequence gives U+FFFD and consumes its maximal valid prefix (at least one byte).
// pos must be below text.size(). ASCII stays inline: device lines are mostly ASCII.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    return decode_utf8_sequence(text, pos);
}

// Appends the UTF-8 form of c; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The part of is_white_space above U+007F.
bool is_white_space_beyond_ascii(char32_t c);

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return is_white_space_beyond_ascii(c);
}

std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// Full Unicode case mapping, the same in every locale; ill-formed UTF-8 gives U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace fw
