#include "platform/linux/keys/xkb_key_plan.h"

#include <glib.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/unicode.h"

namespace fw {

namespace {

constexpr xkb_keycode_t last_x11_keycode = 255;

constexpr xkb_keysym_t first_dead_keysym = XKB_KEY_dead_grave;
constexpr xkb_keysym_t last_dead_keysym = XKB_KEY_dead_longsolidusoverlay;

// The keys that select the higher levels, held by key code.
constexpr std::array<xkb_keysym_t, 3> level_keysyms = {XKB_KEY_Shift_L, XKB_KEY_ISO_Level3_Shift,
                                                       XKB_KEY_ISO_Level5_Shift};

bool is_dead(xkb_keysym_t keysym) {
    return keysym >= first_dead_keysym && keysym <= last_dead_keysym;
}

// The combining mark GTK puts in place of a dead key when its table has no sequence.
char32_t combining_mark(xkb_keysym_t dead) {
    switch (dead) {
        case XKB_KEY_dead_grave:
            return 0x300;
        case XKB_KEY_dead_acute:
            return 0x301;
        case XKB_KEY_dead_circumflex:
            return 0x302;
        case XKB_KEY_dead_tilde:
            return 0x303;
        case XKB_KEY_dead_macron:
            return 0x304;
        case XKB_KEY_dead_breve:
            return 0x306;
        case XKB_KEY_dead_abovedot:
            return 0x307;
        case XKB_KEY_dead_diaeresis:
            return 0x308;
        case XKB_KEY_dead_hook:
            return 0x309;
        case XKB_KEY_dead_abovering:
            return 0x30A;
        case XKB_KEY_dead_doubleacute:
            return 0x30B;
        case XKB_KEY_dead_caron:
            return 0x30C;
        case XKB_KEY_dead_horn:
            return 0x31B;
        case XKB_KEY_dead_belowdot:
            return 0x323;
        case XKB_KEY_dead_cedilla:
            return 0x327;
        case XKB_KEY_dead_ogonek:
            return 0x328;
        case XKB_KEY_dead_iota:
            return 0x345;
        default:
            return 0;
    }
}

// The base letter of a precomposed character (a for ã); c itself when it has none.
char32_t base_letter(char32_t c) {
    gunichar parts[G_UNICHAR_MAX_DECOMPOSITION_LENGTH];
    const gsize n = g_unichar_fully_decompose(c, FALSE, parts, G_UNICHAR_MAX_DECOMPOSITION_LENGTH);
    return n > 1 ? parts[0] : c;
}

// What a table composes of the two keysyms: a character, nothing (the table does not have
// the sequence), or cancelled when it has it with another result than one character.
enum class Composed { Character, Missing, Other };

std::pair<Composed, char32_t> compose(xkb_compose_table* table, xkb_keysym_t dead,
                                      xkb_keysym_t base) {
    if (!table) return {Composed::Missing, 0};
    xkb_compose_state* state = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
    if (!state) return {Composed::Missing, 0};
    xkb_compose_state_feed(state, dead);
    xkb_compose_state_feed(state, base);
    std::pair<Composed, char32_t> out{Composed::Missing, 0};
    if (xkb_compose_state_get_status(state) == XKB_COMPOSE_COMPOSED) {
        out.first = Composed::Other;
        char utf8[16] = {};
        const int n = xkb_compose_state_get_utf8(state, utf8, sizeof utf8);
        const std::string_view text(utf8, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::size_t pos = 0;
        if (!text.empty()) {
            const char32_t c = decode_utf8(text, pos);
            if (pos == text.size()) out = {Composed::Character, c};
        }
    }
    xkb_compose_state_unref(state);
    return out;
}

const char* environment_locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "C";
}

}  // namespace

DeadKeyComposers::DeadKeyComposers() : DeadKeyComposers(environment_locale()) {}

DeadKeyComposers::DeadKeyComposers(const char* locale) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return;
    m_locale = xkb_compose_table_new_from_locale(context, locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
    m_builtin =
        xkb_compose_table_new_from_locale(context, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
    xkb_context_unref(context);  // the tables keep their own reference
}

DeadKeyComposers::~DeadKeyComposers() {
    if (m_locale) xkb_compose_table_unref(m_locale);
    if (m_builtin) xkb_compose_table_unref(m_builtin);
}

std::optional<char32_t> DeadKeyComposers::agreed(xkb_keysym_t dead, xkb_keysym_t base) const {
    if (!m_locale || !m_builtin) return std::nullopt;
    const auto [in_locale, locale_char] = compose(m_locale, dead, base);
    if (in_locale != Composed::Character) return std::nullopt;
    // GTK and IBus: their table first, then the combining mark composed with the base.
    auto [builtin, builtin_char] = compose(m_builtin, dead, base);
    if (builtin == Composed::Missing) {
        const char32_t mark = combining_mark(dead);
        gunichar composed = 0;
        const char32_t base_char = xkb_keysym_to_utf32(base);
        if (mark && base_char && g_unichar_compose(base_char, mark, &composed)) {
            builtin = Composed::Character;
            builtin_char = composed;
        }
    }
    if (builtin != Composed::Character || builtin_char != locale_char) return std::nullopt;
    return locale_char;
}

XkbKeyPlan::XkbKeyPlan(xkb_keymap* keymap, KeyboardState state, const DeadKeyComposers* composers)
    : m_keymap(xkb_keymap_ref(keymap)), m_state(state), m_composers(composers) {
    if (m_state.layout >= xkb_keymap_num_layouts(m_keymap)) m_state.layout = 0;
    xkb_state* probe = xkb_state_new(m_keymap);
    if (!probe) return;
    xkb_state_update_mask(probe, 0, 0, 0, 0, 0, m_state.layout);
    const xkb_keycode_t max = xkb_keymap_max_keycode(m_keymap);
    for (xkb_keysym_t wanted : level_keysyms) {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code <= max; ++code) {
            const xkb_keysym_t* syms = nullptr;
            const xkb_layout_index_t layout = xkb_state_key_get_layout(probe, code);
            if (xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, 0, &syms) != 1 ||
                syms[0] != wanted) {
                continue;
            }
            m_level_keys.push_back(code);
            break;
        }
    }
    for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code <= max; ++code) {
        const xkb_layout_index_t layout = xkb_state_key_get_layout(probe, code);
        if (layout == XKB_LAYOUT_INVALID) continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, code, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, level, &syms);
            for (int i = 0; i < n; ++i) {
                if (is_dead(syms[i]) && std::find(m_dead_keys.begin(), m_dead_keys.end(),
                                                  syms[i]) == m_dead_keys.end()) {
                    m_dead_keys.push_back(syms[i]);
                }
            }
        }
    }
    xkb_state_unref(probe);
}

