/*
 * Turns hotkey text into a HotkeySpec. The text is split at every '+', and each part is trimmed
 * and lower-cased. Every part but the last must be a modifier word, and the last part names the
 * key. Modifier synonyms share one table, and a repeated modifier keeps only its first place. The
 * key is one printable character, a function key F1 to F20, or a word from the key table, and any
 * failure returns an Error whose text is meant for the user.
 */
#include "actions/hotkey.h"

#include <algorithm>
#include <string>

#include "core/number.h"
#include "core/unicode.h"

namespace fw {

namespace {

constexpr std::uint8_t last_function_key = 20;

struct ModifierWord {
    std::string_view word;
    Modifier modifier;
};

constexpr ModifierWord modifier_words[] = {
    {"cmd", Modifier::Cmd},      {"command", Modifier::Cmd}, {"ctrl", Modifier::Ctrl},
    {"control", Modifier::Ctrl}, {"alt", Modifier::Alt},     {"opt", Modifier::Alt},
    {"option", Modifier::Alt},   {"shift", Modifier::Shift}, {"win", Modifier::Win},
    {"meta", Modifier::Win},     {"super", Modifier::Win},
};

struct KeyWord {
    std::string_view word;
    HotkeyKey key;
};

constexpr KeyWord key_words[] = {
    {"enter", hotkey_key::Enter{}},
    {"return", hotkey_key::Enter{}},
    {"esc", hotkey_key::Escape{}},
    {"escape", hotkey_key::Escape{}},
    {"tab", hotkey_key::Tab{}},
    {"space", hotkey_key::Space{}},
    {"backspace", hotkey_key::Backspace{}},
    {"del", hotkey_key::Delete{}},
    {"delete", hotkey_key::Delete{}},
    {"up", hotkey_key::Up{}},
    {"down", hotkey_key::Down{}},
    {"left", hotkey_key::Left{}},
    {"right", hotkey_key::Right{}},
    {"home", hotkey_key::Home{}},
    {"end", hotkey_key::End{}},
    {"pgup", hotkey_key::PageUp{}},
    {"pageup", hotkey_key::PageUp{}},
    {"pgdn", hotkey_key::PageDown{}},
    {"pagedown", hotkey_key::PageDown{}},
};

std::string normalise(std::string_view part) { return to_lower(trim_white_space(part)); }

Error unknown_key(const std::string& key) { return Error{"tecla \"" + key + "\" desconhecida"}; }

// A key that decodes as exactly one character must be printable ASCII other than the blank, 0x21
// to 0x7E. Parts are already lower-cased, so 'K' arrives as 'k'. A leading 'f' followed by a
// number is a function key only from 1 to 20, so 'f21' is refused here, while 'fx' falls through
// to the word table.
Result<HotkeyKey> parse_key(const std::string& key) {
    std::size_t pos = 0;
    const char32_t first = decode_utf8(key, pos);
    if (pos == key.size()) {
        if (first >= 0x21 && first <= 0x7E) {
            return HotkeyKey{hotkey_key::Char{static_cast<char>(first)}};
        }
        return unknown_key(key);
    }
    if (key.front() == 'f') {
        if (const auto number = parse_unsigned<std::uint8_t>(std::string_view(key).substr(1))) {
            if (*number >= 1 && *number <= last_function_key) {
                return HotkeyKey{hotkey_key::F{*number}};
            }
            return unknown_key(key);
        }
    }
    for (const KeyWord& entry : key_words) {
        if (entry.word == key) return entry.key;
    }
    return unknown_key(key);
}

}  // namespace

Result<HotkeySpec> parse_hotkey(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        // When no '+' is left, find gives npos, so substr takes the rest of the text and the loop
        // ends after pushing it. 'Ctrl + F5' becomes 'ctrl' and 'f5'. The '+' key itself cannot be
        // named, because 'cmd++' ends in an empty part.
        const std::size_t plus = text.find('+', start);
        parts.push_back(normalise(text.substr(start, plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    const std::string& key_part = parts.back();
    if (key_part.empty()) return Error{"atalho \"" + std::string(text) + "\" sem tecla final"};

    HotkeySpec spec;
    // An empty middle part, as in 'cmd++k', matches no modifier word and is an error.
    // 'cmd+command+k' yields Cmd only once.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto found = std::find_if(std::begin(modifier_words), std::end(modifier_words),
                                        [&](const ModifierWord& m) { return m.word == parts[i]; });
        if (found == std::end(modifier_words)) {
            return Error{"\"" + parts[i] + "\" não é modificador (cmd, ctrl, alt, shift, win)"};
        }
        if (std::find(spec.modifiers.begin(), spec.modifiers.end(), found->modifier) ==
            spec.modifiers.end()) {
            spec.modifiers.push_back(found->modifier);
        }
    }

    auto key = parse_key(key_part);
    if (!key) return std::move(key).error();
    spec.key = std::move(*key);
    return spec;
}

}  // namespace fw
