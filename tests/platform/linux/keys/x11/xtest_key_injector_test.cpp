// The XTest injector against a private Xvfb, observed by an X client of the test's own.
#include "platform/linux/keys/x11/xtest_key_injector.h"

#include <poll.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "actions/system_action_runner.h"
#include "core/unicode.h"
#include "platform/fakes/fake_opener.h"
#include "support/log_capture.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/services.h"

// Xlib's macros (None, Bool, ...) clash with names above, so it comes last.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace fw {
namespace {

using namespace std::chrono_literals;
// X events cross the server; a busy machine may deliver them late.
using test::patience;

struct KeyEvent {
    bool down;
    unsigned keycode;
    bool operator==(const KeyEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const KeyEvent& e) {
    return os << (e.down ? "down " : "up ") << e.keycode;
}

// A focused window that records the key events it receives.
class KeyObserver {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    KeyObserver() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 200,
                                       0, 0, 0);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(m_display, m_window);
        for (XEvent e; next(e, patience);) {
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }
    ~KeyObserver() {
        if (m_display) XCloseDisplay(m_display);
    }

    bool ready() const { return m_display != nullptr; }
    Display* display() const { return m_display; }
    unsigned code(KeySym sym) const { return XKeysymToKeycode(m_display, sym); }

    // The next count key events, or fewer when the time is up.
    std::vector<KeyEvent> take(std::size_t count, std::chrono::milliseconds timeout) {
        std::vector<KeyEvent> out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (XEvent e; out.size() < count && next_before(deadline, e);) {
            if (e.type == KeyPress || e.type == KeyRelease) {
                out.push_back({e.type == KeyPress, e.xkey.keycode});
            }
        }
        return out;
    }

    // Resolves the next count key presses the way an X client does: a MappingNotify makes it
    // fetch the keyboard map again, and XLookupString turns each press into a keysym.
    std::vector<KeySym> take_keysyms(std::size_t count, std::chrono::milliseconds timeout) {
        return take_keysyms_before(count, std::chrono::steady_clock::now() + timeout);
    }

    std::vector<KeySym> take_keysyms_before(std::size_t count, Deadline deadline) {
        std::vector<KeySym> out;
        for (XEvent e; out.size() < count && next_before(deadline, e);) {
            if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
            if (e.type != KeyPress) continue;
            char bytes[16];
            KeySym sym = NoSymbol;
            XLookupString(&e.xkey, bytes, sizeof bytes, &sym, nullptr);
            // The first lookup asks the server for keyboard map events; a client's event loop
            // sends such requests before it waits again.
            XFlush(m_display);
            out.push_back(sym);
            m_states.push_back(e.xkey.state);
        }
        return out;
    }

    // The text of the next count characters typed; modifier keys type nothing.
    std::string take_text(std::size_t count, std::chrono::milliseconds timeout) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (std::size_t typed = 0; typed < count;) {
            auto syms = take_keysyms_before(1, deadline);
            if (syms.empty()) break;
            const KeySym sym = syms[0];
            if (IsModifierKey(sym)) continue;
            char32_t c = U'\uFFFD';  // NoSymbol, or a key that types no character
            if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
                c = static_cast<char32_t>(sym);
            } else if ((sym & 0xFF000000) == 0x01000000) {
                c = static_cast<char32_t>(sym & 0xFFFFFF);
            }
            append_utf8(text, c);
            ++typed;
        }
        return text;
    }

    // Modifier state of each press taken so far.
    const std::vector<unsigned>& states() const { return m_states; }

    // Waits until the keyboard map equals expected, looking again at each MappingNotify.
    bool wait_for_keymap(const std::vector<KeySym>& expected, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (XEvent e; keymap() != expected;) {
            if (!next_before(deadline, e)) return false;
            if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        }
        return true;
    }

    std::vector<KeySym> keymap() const {
        int min = 0;
        int max = 0;
        int per = 0;
        XDisplayKeycodes(m_display, &min, &max);
        KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(min), max - min + 1, &per);
        std::vector<KeySym> out(map, map + (max - min + 1) * per);
        XFree(map);
        return out;
    }

