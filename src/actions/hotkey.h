// Key combinations written as text ("cmd+shift+k", "Ctrl + F5"): modifiers to hold, one key.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace fw {

enum class Modifier : std::uint8_t { Cmd, Ctrl, Alt, Shift, Win };

namespace hotkey_key {
// One printable ASCII character other than the blank, in lower case where it has one.
struct Char {
    char ch = 0;
    bool operator==(const Char&) const = default;
};
// A function key, 1 to 20.
struct F {
    std::uint8_t number = 0;
    bool operator==(const F&) const = default;
};
struct Enter {
    bool operator==(const Enter&) const = default;
};
struct Escape {
    bool operator==(const Escape&) const = default;
};
struct Tab {
    bool operator==(const Tab&) const = default;
};
struct Space {
    bool operator==(const Space&) const = default;
};
struct Backspace {
    bool operator==(const Backspace&) const = default;
};
struct Delete {
    bool operator==(const Delete&) const = default;
};
struct Up {
    bool operator==(const Up&) const = default;
};
struct Down {
    bool operator==(const Down&) const = default;
};
struct Left {
    bool operator==(const Left&) const = default;
};
struct Right {
    bool operator==(const Right&) const = default;
};
struct Home {
    bool operator==(const Home&) const = default;
};
struct End {
    bool operator==(const End&) const = default;
};
struct PageUp {
    bool operator==(const PageUp&) const = default;
};
struct PageDown {
    bool operator==(const PageDown&) const = default;
};
}  // namespace hotkey_key

using HotkeyKey =
    std::variant<hotkey_key::Char, hotkey_key::F, hotkey_key::Enter, hotkey_key::Escape,
                 hotkey_key::Tab, hotkey_key::Space, hotkey_key::Backspace, hotkey_key::Delete,
                 hotkey_key::Up, hotkey_key::Down, hotkey_key::Left, hotkey_key::Right,
                 hotkey_key::Home, hotkey_key::End, hotkey_key::PageUp, hotkey_key::PageDown>;

struct HotkeySpec {
    std::vector<Modifier> modifiers;  // no duplicates, in order of first appearance
    HotkeyKey key;
    bool operator==(const HotkeySpec&) const = default;
};

// Pure; the error text is meant for people and is shown unchanged.
Result<HotkeySpec> parse_hotkey(std::string_view text);

}  // namespace fw
