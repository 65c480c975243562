// Which key events type a character or strike a key on the compositor's keyboard map, for
// injectors that send keysyms the compositor places on its own map (the RemoteDesktop portal).
#pragma once

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace fw {

// One key as the injector sends it: a keysym, which the compositor looks up on its map, or a
// key code (evdev numbering) that is pressed as it stands.
struct PlannedKey {
    enum class Kind : std::uint8_t { Keysym, Keycode };
    Kind kind = Kind::Keysym;
    std::uint32_t value = 0;
    bool operator==(const PlannedKey&) const = default;
};

// One key struck with modifiers held around it: held go down in order, then key goes down and
// up, then held go up in reverse.
struct KeyStroke {
    std::vector<PlannedKey> held;
    PlannedKey key;
    bool operator==(const KeyStroke&) const = default;
};

// A compositor given a keysym uses the first key of its current layout that carries it (keys
// in code order, levels in order), and holds Shift for level 2 and AltGr for level 3 by
// itself; any other level it strikes bare, which types another character. So a keysym is sent
// only where that lookup gives the right character, checked on the map. Higher levels are
// struck by key code with their modifiers, and only when the current layout is known: a map
// with several layouts does not tell a program without a window which one is active.
class XkbKeyPlan {
public:
    // Takes its own references; compose may be null, and then no dead-key sequence is used.
    XkbKeyPlan(xkb_keymap* keymap, xkb_compose_table* compose);
    ~XkbKeyPlan();
    XkbKeyPlan(const XkbKeyPlan&) = delete;
    XkbKeyPlan& operator=(const XkbKeyPlan&) = delete;

    // The strokes that type c: one, or a dead key and a base when the map has no key for c and
    // the compose table turns that pair into c. Empty when the map cannot type c.
    std::vector<KeyStroke> text(char32_t c) const;
    // The stroke of one key of a hotkey; nullopt when the map lacks the keysym.
    std::optional<KeyStroke> key(std::uint32_t keysym) const;

private:
    struct Place {
        xkb_keycode_t code = 0;
        xkb_level_index_t level = 0;
    };
    std::optional<Place> first_place(std::uint32_t keysym, xkb_layout_index_t layout) const;
    std::uint32_t struck(xkb_layout_index_t layout, const std::vector<xkb_keycode_t>& held,
                         xkb_keycode_t code) const;
    bool keysym_lands(std::uint32_t keysym, xkb_layout_index_t layout) const;
    std::optional<KeyStroke> by_code(std::uint32_t keysym, xkb_layout_index_t layout) const;
    std::optional<char32_t> composed(std::uint32_t dead, std::uint32_t base) const;

    xkb_keymap* m_keymap;
    xkb_compose_table* m_compose;
    std::vector<std::uint32_t> m_dead_keys;  // the dead keysyms anywhere on the map
};

}  // namespace fw
