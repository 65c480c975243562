/*
 * Folds UTF-8 text to single-byte characters the OLED can show, one per decoded scalar value,
 * stopping at max_chars output bytes.
 */
#include "protocol/oled_text.h"

#include <algorithm>

#include "core/unicode.h"

namespace fw {

namespace {

// Indexed by code point minus 0xC0; 0 marks a character without a plain letter.
constexpr char accent_table[64] = {
    'A', 'A', 'A', 'A', 'A', 0,   0,   'C', 'E', 'E', 'E', 'E', 'I', 'I', 'I', 'I',  // C0-CF
    0,   'N', 'O', 'O', 'O', 'O', 'O', 0,   0,   'U', 'U', 'U', 'U', 0,   0,   0,    // D0-DF
    'a', 'a', 'a', 'a', 'a', 0,   0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // E0-EF
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u', 0,   0,   0,    // F0-FF
};

char fold_char(char32_t c) {
    if (c >= 0x20 && c <= 0x7E) return static_cast<char>(c);
    // Only code points 0xC0 to 0xFF are looked up, at index c - 0xC0; a 0 entry falls through to
    // "?".
    if (c >= 0xC0 && c <= 0xFF && accent_table[c - 0xC0] != 0) return accent_table[c - 0xC0];
    return '?';
}

}  // namespace

std::string fold_oled_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(max_chars, text.size()));
    std::size_t pos = 0;
    // The loop stops at max_chars, so the rest of text is never decoded; max_chars 0 gives an
    // empty string.
    while (pos < text.size() && out.size() < max_chars) {
        out.push_back(fold_char(decode_utf8(text, pos)));
    }
    return out;
}

}  // namespace fw
