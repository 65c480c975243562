// The key plan on real keyboard maps (xkeyboard-config), checked against a compositor model
// that presses the planned key codes and composes dead keys with the locale's table and with
// the en_US table GTK and IBus build in.
#include "platform/linux/keys/xkb_key_plan.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>
#include <string>
#include <vector>

#include "core/unicode.h"

namespace fw {
namespace {

struct Xkb {
    explicit Xkb(const char* layout, const char* options = "") {
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{"evdev", "pc105", layout, "", options};
        keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    ~Xkb() {
        if (keymap) xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }
    xkb_context* context;
    xkb_keymap* keymap;
};

// "AC01", "LFSH+RALT+AB03 AC01": held keys before each key, by their names on the map.
std::string describe(xkb_keymap* keymap, const std::vector<KeyStroke>& strokes) {
    std::string out;
    for (const KeyStroke& stroke : strokes) {
        if (!out.empty()) out += " ";
        for (xkb_keycode_t held : stroke.held) {
            out += std::string(xkb_keymap_key_get_name(keymap, held)) + "+";
        }
        out += xkb_keymap_key_get_name(keymap, stroke.key);
    }
    return out;
}

// A compositor with one state for the seat and a window behind it that composes dead keys
// with one table.
class ComposingWindow {
public:
    ComposingWindow(xkb_keymap* keymap, KeyboardState state, const char* compose_locale)
        : m_state(xkb_state_new(keymap)) {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        m_table =
            xkb_compose_table_new_from_locale(context, compose_locale, XKB_COMPOSE_COMPILE_NO_FLAGS);
        xkb_context_unref(context);
        m_compose = xkb_compose_state_new(m_table, XKB_COMPOSE_STATE_NO_FLAGS);
        const xkb_mod_index_t caps = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
        xkb_state_update_mask(m_state, 0, 0, state.caps_lock ? 1u << caps : 0, 0, 0,
                              state.layout);
    }
    ~ComposingWindow() {
        xkb_compose_state_unref(m_compose);
        xkb_compose_table_unref(m_table);
        xkb_state_unref(m_state);
    }

