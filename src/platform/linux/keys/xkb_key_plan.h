// Which key codes, with which modifier keys held, type a character or strike a key on a
// keyboard map, checked on the map itself. Used by the RemoteDesktop portal and by XTest.
#pragma once

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace fw {

// xkb numbers keys as evdev does, plus 8.
inline constexpr xkb_keycode_t evdev_offset = 8;

// One key struck with modifier keys held around it: held go down in order, then key goes down
// and up, then held go up in reverse. Key codes in xkb's numbering (evdev + 8, as X11).
struct KeyStroke {
    std::vector<xkb_keycode_t> held;
    xkb_keycode_t key = 0;
    bool operator==(const KeyStroke&) const = default;
};

// The state the strokes are planned for: the active layout and whether Caps Lock is on.
struct KeyboardState {
    xkb_layout_index_t layout = 0;
    bool caps_lock = false;
};

// The dead-key compositions that come out alike in every composer a program may use: GTK's
// built-in table with its algorithmic fallback, IBus's simple engine, and libxkbcommon's table
// for the locale. dead_acute + c, for one, is ç in some locales' tables and ć in GTK's.
class DeadKeyComposers {
public:
    // The tables of the locale named by LC_ALL, LC_CTYPE or LANG, and of en_US (GTK's and
    // IBus's built-in tables come from it).
    DeadKeyComposers();
    explicit DeadKeyComposers(const char* locale);
    ~DeadKeyComposers();
    DeadKeyComposers(const DeadKeyComposers&) = delete;
    DeadKeyComposers& operator=(const DeadKeyComposers&) = delete;

    // The one character dead then base gives in all of them; nullopt where any differs.
    std::optional<char32_t> agreed(xkb_keysym_t dead, xkb_keysym_t base) const;

private:
    xkb_compose_table* m_locale = nullptr;
    xkb_compose_table* m_builtin = nullptr;
};

// Whether strokes use a key code above 255, which X11 programs (Xwayland's too) never receive.
bool beyond_x11(const std::vector<KeyStroke>& strokes);

class XkbKeyPlan {
public:
    // Takes its own reference to keymap; composers may be null (no dead-key sequences then)
    // and must outlive the plan.
    XkbKeyPlan(xkb_keymap* keymap, KeyboardState state, const DeadKeyComposers* composers);
    ~XkbKeyPlan();
    XkbKeyPlan(const XkbKeyPlan&) = delete;
    XkbKeyPlan& operator=(const XkbKeyPlan&) = delete;

    // The strokes that type c in the planned state: one key of the active layout at its level,
    // else a dead key and a base that every composer turns into c, by key codes X11 programs
    // receive too (Xwayland carries none above 255); else one key beyond them, which only
    // Wayland programs get (see beyond_x11). Empty when there is none.
    const std::vector<KeyStroke>& text(char32_t c);
    // The stroke of a hotkey's key: the key that gives keysym on the active layout, Caps Lock
    // aside (a hotkey means its letter in either case), by a code up to 255 where the map has
    // one. nullopt when the map lacks it.
    std::optional<KeyStroke> key(xkb_keysym_t keysym) const;
    // A key that holds Caps Lock on while it is down and leaves it as it found it after being
    // struck twice (the map's Caps Lock key); nullopt when the map has none.
    std::optional<xkb_keycode_t> caps_lock_key() const;
    // The number of layouts and whether any key of the map switches between them.
    xkb_layout_index_t layouts() const;
    bool switches_layout() const;

private:
    struct Place {
        xkb_keycode_t code = 0;
        xkb_level_index_t level = 0;
    };
    // The key codes a stroke may use: those up to 255, or any.
    enum class Codes { X11, Any };
    std::optional<KeyStroke> place(xkb_keysym_t keysym, bool caps_lock, Codes codes) const;
    xkb_keysym_t struck(const std::vector<xkb_keycode_t>& held, xkb_keycode_t code,
                        bool caps_lock) const;
    std::vector<KeyStroke> plan_text(char32_t c) const;

    xkb_keymap* m_keymap;
    KeyboardState m_state;
    const DeadKeyComposers* m_composers;
    std::vector<xkb_keycode_t> m_level_keys;  // Shift, AltGr, Level5 keys the map has
    std::vector<xkb_keysym_t> m_dead_keys;    // the dead keysyms of the active layout
    std::map<char32_t, std::vector<KeyStroke>> m_cache;
};

}  // namespace fw