private:
    bool next_before(Deadline deadline, XEvent& e) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return left > 0ms && next(e, left);
    }

    bool next(XEvent& e, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!XPending(m_display)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        XNextEvent(m_display, &e);
        return true;
    }

    Display* m_display;
    Window m_window = 0;
    std::vector<unsigned> m_states;
};

struct XTestFixture : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(xvfb.running());
        ASSERT_TRUE(observer.ready());
    }
    test::XvfbServer xvfb;
    KeyObserver observer;
    XTestKeyInjectorFactory injectors;
    FakeOpener opener;
    SystemActionRunner runner{injectors, opener};
    test::LogCapture log;
};

using XTestInjector = XTestFixture;

TEST_F(XTestInjector, HotkeyReachesTheFocusedWindow) {
    runner.run(action::Hotkey{"cmd+shift+4"});
    unsigned cmd = observer.code(XK_Super_L);
    unsigned shift = observer.code(XK_Shift_L);
    unsigned four = observer.code(XK_4);
    std::vector<KeyEvent> expected = {{true, cmd},    {true, shift},  {true, four},
                                      {false, four},  {false, shift}, {false, cmd}};
    EXPECT_EQ(observer.take(expected.size(), patience), expected);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInjector, MediaKeyReachesTheFocusedWindow) {
    runner.run(action::Media{MediaKey::PlayPause});
    auto events = observer.take(2, patience);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (KeyEvent{true, observer.code(XF86XK_AudioPlay)}));
    EXPECT_EQ(events[1], (KeyEvent{false, observer.code(XF86XK_AudioPlay)}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInjector, TextHoldsShiftForUpperCaseAndSymbols) {
    runner.run(action::Text{"aB!"});
    unsigned a = observer.code(XK_a);
    unsigned b = observer.code(XK_b);
    unsigned one = observer.code(XK_1);
    unsigned shift = observer.code(XK_Shift_L);
    std::vector<KeyEvent> expected = {{true, a},      {false, a},    {true, shift},
                                      {true, b},      {false, b},    {false, shift},
                                      {true, shift},  {true, one},   {false, one},
                                      {false, shift}};
    EXPECT_EQ(observer.take(expected.size(), patience), expected);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInjector, MissingSymbolBorrowsAnEmptyKeycode) {
    runner.run(action::Text{"a\u20ac"});  // the euro sign has no key on the default map
    auto events = observer.take(4, patience);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (KeyEvent{true, observer.code(XK_a)}));
    EXPECT_TRUE(events[2].down);
    EXPECT_NE(events[2].keycode, observer.code(XK_a));
    EXPECT_TRUE(log.lines().empty());
}

