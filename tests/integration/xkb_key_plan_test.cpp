// The key plan on real keyboard maps (xkeyboard-config), checked against a compositor model
// that places keysyms as mutter does and composes dead keys as a GTK window does.
#include "platform/linux/xkb_key_plan.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>
#include <string>
#include <vector>

#include "core/unicode.h"

namespace fw {
namespace {

struct Xkb {
    explicit Xkb(const char* layout) {
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{"evdev", "pc105", layout, "", ""};
        keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        compose = xkb_compose_table_new_from_locale(context, "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
    }
    ~Xkb() {
        if (compose) xkb_compose_table_unref(compose);
        if (keymap) xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }
    xkb_context* context;
    xkb_keymap* keymap;
    xkb_compose_table* compose;
};

std::string describe(const PlannedKey& key) {
    if (key.kind == PlannedKey::Kind::Keycode) return "#" + std::to_string(key.value);
    char name[64];
    xkb_keysym_get_name(key.value, name, sizeof name);
    return name;
}

// "a", "dead_tilde a", "#42+#84+#16" (held keys before the key), "" for nothing.
std::string describe(const std::vector<KeyStroke>& strokes) {
    std::string out;
    for (const KeyStroke& stroke : strokes) {
        if (!out.empty()) out += " ";
        for (const PlannedKey& held : stroke.held) out += describe(held) + "+";
        out += describe(stroke.key);
    }
    return out;
}

// A compositor on layout 0 of a map and a window behind it: a keysym goes to the first key
// that carries it, with Shift or AltGr held for levels 2 and 3 (any other level is struck
// bare), a key code is pressed as it stands, and the window composes dead keys.
class Compositor {
public:
    explicit Compositor(const Xkb& xkb)
        : m_keymap(xkb.keymap),
          m_state(xkb_state_new(xkb.keymap)),
          m_compose(xkb_compose_state_new(xkb.compose, XKB_COMPOSE_STATE_NO_FLAGS)) {}
    ~Compositor() {
        xkb_compose_state_unref(m_compose);
        xkb_state_unref(m_state);
    }

    void send(const PlannedKey& key, bool down) {
        if (key.kind == PlannedKey::Kind::Keycode) return code(key.value + 8, down);
        auto place = first_place(key.value);
        if (!place) return;  // dropped, as mutter does
        xkb_keycode_t modifier = 0;
        if (place->second == 1 || place->second == 2) {
            auto m = first_place(place->second == 1 ? XKB_KEY_Shift_L : XKB_KEY_ISO_Level3_Shift);
            if (m) modifier = m->first;
        }
        if (down && modifier) code(modifier, true);
        code(place->first, down);
        if (!down && modifier) code(modifier, false);
    }

    void strike(const KeyStroke& stroke) {
        for (const PlannedKey& held : stroke.held) send(held, true);
        send(stroke.key, true);
        send(stroke.key, false);
        for (auto it = stroke.held.rbegin(); it != stroke.held.rend(); ++it) send(*it, false);
    }

    const std::string& typed() const { return m_typed; }

private:
    std::optional<std::pair<xkb_keycode_t, xkb_level_index_t>> first_place(xkb_keysym_t sym) {
        for (xkb_keycode_t c = xkb_keymap_min_keycode(m_keymap); c < xkb_keymap_max_keycode(m_keymap);
             ++c) {
            for (xkb_level_index_t l = 0; l < xkb_keymap_num_levels_for_key(m_keymap, c, 0); ++l) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(m_keymap, c, 0, l, &syms);
                for (int i = 0; i < n; ++i) {
                    if (syms[i] == sym) return std::pair{c, l};
                }
            }
        }
        return std::nullopt;
    }

