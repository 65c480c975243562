// The XTest injector against a private Xvfb, observed by an X client of the test's own.
#include "platform/linux/xtest_key_injector.h"

#include <poll.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "actions/system_action_runner.h"
#include "platform/fake_opener.h"
#include "support/log_capture.h"
#include "support/services.h"

// Xlib's macros (None, Bool, ...) clash with names above, so it comes last.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace fw {
namespace {

using namespace std::chrono_literals;
// X events cross the server; a busy machine may deliver them late.
constexpr auto patience = 10s;

// One key press or release as the observer saw it; the defaulted equality lets a whole expected
// sequence be checked with a single EXPECT_EQ.
struct KeyEvent {
    bool down;
    unsigned keycode;
    bool operator==(const KeyEvent&) const = default;
};

// Lets gtest print a mismatched event as "down" or "up" followed by its key code instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const KeyEvent& e) {
    return os << (e.down ? "down " : "up ") << e.keycode;
}

// A focused window that records the key events it receives.
class KeyObserver {
public:
    // XOpenDisplay(nullptr) opens the display named by DISPLAY; if that fails the constructor
    // stops early, m_window stays 0 and ready() reports false, which the fixture asserts on.
    KeyObserver() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 200, 200,
                                       0, 0, 0);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(m_display, m_window);
        // The server only gives focus to a viewable window, so this waits up to patience for
        // MapNotify before asking for focus; if it never arrives the loop ends on the timeout and
        // focus may not be set.
        for (XEvent e; next(e, patience);) {
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        // Round trip so the map and focus requests have been handled before any test starts
        // injecting keys.
        XSync(m_display, False);
    }
    ~KeyObserver() {
        if (m_display) XCloseDisplay(m_display);
    }

    bool ready() const { return m_display != nullptr; }
    Display* display() const { return m_display; }
    // The key code the server's current map gives this keysym, or 0 when no key carries it.
    unsigned code(KeySym sym) const { return XKeysymToKeycode(m_display, sym); }

    // The next count key events, or fewer when the time is up.
    std::vector<KeyEvent> take(std::size_t count, std::chrono::milliseconds timeout) {
        // Every pass recomputes the time left from one deadline, so the whole call never waits
        // much past timeout; map, configure and other events are consumed without being counted.
        std::vector<KeyEvent> out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            XEvent e;
            if (left <= 0ms || !next(e, left)) break;
            if (e.type == KeyPress || e.type == KeyRelease) {
                out.push_back({e.type == KeyPress, e.xkey.keycode});
            }
        }
        return out;
    }

    // A snapshot of the whole keyboard map, flattened as keysyms-per-key for each key code from
    // min to max; comparing two snapshots shows whether any key was changed and left that way.
    std::vector<KeySym> keymap() const {
        int min = 0;
        int max = 0;
        int per = 0;
        XDisplayKeycodes(m_display, &min, &max);
        // Xlib allocates this array, so it is copied into the vector and freed right after.
        KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(min), max - min + 1, &per);
        std::vector<KeySym> out(map, map + (max - min + 1) * per);
        XFree(map);
        return out;
    }

private:
    // Events already queued are returned at once; otherwise it polls the connection's socket until
    // data arrives or the deadline passes, and XPending then reads it into the queue.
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
};

// Members are built in declaration order: xvfb exists before observer opens its display, and
// injectors and opener exist before runner takes them; log collects log lines, which every test
// expects to be empty.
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

// "cmd" lands on Super_L: modifiers go down in the order written, the key is struck, and they come
// up in reverse.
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

// A media key is a single press and release of the key code carrying XF86AudioPlay, with no
// modifier.
TEST_F(XTestInjector, MediaKeyReachesTheFocusedWindow) {
    runner.run(action::Media{MediaKey::PlayPause});
    auto events = observer.take(2, patience);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (KeyEvent{true, observer.code(XF86XK_AudioPlay)}));
    EXPECT_EQ(events[1], (KeyEvent{false, observer.code(XF86XK_AudioPlay)}));
    EXPECT_TRUE(log.lines().empty());
}

// Each character is handled alone: 'a' bare, 'B' as b inside its own Shift press, and '!' as the 1
// key inside another Shift press, so Shift is released and pressed again between them.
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

// Events 0 and 1 are 'a'; events 2 and 3 are the euro sign on a borrowed code, which must differ
// from 'a''s, and the map read afterwards must equal the snapshot taken before, so the borrowed
// code was given back.
TEST_F(XTestInjector, MissingSymbolBorrowsAnEmptyKeycodeAndGivesItBack) {
    auto before = observer.keymap();
    runner.run(action::Text{"a\u20ac"});  // the euro sign has no key on the default map
    auto events = observer.take(4, patience);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (KeyEvent{true, observer.code(XK_a)}));
    EXPECT_TRUE(events[2].down);
    EXPECT_NE(events[2].keycode, observer.code(XK_a));
    XSync(observer.display(), False);
    EXPECT_EQ(observer.keymap(), before);
    EXPECT_TRUE(log.lines().empty());
}

// Each server lives in its own block, so the first is gone before the second starts; without XTEST
// access is refused even when a prompt is allowed, and the injector factory fails with that
// reason.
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
    // With DISPLAY unset for the rest of the test there is no display at all, and access is
    // refused.
    test::EnvGuard no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Never));
}

}  // namespace
}  // namespace fw
