// Text for the deck's OLED screen: printable ASCII, Latin-1 accents dropped, cut to a width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fw {

// One output character per scalar value of text: the unaccented letter for À-Ü/à-ü (those
// that have one), printable ASCII unchanged, "?" for anything else; then the first max_chars.
std::string fold_oled_text(std::string_view text, std::size_t max_chars);

}  // namespace fw