XkbKeyPlan::~XkbKeyPlan() { xkb_keymap_unref(m_keymap); }

const std::vector<KeyStroke>& XkbKeyPlan::text(char32_t c) {
    auto found = m_cache.find(c);
    if (found == m_cache.end()) found = m_cache.emplace(c, plan_text(c)).first;
    return found->second;
}

std::vector<KeyStroke> XkbKeyPlan::plan_text(char32_t c) const {
    const xkb_keysym_t keysym = xkb_utf32_to_keysym(c);
    if (keysym != XKB_KEY_NoSymbol) {
        if (auto stroke = place(keysym, m_state.caps_lock, Codes::X11)) return {*stroke};
    }
    const std::array<char32_t, 2> bases = {base_letter(c), U' '};
    if (m_composers) {
        for (xkb_keysym_t dead : m_dead_keys) {
            for (char32_t base : bases) {
                if (base == c) continue;
                const xkb_keysym_t base_keysym = xkb_utf32_to_keysym(base);
                if (m_composers->agreed(dead, base_keysym) != c) continue;
                auto dead_stroke = place(dead, m_state.caps_lock, Codes::X11);
                auto base_stroke = place(base_keysym, m_state.caps_lock, Codes::X11);
                if (dead_stroke && base_stroke) return {*dead_stroke, *base_stroke};
            }
        }
    }
    // Only a key X11 programs cannot receive: Wayland programs still get the character.
    if (keysym != XKB_KEY_NoSymbol) {
        if (auto stroke = place(keysym, m_state.caps_lock, Codes::Any)) return {*stroke};
    }
    return {};
}

bool beyond_x11(const std::vector<KeyStroke>& strokes) {
    for (const KeyStroke& stroke : strokes) {
        if (stroke.key > last_x11_keycode) return true;
        for (xkb_keycode_t held : stroke.held) {
            if (held > last_x11_keycode) return true;
        }
    }
    return false;
}

std::optional<KeyStroke> XkbKeyPlan::key(xkb_keysym_t keysym) const {
    return place(keysym, false, Codes::Any);
}