    void code(xkb_keycode_t code, bool down) {
        if (down) {
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(m_state, code);
            if (xkb_compose_state_feed(m_compose, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
                char utf8[16] = {};
                switch (xkb_compose_state_get_status(m_compose)) {
                    case XKB_COMPOSE_COMPOSED:
                        xkb_compose_state_get_utf8(m_compose, utf8, sizeof utf8);
                        m_typed += utf8;
                        xkb_compose_state_reset(m_compose);
                        break;
                    case XKB_COMPOSE_NOTHING:
                        xkb_state_key_get_utf8(m_state, code, utf8, sizeof utf8);
                        m_typed += utf8;
                        break;
                    case XKB_COMPOSE_COMPOSING: break;
                    case XKB_COMPOSE_CANCELLED: xkb_compose_state_reset(m_compose); break;
                }
            }
        }
        xkb_state_update_key(m_state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    }

    void strike(const KeyStroke& stroke) {
        for (xkb_keycode_t held : stroke.held) code(held, true);
        code(stroke.key, true);
        code(stroke.key, false);
        for (auto it = stroke.held.rbegin(); it != stroke.held.rend(); ++it) code(*it, false);
    }

    const std::string& typed() const { return m_typed; }

private:
    xkb_state* m_state;
    xkb_compose_table* m_table;
    xkb_compose_state* m_compose;
    std::string m_typed;
};

std::u32string utf32(const std::string& text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
    return out;
}

// What each composer's window shows for text, and the characters the plan left out.
struct Typed {
    std::string locale_window;
    std::string builtin_window;
    std::string left_out;
};

Typed type(xkb_keymap* keymap, KeyboardState state, const char* locale, const std::string& text) {
    DeadKeyComposers composers(locale);
    XkbKeyPlan plan(keymap, state, &composers);
    ComposingWindow in_locale(keymap, state, locale);
    ComposingWindow builtin(keymap, state, "en_US.UTF-8");
    Typed out;
    for (char32_t c : utf32(text)) {
        const auto& strokes = plan.text(c);
        if (strokes.empty()) append_utf8(out.left_out, c);
        for (const KeyStroke& stroke : strokes) {
            in_locale.strike(stroke);
            builtin.strike(stroke);
        }
    }
    out.locale_window = in_locale.typed();
    out.builtin_window = builtin.typed();
    return out;
}

TEST(XkbKeyPlan, TextArrivesExactOrLeftOutOnEveryLayoutStateAndComposer) {
    struct Case {
        const char* label;
        const char* layout;
        KeyboardState state;
        const char* locale;
        const char* text;
        const char* typed;
        const char* left_out;
    };
    const Case cases[] = {
        {"de in pt_BR", "de", {0, false}, "pt_BR.UTF-8", "ação ÇÃO", "aço ÇO", "ãÃ"},
        {"fr in pt_BR", "fr", {0, false}, "pt_BR.UTF-8", "ação ÇÃO", "aço O", "ãÇÃ"},
        {"us in pt_BR", "us", {0, false}, "pt_BR.UTF-8", "ação ÇÃO", "ao O", "çãÇÃ"},
        {"br", "br", {0, false}, "pt_BR.UTF-8", "ação ÇÃO é ok", "ação ÇÃO é ok", ""},
        {"br,us with br active", "br,us", {0, false}, "C.UTF-8", "ação é ok", "ação é ok", ""},
        {"br,us with us active", "br,us", {1, false}, "C.UTF-8", "ação é ok", "ao  ok", "çãé"},
        {"br with Caps Lock", "br", {0, true}, "pt_BR.UTF-8", "Olá, Mundo!", "Olá, Mundo!", ""},
        {"us with Caps Lock", "us", {0, true}, "C.UTF-8", "Olá, Mundo!", "Ol, Mundo!", "á"},
        {"pt levels", "pt", {0, false}, "C.UTF-8", "@€Ω~^`", "@€Ω~^`", ""},
        // The map has € only on KEY_EURO (443), which only Wayland programs receive.
        {"us and €", "us", {0, false}, "C.UTF-8", "5€", "5€", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Xkb xkb(c.layout);
        ASSERT_NE(xkb.keymap, nullptr);
        const Typed typed = type(xkb.keymap, c.state, c.locale, c.text);
        EXPECT_EQ(typed.locale_window, c.typed);
        EXPECT_EQ(typed.builtin_window, c.typed);
        EXPECT_EQ(typed.left_out, c.left_out);
    }
}

// The locale's table makes dead_acute + c a ç, GTK's a ć: only dead_cedilla is used for ç.
TEST(XkbKeyPlan, CedillaComesFromDeadCedillaOnly) {
    DeadKeyComposers pt_br("pt_BR.UTF-8");
    EXPECT_EQ(pt_br.agreed(XKB_KEY_dead_acute, XKB_KEY_c), std::nullopt);
    EXPECT_EQ(pt_br.agreed(XKB_KEY_dead_cedilla, XKB_KEY_c), U'ç');
    EXPECT_EQ(pt_br.agreed(XKB_KEY_dead_tilde, XKB_KEY_a), U'ã');
    EXPECT_EQ(pt_br.agreed(XKB_KEY_dead_tilde, XKB_KEY_space), U'~');
}

// Whatever the plan sends types exactly its character in both windows; what it cannot place
// it leaves out.
TEST(XkbKeyPlan, NeverTypesAnotherCharacter) {
    std::string characters;
    for (char32_t c = 0x20; c < 0x7F; ++c) append_utf8(characters, c);
    for (char32_t c = 0xA0; c <= 0x17F; ++c) append_utf8(characters, c);
    characters += "€ΩΣλωжЖ–—‘’“”…ẞǅ";
    struct Layout {
        const char* name;
        std::size_t at_least;  // characters it types, so the check is not empty
    };
    for (const Layout& layout : {Layout{"pt", 150}, Layout{"us", 95}, Layout{"fr", 120},
                                 Layout{"de", 120}, Layout{"br", 150}, Layout{"gr", 60}}) {
        for (bool caps : {false, true}) {
            SCOPED_TRACE(std::string(layout.name) + (caps ? " with Caps Lock" : ""));
            Xkb xkb(layout.name);
            ASSERT_NE(xkb.keymap, nullptr);
            for (const char* locale : {"pt_BR.UTF-8", "de_DE.UTF-8"}) {
                const Typed typed = type(xkb.keymap, {0, caps}, locale, characters);
                std::string expected;
                std::size_t count = 0;
                for (char32_t c : utf32(characters)) {
                    if (utf32(typed.left_out).find(c) != std::u32string::npos) continue;
                    append_utf8(expected, c);
                    ++count;
                }
                EXPECT_EQ(typed.locale_window, expected) << locale;
                EXPECT_EQ(typed.builtin_window, expected) << locale;
                EXPECT_GE(count, layout.at_least);
            }
        }
    }
}

TEST(XkbKeyPlan, HotkeyKeysAndTheKeysTheInjectorNeeds) {
    Xkb fr("fr");
    XkbKeyPlan plan(fr.keymap, {0, true}, nullptr);
    // The A key of azerty, bare, whatever Caps Lock does to text.
    EXPECT_EQ(describe(fr.keymap, {*plan.key(XKB_KEY_a)}), "AD01");
    EXPECT_EQ(describe(fr.keymap, {*plan.key(XKB_KEY_Control_L)}), "LCTL");
    EXPECT_EQ(describe(fr.keymap, {*plan.key(XKB_KEY_F5)}), "FK05");
    // F13 has XF86Tools on the usual map: the injector goes by its key code instead.
    EXPECT_FALSE(plan.key(XKB_KEY_F13).has_value());
    EXPECT_FALSE(plan.key(XKB_KEY_Cyrillic_zhe).has_value());
    EXPECT_FALSE(plan.key(XKB_KEY_NoSymbol).has_value());
    EXPECT_EQ(describe(fr.keymap, {KeyStroke{{}, *plan.caps_lock_key()}}), "CAPS");

    Xkb de("de");
    XkbKeyPlan euro(de.keymap, {0, false}, nullptr);
    const auto& strokes = euro.text(U'€');
    ASSERT_EQ(strokes.size(), 1u);
    EXPECT_LE(strokes[0].key, 255u);  // X11 programs under Xwayland can receive it
    EXPECT_FALSE(beyond_x11(strokes));
    Xkb us("us");
    XkbKeyPlan far(us.keymap, {0, false}, nullptr);
    EXPECT_TRUE(beyond_x11(far.text(U'€')));  // KEY_EURO alone
    EXPECT_FALSE(beyond_x11(far.text(U'5')));

    Xkb two("br,us");
    Xkb switching("br,us", "grp:alt_shift_toggle");
    EXPECT_EQ(XkbKeyPlan(two.keymap, {}, nullptr).layouts(), 2u);
    EXPECT_FALSE(XkbKeyPlan(two.keymap, {}, nullptr).switches_layout());
    EXPECT_TRUE(XkbKeyPlan(switching.keymap, {}, nullptr).switches_layout());
}

}  // namespace
}  // namespace fw
