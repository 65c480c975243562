#include "platform/linux/xkb_key_plan.h"

#include <glib.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <array>

#include "core/unicode.h"

namespace fw {

namespace {

// xkb numbers keys as evdev does, plus 8.
constexpr xkb_keycode_t evdev_offset = 8;

constexpr std::uint32_t first_dead_keysym = XKB_KEY_dead_grave;
constexpr std::uint32_t last_dead_keysym = XKB_KEY_dead_longsolidusoverlay;

// The keys that select the higher levels, held by key code.
constexpr std::array<std::uint32_t, 3> level_keys = {XKB_KEY_Shift_L, XKB_KEY_ISO_Level3_Shift,
                                                     XKB_KEY_ISO_Level5_Shift};

PlannedKey keysym_key(std::uint32_t keysym) { return {PlannedKey::Kind::Keysym, keysym}; }
PlannedKey code_key(xkb_keycode_t code) { return {PlannedKey::Kind::Keycode, code - evdev_offset}; }

// The base letter of a precomposed character (a for ã); c itself when it has none.
char32_t base_letter(char32_t c) {
    gunichar parts[G_UNICHAR_MAX_DECOMPOSITION_LENGTH];
    const gsize n = g_unichar_fully_decompose(c, FALSE, parts, G_UNICHAR_MAX_DECOMPOSITION_LENGTH);
    return n > 1 ? parts[0] : c;
}

}  // namespace

XkbKeyPlan::XkbKeyPlan(xkb_keymap* keymap, xkb_compose_table* compose)
    : m_keymap(xkb_keymap_ref(keymap)),
      m_compose(compose ? xkb_compose_table_ref(compose) : nullptr) {
    const xkb_keycode_t max = xkb_keymap_max_keycode(m_keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code <= max; ++code) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(m_keymap, code);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, code, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, level, &syms);
                for (int i = 0; i < n; ++i) {
                    if (syms[i] < first_dead_keysym || syms[i] > last_dead_keysym) continue;
                    if (std::find(m_dead_keys.begin(), m_dead_keys.end(), syms[i]) ==
                        m_dead_keys.end()) {
                        m_dead_keys.push_back(syms[i]);
                    }
                }
            }
        }
    }
}

XkbKeyPlan::~XkbKeyPlan() {
    if (m_compose) xkb_compose_table_unref(m_compose);
    xkb_keymap_unref(m_keymap);
}

std::vector<KeyStroke> XkbKeyPlan::text(char32_t c) const {
    const std::uint32_t keysym = xkb_utf32_to_keysym(c);
    if (keysym != XKB_KEY_NoSymbol) {
        if (auto stroke = key(keysym)) return {*stroke};
    }
    if (!m_compose) return {};
    const std::array<char32_t, 2> bases = {base_letter(c), U' '};
    for (std::uint32_t dead : m_dead_keys) {
        for (char32_t base : bases) {
            if (base == c) continue;
            const std::uint32_t base_keysym = xkb_utf32_to_keysym(base);
            if (composed(dead, base_keysym) != c) continue;
            auto dead_stroke = key(dead);
            auto base_stroke = key(base_keysym);
            if (dead_stroke && base_stroke) return {*dead_stroke, *base_stroke};
        }
    }
    return {};
}

std::optional<KeyStroke> XkbKeyPlan::key(std::uint32_t keysym) const {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts(m_keymap);
    if (keysym == XKB_KEY_NoSymbol || layouts == 0) return std::nullopt;
    if (layouts == 1) {
        if (keysym_lands(keysym, 0)) return KeyStroke{{}, keysym_key(keysym)};
        return by_code(keysym, 0);
    }
    // The active layout is unknown: a keysym goes only where every layout types it right.
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        if (!keysym_lands(keysym, layout)) return std::nullopt;
    }
    return KeyStroke{{}, keysym_key(keysym)};
}

