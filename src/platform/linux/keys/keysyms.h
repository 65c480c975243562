// The keysyms of the injector's keys: X11 and xkbcommon number them alike.
#pragma once

#include <cstdint>

#include "platform/key_injector.h"

namespace fw {

inline constexpr std::uint32_t no_keysym = 0;

// The keysym a key sends; no_keysym for a function key outside F1 to F20.
std::uint32_t key_keysym(const KeyboardKey& key);
std::uint32_t media_keysym(MediaKey key);
// The keysym that types c in X11: Latin-1 keysyms equal their code point, the rest use the
// Unicode keysym range; line feed and carriage return are Return, tab is Tab. no_keysym for the
// other control characters.
std::uint32_t unicode_keysym(char32_t c);
// The evdev key code (linux/input-event-codes.h) of the standard key that carries keysym, for
// the injector's named, function and media keys; 0 for any other keysym. F13 is 183.
std::uint32_t standard_evdev_code(std::uint32_t keysym);

}  // namespace fw
