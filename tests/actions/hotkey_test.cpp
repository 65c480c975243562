/*
 * Tests parse_hotkey by turning each result into a short text, modifiers then key or else the
 * error text, and comparing it with the expected text. The cases cover modifier aliases, order and
 * duplicates, key names and function-key numbers, unknown keys and modifiers, and a missing final
 * key.
 */
#include "actions/hotkey.h"

#include <gtest/gtest.h>

#include "core/concat.h"

namespace fw {
namespace {

using M = Modifier;
namespace k = hotkey_key;

std::string describe(const HotkeyKey& key) {
    struct Describe {
        std::string operator()(const k::Char& c) const { return concat("Char ", c.ch); }
        std::string operator()(const k::F& f) const { return concat("F ", f.number); }
        std::string operator()(const k::Enter&) const { return "Enter"; }
        std::string operator()(const k::Escape&) const { return "Escape"; }
        std::string operator()(const k::Tab&) const { return "Tab"; }
        std::string operator()(const k::Space&) const { return "Space"; }
        std::string operator()(const k::Backspace&) const { return "Backspace"; }
        std::string operator()(const k::Delete&) const { return "Delete"; }
        std::string operator()(const k::Up&) const { return "Up"; }
        std::string operator()(const k::Down&) const { return "Down"; }
        std::string operator()(const k::Left&) const { return "Left"; }
        std::string operator()(const k::Right&) const { return "Right"; }
        std::string operator()(const k::Home&) const { return "Home"; }
        std::string operator()(const k::End&) const { return "End"; }
        std::string operator()(const k::PageUp&) const { return "PageUp"; }
        std::string operator()(const k::PageDown&) const { return "PageDown"; }
    };
    // Each alternative of the key variant has its own overload and there is no catch-all, so a new
    // key kind does not compile here until it is described.
    return std::visit(Describe{}, key);
}

// "Cmd Shift + Char k", or the error text itself.
std::string describe(const Result<HotkeySpec>& parsed) {
    if (!parsed) return parsed.error().text;
    // The names are indexed by the Modifier value, which ties this array's order to the enum's
    // order.
    constexpr const char* names[] = {"Cmd", "Ctrl", "Alt", "Shift", "Win"};
    std::string out;
    // Each modifier is followed by a space, so a hotkey without modifiers describes as just "+
    // Char k".
    for (const Modifier m : parsed->modifiers) out += concat(names[static_cast<int>(m)], ' ');
    return out + "+ " + describe(parsed->key);
}

struct Case {
    std::string text;
    std::string expected;
};

void expect_cases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        // The input is named in any failure message, so one failing case among many can be found.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(describe(parse_hotkey(c.text)), c.expected);
    }
}

// Modifiers keep the order in which they are written, and repeats or aliases of one modifier
// appear once.
TEST(Hotkey, ReadsModifiersInOrderWithoutDuplicates) {
    expect_cases({
        {"cmd+shift+k", "Cmd Shift + Char k"},
        {"Ctrl + Alt + Delete", "Ctrl Alt + Delete"},
        {"K", "+ Char k"},
        {"cmd+command+k", "Cmd + Char k"},
        {"cmd+cmd+x", "Cmd + Char x"},
        {"win+cmd+k", "Win Cmd + Char k"},
        {"CMD+ Shift +x", "Cmd Shift + Char x"},
        {"control+opt+option+meta+super+shift+1", "Ctrl Alt Win Shift + Char 1"},
        {"\tctrl\xC2\xA0+\xE3\x80\x80/", "Ctrl + Char /"},  // Unicode blanks are trimmed
        {"alt+]", "Alt + Char ]"},
        {"shift+~", "Shift + Char ~"},
        {"\xE2\x84\xAA", "+ Char k"},  // the Kelvin sign lowers to an ASCII k
    });
}

// Function keys run from F1 to F20 with leading zeros ignored, and a lone f is a plain character.
TEST(Hotkey, ReadsKeyNamesAndFunctionKeys) {
    expect_cases({
        {"f5", "+ F 5"},
        {"F05", "+ F 5"},
        {"f1", "+ F 1"},
        {"f20", "+ F 20"},
        {"f000000020", "+ F 20"},
        {"f", "+ Char f"},
        {"pageup", "+ PageUp"},
        {"pgup", "+ PageUp"},
        {"PAGEUP", "+ PageUp"},
        {"pgdn", "+ PageDown"},
        {"PageDown", "+ PageDown"},
        {"return", "+ Enter"},
        {"enter", "+ Enter"},
        {"esc", "+ Escape"},
        {"Escape", "+ Escape"},
        {"tab", "+ Tab"},
        {"space", "+ Space"},
        {"backspace", "+ Backspace"},
        {"del", "+ Delete"},
        {"up", "+ Up"},
        {"down", "+ Down"},
        {"left", "+ Left"},
        {"right", "+ Right"},
        {"home", "+ Home"},
        {"END", "+ End"},
    });
}

// The rejected key is quoted lower-cased, as F255 shows, and non-ASCII letters are refused.
TEST(Hotkey, RejectsUnknownKeys) {
    expect_cases({
        {"f21", "tecla \"f21\" desconhecida"},
        {"f0", "tecla \"f0\" desconhecida"},
        {"F255", "tecla \"f255\" desconhecida"},
        {"f256", "tecla \"f256\" desconhecida"},
        {"f-1", "tecla \"f-1\" desconhecida"},
        {"fn", "tecla \"fn\" desconhecida"},
        {"cmd+ç", "tecla \"ç\" desconhecida"},
        {"Ç", "tecla \"ç\" desconhecida"},
        {"\x01", "tecla \"\x01\" desconhecida"},
        {std::string(1, '\0'), std::string("tecla \"") + '\0' + "\" desconhecida"},
        {"\x7F", "tecla \"\x7F\" desconhecida"},
        {"ctrl + Page Up", "tecla \"page up\" desconhecida"},
        {"cmd+ENTRAR", "tecla \"entrar\" desconhecida"},
    });
}

// A missing final key is reported before modifiers are checked, so foo+ names the missing key
// rather than foo; blanks alone count as no key.
TEST(Hotkey, EmptyKeyFailsBeforeModifiersAreRead) {
    expect_cases({
        {"", "atalho \"\" sem tecla final"},
        {"cmd+", "atalho \"cmd+\" sem tecla final"},
        {"+", "atalho \"+\" sem tecla final"},
        {"foo+", "atalho \"foo+\" sem tecla final"},
        {"cmd+ ", "atalho \"cmd+ \" sem tecla final"},
        {"  ", "atalho \"  \" sem tecla final"},
        {"CMD+\t", "atalho \"CMD+\t\" sem tecla final"},
    });
}

// An empty segment from ++ or a leading + is an empty modifier name. The first bad modifier is the
// one reported, and every segment before the last, even a letter, must be a modifier.
TEST(Hotkey, RejectsUnknownModifiers) {
    expect_cases({
        {"cmd++k", "\"\" não é modificador (cmd, ctrl, alt, shift, win)"},
        {"+k", "\"\" não é modificador (cmd, ctrl, alt, shift, win)"},
        {"Foo+k", "\"foo\" não é modificador (cmd, ctrl, alt, shift, win)"},
        {"cmd+ FN +bar+k", "\"fn\" não é modificador (cmd, ctrl, alt, shift, win)"},
        {"ctrl+a+k", "\"a\" não é modificador (cmd, ctrl, alt, shift, win)"},
        {"ÇTRL+k", "\"çtrl\" não é modificador (cmd, ctrl, alt, shift, win)"},
    });
}

}  // namespace
}  // namespace fw