// A client resolves a key press with the map it fetches after MappingNotify, often well after
// the injector is done, so the borrowed keycodes must still carry their symbols then.
TEST_F(XTestInjector, TextOffTheLayoutArrivesAsTyped) {
    const std::string texts[] = {
        "ação é ok",
        "ÁÀÂÃÉÊÍÓÔÕÚÇ áàâãéêíóôõúç",
        "€ 5 ½ ß Ωμέγα “ok” ✓",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        runner.run(action::Text{text});
        std::size_t chars = 0;
        for (std::size_t pos = 0; pos < text.size(); ++chars) decode_utf8(text, pos);
        EXPECT_EQ(observer.take_text(chars, patience), text);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(XTestInjector, FunctionKeysBeyondF12ArriveAsTheirKeysyms) {
    runner.run(action::Hotkey{"ctrl+f13"});
    for (int n = 14; n <= 20; ++n) runner.run(action::Hotkey{"f" + std::to_string(n)});
    std::vector<KeySym> expected = {XK_Control_L};
    for (KeySym f = XK_F13; f <= XK_F20; ++f) expected.push_back(f);
    EXPECT_EQ(observer.take_keysyms(expected.size(), patience), expected);
    ASSERT_EQ(observer.states().size(), expected.size());
    EXPECT_TRUE(observer.states()[1] & ControlMask);
    EXPECT_FALSE(observer.states()[2] & ControlMask);
    EXPECT_TRUE(log.lines().empty());
}

// With every spare keycode taken by text, a hotkey's key still gets a keycode of its own, whose
// symbol Shift does not change.
TEST_F(XTestInjector, HotkeyKeyAfterTheSpareKeycodesRanOut) {
    const std::string text = "ÁÀÂÃÉÊÍÓÔÕÚÇáàâãéêíóôõúç€½ßΩ";
    runner.run(action::Text{text});
    EXPECT_EQ(observer.take_text(28, patience), text);
    runner.run(action::Hotkey{"shift+f13"});
    runner.run(action::Text{"ú"});
    EXPECT_EQ(observer.take_keysyms(2, patience), (std::vector<KeySym>{XK_Shift_L, XK_F13}));
    EXPECT_EQ(observer.take_text(1, patience), "ú");
    EXPECT_TRUE(log.lines().empty());
}

// Caps Lock on: the text keeps its case, on the layout's own keys and on borrowed ones, and
// Caps Lock is on again afterwards.
TEST_F(XTestInjector, CapsLockOnLeavesTheCaseOfTheTextAlone) {
    for (const char* layout : {"br", "us"}) {
        SCOPED_TRACE(layout);
        test::ChildProcess keymap({"setxkbmap", layout}, "/dev/null");
        ASSERT_EQ(keymap.wait_exit(patience), 0);
        observer.take_keysyms(100, 300ms);  // takes in the new map
        XkbLockModifiers(observer.display(), XkbUseCoreKbd, LockMask, LockMask);
        XSync(observer.display(), False);
        runner.run(action::Text{"Olá, Mundo!"});
        EXPECT_EQ(observer.take_text(11, patience), "Olá, Mundo!");
        XkbStateRec state{};
        XkbGetState(observer.display(), XkbUseCoreKbd, &state);
        EXPECT_TRUE(state.locked_mods & LockMask);
        XkbLockModifiers(observer.display(), XkbUseCoreKbd, LockMask, 0);
        XSync(observer.display(), False);
    }
    EXPECT_TRUE(log.lines().empty());
}

// Borrowed keycodes stay mapped while keys are typed and go back once the keyboard has been
// idle for a while, when asked, and when the factory ends; the map is then as it was found.
TEST(XTestKeycodes, GivenBackWhenIdleAndAtTheEnd) {
    test::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.running());
    KeyObserver observer;
    ASSERT_TRUE(observer.ready());
    const auto before = observer.keymap();
    FakeOpener opener;
    test::LogCapture log;
    {
        // Idle for long enough that a busy machine cannot stall the test past it before the map
        // is looked at.
        XTestKeyInjectorFactory injectors(5s);
        SystemActionRunner runner{injectors, opener};
        runner.run(action::Text{"é€"});
        runner.run(action::Hotkey{"f13"});
        EXPECT_EQ(observer.take_text(2, patience), "é€");
        EXPECT_EQ(observer.take_keysyms(1, patience), std::vector<KeySym>{XK_F13});
        EXPECT_NE(observer.keymap(), before);
        EXPECT_TRUE(observer.wait_for_keymap(before, 30s));

        runner.run(action::Text{"ã"});
        EXPECT_EQ(observer.take_text(1, patience), "ã");
    }
    EXPECT_EQ(observer.keymap(), before);
    {
        XTestKeyInjectorFactory injectors;
        SystemActionRunner runner{injectors, opener};
        runner.run(action::Text{"ã"});
        EXPECT_EQ(observer.take_text(1, patience), "ã");
        injectors.give_back_keys();
        EXPECT_EQ(observer.keymap(), before);
        runner.run(action::Text{"õ"});
        EXPECT_EQ(observer.take_text(1, patience), "õ");
    }
    EXPECT_EQ(observer.keymap(), before);
    EXPECT_TRUE(log.lines().empty());
}

TEST(XTestAccess, NeedsADisplayWithXtest) {
    XTestKeyInjectorFactory injectors;
    {
        test::XvfbServer with;
        ASSERT_TRUE(with.running());
        EXPECT_TRUE(accessibility_granted(injectors, TrustPrompt::Never));
    }
    {
        test::XvfbServer without({"-extension", "XTEST"});
        ASSERT_TRUE(without.running());
        EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Allow));
        auto made = keyboard_injector(injectors);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().text, "sem acesso ao teclado: o display X não tem a extensão XTEST");
    }
    test::EnvGuard no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Never));
}

}  // namespace
}  // namespace fw