    void code(xkb_keycode_t code, bool down) {
        if (down) {
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(m_state, code);
            if (xkb_compose_state_feed(m_compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
                switch (xkb_compose_state_get_status(m_compose)) {
                    case XKB_COMPOSE_COMPOSED: {
                        char utf8[16];
                        xkb_compose_state_get_utf8(m_compose, utf8, sizeof utf8);
                        m_typed += utf8;
                        xkb_compose_state_reset(m_compose);
                        break;
                    }
                    case XKB_COMPOSE_NOTHING: {
                        char utf8[16];
                        xkb_state_key_get_utf8(m_state, code, utf8, sizeof utf8);
                        m_typed += utf8;
                        break;
                    }
                    case XKB_COMPOSE_COMPOSING: break;
                    case XKB_COMPOSE_CANCELLED: xkb_compose_state_reset(m_compose); break;
                }
            }
        }
        xkb_state_update_key(m_state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    }

    xkb_keymap* m_keymap;
    xkb_state* m_state;
    xkb_compose_state* m_compose;
    std::string m_typed;
};

TEST(XkbKeyPlan, PlacesEachCharacterOnTheLevelOrDeadKeyItsLayoutHas) {
    struct Case {
        const char* layout;
        char32_t c;
        const char* strokes;
    };
    const Case cases[] = {
        {"pt", U'a', "a"},
        {"pt", U'A', "A"},
        {"pt", U'ç', "ccedilla"},
        {"pt", U'@', "at"},                         // AltGr level, held by the compositor
        {"pt", U'€', "EuroSign"},                   // the legacy keysym, not U+20AC's
        {"pt", U'Ω', "#42+#84+#16"},                // Shift+AltGr: by key code
        {"pt", U'ã', "dead_tilde a"},
        {"pt", U'é', "dead_acute e"},
        {"pt", U'ж', ""},
        {"us", U'!', "exclam"},
        {"us", U'ã', ""},                           // no dead keys
        {"us", U'€', "EuroSign"},                   // the evdev map's own euro key
        {"fr", U'ç', "ccedilla"},
        {"fr", U'ê', "dead_circumflex e"},
        {"fr", U'a', "a"},
        {"fr", U'ã', ""},                           // its tilde is not a dead key
        {"us,ru", U'1', "1"},                       // the same in every layout
        {"us,ru", U'a', ""},                        // the active layout is not known
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.layout) + " ";
        append_utf8(label, c.c);
        SCOPED_TRACE(label);
        Xkb xkb(c.layout);
        ASSERT_NE(xkb.keymap, nullptr);
        XkbKeyPlan plan(xkb.keymap, xkb.compose);
        EXPECT_EQ(describe(plan.text(c.c)), c.strokes);
    }
}

// Whatever the plan sends types exactly its character; what it cannot place it leaves out.
TEST(XkbKeyPlan, NeverTypesAnotherCharacter) {
    std::u32string characters;
    for (char32_t c = 0x20; c < 0x7F; ++c) characters += c;
    for (char32_t c = 0xA0; c <= 0x17F; ++c) characters += c;
    characters += U"€ΩΣλωжЖ–—‘’“”…ẞǅ";
    struct Layout {
        const char* name;
        std::size_t at_least;  // characters it types, so the check is not empty
    };
    for (const Layout& layout : {Layout{"pt", 150}, Layout{"us", 95}, Layout{"fr", 120},
                                 Layout{"de", 120}, Layout{"br", 150}, Layout{"gr", 60}}) {
        SCOPED_TRACE(layout.name);
        Xkb xkb(layout.name);
        ASSERT_NE(xkb.keymap, nullptr);
        XkbKeyPlan plan(xkb.keymap, xkb.compose);
        std::size_t typed = 0;
        for (char32_t c : characters) {
            const auto strokes = plan.text(c);
            if (strokes.empty()) continue;
            Compositor compositor(xkb);
            for (const KeyStroke& stroke : strokes) compositor.strike(stroke);
            std::string expected;
            append_utf8(expected, c);
            EXPECT_EQ(compositor.typed(), expected) << describe(strokes);
            ++typed;
        }
        EXPECT_GE(typed, layout.at_least);
    }
}

TEST(XkbKeyPlan, HotkeyKeysNeedTheirKeysymOnTheMap) {
    Xkb xkb("fr");
    XkbKeyPlan plan(xkb.keymap, xkb.compose);
    EXPECT_EQ(describe({*plan.key(XKB_KEY_a)}), "a");
    EXPECT_EQ(describe({*plan.key(XKB_KEY_Control_L)}), "Control_L");
    EXPECT_EQ(describe({*plan.key(XKB_KEY_F5)}), "F5");
    EXPECT_FALSE(plan.key(XKB_KEY_Cyrillic_zhe).has_value());
    EXPECT_FALSE(plan.key(XKB_KEY_NoSymbol).has_value());
}

}  // namespace
}  // namespace fw