std::optional<XkbKeyPlan::Place> XkbKeyPlan::first_place(std::uint32_t keysym,
                                                         xkb_layout_index_t layout) const {
    // The compositor's own search: codes upwards short of the last, levels upwards.
    const xkb_keycode_t max = xkb_keymap_max_keycode(m_keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code < max; ++code) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, code, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, level, &syms);
            for (int i = 0; i < n; ++i) {
                if (syms[i] == keysym) return Place{code, level};
            }
        }
    }
    return std::nullopt;
}

std::uint32_t XkbKeyPlan::struck(xkb_layout_index_t layout, const std::vector<xkb_keycode_t>& held,
                                 xkb_keycode_t code) const {
    xkb_state* state = xkb_state_new(m_keymap);
    if (!state) return XKB_KEY_NoSymbol;
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, layout);
    for (xkb_keycode_t h : held) xkb_state_update_key(state, h, XKB_KEY_DOWN);
    const std::uint32_t keysym = xkb_state_key_get_one_sym(state, code);
    xkb_state_unref(state);
    return keysym;
}

bool XkbKeyPlan::keysym_lands(std::uint32_t keysym, xkb_layout_index_t layout) const {
    auto place = first_place(keysym, layout);
    if (!place || place->level > 2) return false;
    std::vector<xkb_keycode_t> held;
    if (place->level > 0) {
        const std::uint32_t modifier =
            place->level == 1 ? XKB_KEY_Shift_L : XKB_KEY_ISO_Level3_Shift;
        // Without that modifier on the map the compositor strikes the key bare.
        if (auto m = first_place(modifier, layout)) held.push_back(m->code);
    }
    return struck(layout, held, place->code) == keysym;
}

std::optional<KeyStroke> XkbKeyPlan::by_code(std::uint32_t keysym,
                                             xkb_layout_index_t layout) const {
    std::vector<Place> places;
    const xkb_keycode_t max = xkb_keymap_max_keycode(m_keymap);
    for (xkb_keycode_t code = xkb_keymap_min_keycode(m_keymap); code <= max; ++code) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, code, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, level, &syms);
            if (n == 1 && syms[0] == keysym) places.push_back({code, level});
        }
    }
    std::stable_sort(places.begin(), places.end(),
                     [](const Place& a, const Place& b) { return a.level < b.level; });

    // The modifier keys the map has on a level of their own, held in every combination.
    std::vector<xkb_keycode_t> modifiers;
    for (std::uint32_t m : level_keys) {
        auto place = first_place(m, layout);
        if (place && place->level == 0) modifiers.push_back(place->code);
    }
    for (const Place& place : places) {
        for (unsigned combo = 0; combo < (1u << modifiers.size()); ++combo) {
            std::vector<xkb_keycode_t> held;
            for (std::size_t i = 0; i < modifiers.size(); ++i) {
                if (combo & (1u << i)) held.push_back(modifiers[i]);
            }
            if (struck(layout, held, place.code) != keysym) continue;
            KeyStroke stroke{{}, code_key(place.code)};
            for (xkb_keycode_t h : held) stroke.held.push_back(code_key(h));
            return stroke;
        }
    }
    return std::nullopt;
}

std::optional<char32_t> XkbKeyPlan::composed(std::uint32_t dead, std::uint32_t base) const {
    xkb_compose_state* state = xkb_compose_state_new(m_compose, XKB_COMPOSE_STATE_NO_FLAGS);
    if (!state) return std::nullopt;
    xkb_compose_state_feed(state, dead);
    xkb_compose_state_feed(state, base);
    std::optional<char32_t> out;
    if (xkb_compose_state_get_status(state) == XKB_COMPOSE_COMPOSED) {
        char utf8[16] = {};
        const int n = xkb_compose_state_get_utf8(state, utf8, sizeof utf8);
        const std::string_view text(utf8, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::size_t pos = 0;
        if (!text.empty()) {
            const char32_t c = decode_utf8(text, pos);
            if (pos == text.size()) out = c;
        }
    }
    xkb_compose_state_unref(state);
    return out;
}

}  // namespace fw