std::optional<KeyStroke> XkbKeyPlan::place(xkb_keysym_t keysym, bool caps_lock, Codes codes) const {
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    xkb_state* probe = xkb_state_new(m_keymap);
    if (!probe) return std::nullopt;
    xkb_state_update_mask(probe, 0, 0, 0, 0, 0, m_state.layout);
    std::vector<Place> places;
    const xkb_keycode_t max = xkb_keymap_max_keycode(m_keymap);
    const xkb_keycode_t last = codes == Codes::X11 ? std::min(max, last_x11_keycode) : max;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code <= last; ++code) {
        const xkb_layout_index_t layout = xkb_state_key_get_layout(probe, code);
        if (layout == XKB_LAYOUT_INVALID) continue;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, code, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, level, &syms);
            if (n == 1 && syms[0] == keysym) places.push_back({code, level});
        }
    }
    xkb_state_unref(probe);
    // Codes an X11 program can receive first (Xwayland carries no higher ones), then the
    // fewest modifiers.
    std::stable_sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        const bool a_far = a.code > last_x11_keycode;
        const bool b_far = b.code > last_x11_keycode;
        if (a_far != b_far) return b_far;
        return a.level < b.level;
    });
    for (const Place& place : places) {
        for (unsigned combo = 0; combo < (1u << m_level_keys.size()); ++combo) {
            std::vector<xkb_keycode_t> held;
            for (std::size_t i = 0; i < m_level_keys.size(); ++i) {
                if (combo & (1u << i)) held.push_back(m_level_keys[i]);
            }
            if (struck(held, place.code, caps_lock) == keysym) return KeyStroke{held, place.code};
        }
    }
    return std::nullopt;
}

xkb_keysym_t XkbKeyPlan::struck(const std::vector<xkb_keycode_t>& held, xkb_keycode_t code,
                                bool caps_lock) const {
    xkb_state* state = xkb_state_new(m_keymap);
    if (!state) return XKB_KEY_NoSymbol;
    xkb_mod_mask_t locked = 0;
    const xkb_mod_index_t caps = xkb_keymap_mod_get_index(m_keymap, XKB_MOD_NAME_CAPS);
    if (caps_lock && caps != XKB_MOD_INVALID) locked = 1u << caps;
    xkb_state_update_mask(state, 0, 0, locked, 0, 0, m_state.layout);
    for (xkb_keycode_t h : held) xkb_state_update_key(state, h, XKB_KEY_DOWN);
    // The one keysym a program sees, with Caps Lock's change of case applied.
    const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, code);
    xkb_state_unref(state);
    return keysym;
}

std::optional<xkb_keycode_t> XkbKeyPlan::caps_lock_key() const {
    auto stroke = place(XKB_KEY_Caps_Lock, false, Codes::X11);
    const xkb_mod_index_t caps = xkb_keymap_mod_get_index(m_keymap, XKB_MOD_NAME_CAPS);
    if (!stroke || !stroke->held.empty() || caps == XKB_MOD_INVALID) return std::nullopt;
    xkb_state* state = xkb_state_new(m_keymap);
    if (!state) return std::nullopt;
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, m_state.layout);
    auto on = [&] {
        return xkb_state_mod_index_is_active(state, caps, XKB_STATE_MODS_EFFECTIVE) > 0;
    };
    // Down: on whatever it was; struck once it flips, struck twice it is back.
    bool fits = true;
    for (int round = 0; round < 2; ++round) {
        const bool before = on();
        xkb_state_update_key(state, stroke->key, XKB_KEY_DOWN);
        fits = fits && on();
        xkb_state_update_key(state, stroke->key, XKB_KEY_UP);
        fits = fits && on() != before;
    }
    xkb_state_unref(state);
    if (!fits) return std::nullopt;
    return stroke->key;
}

xkb_layout_index_t XkbKeyPlan::layouts() const { return xkb_keymap_num_layouts(m_keymap); }

bool XkbKeyPlan::switches_layout() const {
    const xkb_keycode_t max = xkb_keymap_max_keycode(m_keymap);
    // A keysym that locks a layout on any level (some need a modifier, as Alt+Shift), or a key
    // whose stroke alone leaves another layout locked. Keys that switch only while held
    // (Mode_switch) leave the active layout as it was.
    // NOTE: the standard map puts a layout key on evdev's KEY_KBD_LAYOUT_NEXT, beyond the codes
    // keyboards commonly have; it is left aside, or no map with two layouts could be typed on.
    const xkb_keycode_t last = std::min(max, last_x11_keycode);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code <= last; ++code) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(m_keymap, code);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, code, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n =
                    xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, level, &syms);
                for (int i = 0; i < n; ++i) {
                    if (syms[i] >= XKB_KEY_ISO_Group_Lock &&
                        syms[i] <= XKB_KEY_ISO_Last_Group_Lock) {
                        return true;
                    }
                }
            }
        }
    }
    xkb_state* state = xkb_state_new(m_keymap);
    if (!state) return true;
    bool switches = false;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code <= last && !switches; ++code) {
        xkb_state_update_mask(state, 0, 0, 0, 0, 0, 0);
        xkb_state_update_key(state, code, XKB_KEY_DOWN);
        xkb_state_update_key(state, code, XKB_KEY_UP);
        switches = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_LOCKED) != 0;
    }
    xkb_state_unref(state);
    return switches;
}

}  // namespace fw
