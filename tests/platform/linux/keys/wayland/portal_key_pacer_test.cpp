// The batches key strokes go to the portal in, with a portal that passes them on in the order
// the test tells and may fail.
#include "platform/linux/keys/wayland/portal_key_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fw {
namespace {

// Keys by xkb code: Shift, AltGr (ISO_Level3_Shift), Caps Lock, and the letters a, c, e.
constexpr xkb_keycode_t shift = 50, altgr = 108, caps = 66, a = 38, c = 54, e = 26;

std::string name(std::uint32_t evdev_code) {
    switch (evdev_code + 8) {
        case shift:
            return "Shift";
        case altgr:
            return "AltGr";
        case caps:
            return "Caps";
        case a:
            return "a";
        case c:
            return "c";
        case e:
            return "e";
        default:
            return std::to_string(evdev_code);
    }
}

// A portal that records each batch as "a+ a-" (+ down, - up), answers in the order sent
// unless told to reverse one batch, and fails from one batch on.
struct Portal {
    std::vector<std::string> batches;
    std::optional<std::size_t> reversed;
    std::optional<std::size_t> failing;

    PortalKeyPacer pacer() {
        return PortalKeyPacer(
            [this](std::span<const PortalKeyEvent> events) -> Result<std::vector<std::size_t>> {
                std::string batch;
                for (const PortalKeyEvent& event : events) {
                    if (!batch.empty()) batch += " ";
                    batch += name(event.evdev_code) + (event.down ? "+" : "-");
                }
                batches.push_back(batch);
                if (failing && batches.size() > *failing) return Error{"falhou"};
                std::vector<std::size_t> order;
                for (std::size_t i = 0; i < events.size(); ++i) order.push_back(i);
                if (reversed == batches.size() - 1) std::reverse(order.begin(), order.end());
                return order;
            });
    }
};

TEST(PortalKeyPacer, EachKeyGoesWithItsReleaseAndModifiersChangeOnlyBetweenKeys) {
    struct Case {
        const char* label;
        std::vector<KeyStroke> strokes;
        std::vector<std::string> batches;
    };
    const Case cases[] = {
        {"plain letters", {{{}, a}, {{}, c}, {{}, a}}, {"a+ a-", "c+ c-", "a+ a-"}},
        {"a capital, then a plain letter",
         {{{shift}, a}, {{}, c}},
         {"Shift+", "a+ a-", "Shift-", "c+ c-"}},
        {"Shift stays down for the next capital",
         {{{shift}, c}, {{shift}, a}},
         {"Shift+", "c+ c-", "a+ a-", "Shift-"}},
        {"AltGr added to Shift",
         {{{shift}, a}, {{shift, altgr}, e}},
         {"Shift+", "a+ a-", "AltGr+", "e+ e-", "AltGr- Shift-"}},
        // The plan presses Shift before AltGr; AltGr goes up first so they go down so again.
        {"Shift added to AltGr",
         {{{altgr}, e}, {{shift, altgr}, e}},
         {"AltGr+", "e+ e-", "AltGr-", "Shift+", "AltGr+", "e+ e-", "AltGr- Shift-"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        Portal portal;
        PortalKeyPacer keys = portal.pacer();
        for (const KeyStroke& stroke : test.strokes) ASSERT_TRUE(keys.strike(stroke).ok());
        ASSERT_TRUE(keys.let_go().ok());
        EXPECT_EQ(portal.batches, test.batches);
    }
}

// The compositor ignores a release that overtook its press and keeps the key down: another
// release lets go of it before anything else goes.
TEST(PortalKeyPacer, AReleaseThatOvertookItsPressIsSentAgain) {
    Portal portal;
    portal.reversed = 1;
    PortalKeyPacer keys = portal.pacer();
    ASSERT_TRUE(keys.strike({{shift}, a}).ok());
    ASSERT_TRUE(keys.strike({{shift}, c}).ok());
    ASSERT_TRUE(keys.let_go().ok());
    EXPECT_EQ(portal.batches,
              (std::vector<std::string>{"Shift+", "a+ a-", "a-", "c+ c-", "Shift-"}));

    const PortalKeyEvent released[] = {{shift - 8, false}, {altgr - 8, false}};
    EXPECT_TRUE(overtaken_releases(released, std::vector<std::size_t>{1, 0}).empty());
}

// Held keys stay down through the strokes; whatever fails, every key pressed goes up.
TEST(PortalKeyPacer, HeldKeysAndFailures) {
    {
        Portal portal;
        PortalKeyPacer keys = portal.pacer();
        ASSERT_TRUE(keys.hold(caps).ok());
        ASSERT_TRUE(keys.strike({{shift}, a}).ok());
        ASSERT_TRUE(keys.let_go().ok());
        EXPECT_EQ(portal.batches,
                  (std::vector<std::string>{"Caps+", "Shift+", "a+ a-", "Shift- Caps-"}));
    }
    {
        Portal portal;
        portal.failing = 2;
        PortalKeyPacer keys = portal.pacer();
        ASSERT_TRUE(keys.hold(caps).ok());
        ASSERT_TRUE(keys.strike({{}, c}).ok());
        EXPECT_FALSE(keys.strike({{shift}, a}).ok());
        EXPECT_EQ(portal.batches,
                  (std::vector<std::string>{"Caps+", "c+ c-", "Shift+", "a-", "Shift- Caps-"}));
    }
    {
        Portal portal;
        PortalKeyPacer keys = portal.pacer();
        ASSERT_TRUE(keys.press({{shift}, a}).ok());
        ASSERT_TRUE(keys.release({{shift}, a}).ok());
        EXPECT_EQ(portal.batches, (std::vector<std::string>{"Shift+", "a+", "a-", "Shift-"}));
    }
}

}  // namespace
}  // namespace fw
