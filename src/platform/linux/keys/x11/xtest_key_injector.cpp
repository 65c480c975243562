#include "platform/linux/keys/x11/xtest_key_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <glib.h>

#include "core/concat.h"
#include "core/unicode.h"
#include "platform/linux/keys/keysyms.h"
#include "platform/linux/keys/x11/x_keycode_loans.h"

namespace fw {

namespace {

struct XKeyStroke {
    KeyCode code = 0;
    bool shifted = false;
};

bool has_case(char32_t c) { return g_unichar_toupper(c) != g_unichar_tolower(c); }

constexpr const char* ending_text = "o programa está terminando";

}  // namespace

// The keys injectors hold down, so that the end of the program lets go of them: the X server
// keeps a key pressed through XTest down after its client is gone.
struct XTestHeldKeys {
    std::mutex mutex;
    std::map<KeyCode, int> held;
    bool stopping = false;
};

namespace {

class XTestKeyInjector final : public KeyInjector {
public:
    XTestKeyInjector(Display* display, std::shared_ptr<KeycodeLoans> loans,
                     std::shared_ptr<XTestHeldKeys> held)
        : m_display(display), m_loans(std::move(loans)), m_held(std::move(held)) {
        // Registered before the map is read, so no keycode can be given back under our feet.
        m_loans->begin(DisplayString(m_display));
        XDisplayKeycodes(m_display, &m_min_code, &m_max_code);
        KeySym* map = XGetKeyboardMapping(m_display, static_cast<KeyCode>(m_min_code),
                                          m_max_code - m_min_code + 1, &m_per_code);
        if (map) {
            m_map.assign(map, map + (m_max_code - m_min_code + 1) * m_per_code);
            XFree(map);
        }
        m_shift_code = XKeysymToKeycode(m_display, XK_Shift_L);
        m_caps_code = XKeysymToKeycode(m_display, XK_Caps_Lock);
        read_active_group();
        m_loans->forget_remapped([this](KeyCode code) { return mapped(code, 0); });
        for (KeyCode code : m_loans->lent_codes()) m_lent.push_back(code);
        for (int code = m_max_code; code >= m_min_code; --code) {
            bool empty = true;
            for (int level = 0; level < m_per_code; ++level) {
                if (mapped(code, level) != NoSymbol) empty = false;
            }
            if (empty) m_free_codes.push_back(static_cast<KeyCode>(code));
        }
    }

    ~XTestKeyInjector() override {
        XSync(m_display, False);
        XCloseDisplay(m_display);
        m_loans->end();
    }

    Result<void> press(const KeyboardKey& key) override {
        auto stroke = locate(key_keysym(key), key_name(key), KeyLevel::PlainOnly);
        if (!stroke) return stroke.error();
        bool sent = !stroke->shifted || send(m_shift_code, true);
        sent = sent && send(stroke->code, true);
        return flush(sent);
    }

    Result<void> release(const KeyboardKey& key) override {
        auto stroke = locate(key_keysym(key), key_name(key), KeyLevel::PlainOnly);
        if (!stroke) return stroke.error();
        bool sent = send(stroke->code, false);
        sent = (!stroke->shifted || send(m_shift_code, false)) && sent;
        return flush(sent);
    }

    Result<void> click(const KeyboardKey& key) override {
        auto stroke = locate(key_keysym(key), key_name(key), KeyLevel::PlainOnly);
        if (!stroke) return stroke.error();
        return flush(strike(*stroke));
    }

    Result<void> type_text(std::string_view utf8) override {
        std::vector<XKeyStroke> strokes;
        bool cased = false;
        for (std::size_t pos = 0; pos < utf8.size();) {
            char32_t c = decode_utf8(utf8, pos);
            KeySym sym = unicode_keysym(c);
            if (sym == NoSymbol) continue;  // control characters type nothing
            auto stroke = locate(sym, key_name(CharKey{c}), KeyLevel::ShiftAllowed);
            if (!stroke) return stroke.error();
            strokes.push_back(*stroke);
            cased = cased || has_case(c);
        }
        // With Caps Lock on, a struck key would give the other case: it goes off while the
        // text is typed and on again after.
        const bool caps_off = cased && m_caps_lock && m_caps_code != 0;
        bool sent = !caps_off || strike(XKeyStroke{m_caps_code, false});
        for (const XKeyStroke& stroke : strokes) {
            if (!sent) break;
            sent = strike(stroke);
        }
        if (caps_off) sent = strike(XKeyStroke{m_caps_code, false}) && sent;
        return flush(sent);
    }

    Result<void> click_media(MediaKey key) override {
        auto stroke =
            locate(media_keysym(key), std::string(media_key_name(key)), KeyLevel::PlainOnly);
        if (!stroke) return stroke.error();
        return flush(strike(*stroke));
    }

private:
    // Flushed at once, so that the keys let go of at the end of the program, from another
    // connection, come after it.
    bool send(KeyCode code, bool down) {
        std::lock_guard lock(m_held->mutex);
        if (m_held->stopping) return false;
        if (down) {
            ++m_held->held[code];
        } else if (auto it = m_held->held.find(code); it != m_held->held.end() && --it->second == 0) {
            m_held->held.erase(it);
        }
        XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
        XFlush(m_display);
        return true;
    }

    // Every key goes up, even when the program started ending in between.
    bool strike(const XKeyStroke& stroke) {
        bool sent = !stroke.shifted || send(m_shift_code, true);
        sent = sent && send(stroke.code, true);
        sent = send(stroke.code, false) && sent;
        if (stroke.shifted) sent = send(m_shift_code, false) && sent;
        return sent;
    }

    // The layout the X server has active, and whether Caps Lock is on.
    void read_active_group() {
        XkbStateRec state{};
        if (XkbGetState(m_display, XkbUseCoreKbd, &state) != Success) return;
        m_caps_lock = (state.locked_mods & LockMask) != 0;
        if (state.group == 0) return;
        XkbDescPtr xkb = XkbGetMap(m_display, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
        if (!xkb) return;
        // The active layout's first two levels take the place of the first layout's.
        for (int code = m_min_code; code <= m_max_code; ++code) {
            const int groups = XkbKeyNumGroups(xkb, code);
            if (groups == 0) continue;
            int group = state.group;
            if (group >= groups) {
                switch (XkbOutOfRangeGroupAction(XkbKeyGroupInfo(xkb, code))) {
                    case XkbClampIntoRange: group = groups - 1; break;
                    case XkbRedirectIntoRange:
                        group = XkbOutOfRangeGroupNumber(XkbKeyGroupInfo(xkb, code));
                        if (group >= groups) group = 0;
                        break;
                    default: group %= groups;
                }
            }
            const int width = XkbKeyGroupWidth(xkb, code, group);
            for (int level = 0; level < 2 && level < m_per_code; ++level) {
                const std::size_t i = static_cast<std::size_t>((code - m_min_code) * m_per_code + level);
                if (i < m_map.size()) {
                    m_map[i] = level < width ? XkbKeySymEntry(xkb, code, level, group) : NoSymbol;
                }
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
    }


    Result<void> flush(bool sent) {
        XSync(m_display, False);
        if (!sent) return Error{ending_text};
        return {};
    }

    KeySym mapped(int code, int level) const {
        std::size_t i = static_cast<std::size_t>((code - m_min_code) * m_per_code + level);
        return i < m_map.size() ? m_map[i] : NoSymbol;
    }

    bool lent(int code) const {
        return std::find(m_lent.begin(), m_lent.end(), code) != m_lent.end();
    }

    Result<XKeyStroke> locate(KeySym sym, const std::string& name, KeyLevel level) {
        if (sym == NoSymbol) return Error{concat("tecla sem símbolo no X: ", name)};
        if (m_shift_code == 0) level = KeyLevel::PlainOnly;
        if (auto found = m_loans->find(sym, level)) return XKeyStroke{found->code, found->shifted};
        for (int lv = 0; lv < 2 && lv < m_per_code; ++lv) {
            if (lv == 1 && m_shift_code == 0) break;
            for (int code = m_min_code; code <= m_max_code; ++code) {
                if (mapped(code, lv) == sym && !lent(code)) {
                    return XKeyStroke{static_cast<KeyCode>(code), lv == 1};
                }
            }
        }
        auto borrowed = m_loans->lend(sym, level, m_free_codes, name);
        if (!borrowed) return borrowed.error();
        return XKeyStroke{borrowed->code, borrowed->shifted};
    }

    Display* m_display;
    std::shared_ptr<KeycodeLoans> m_loans;
    std::shared_ptr<XTestHeldKeys> m_held;
    KeyCode m_caps_code = 0;
    bool m_caps_lock = false;
    int m_min_code = 8;
    int m_max_code = 255;
    int m_per_code = 1;
    std::vector<KeySym> m_map;
    KeyCode m_shift_code = 0;
    std::vector<KeyCode> m_lent;        // lent when this injector began
    std::vector<KeyCode> m_free_codes;  // no symbol on the map, highest first
};

}  // namespace

XTestKeyInjectorFactory::XTestKeyInjectorFactory(std::chrono::milliseconds keep_borrowed_keys)
    : m_loans(std::make_shared<KeycodeLoans>(keep_borrowed_keys)),
      m_held(std::make_shared<XTestHeldKeys>()) {}

XTestKeyInjectorFactory::~XTestKeyInjectorFactory() { m_loans->give_back(); }

void XTestKeyInjectorFactory::give_back_keys() { m_loans->give_back(); }

void XTestKeyInjectorFactory::stop_keys() {
    std::map<KeyCode, int> held;
    {
        std::lock_guard lock(m_held->mutex);
        m_held->stopping = true;
        held.swap(m_held->held);
    }
    if (!held.empty()) {
        if (Display* display = XOpenDisplay(nullptr)) {
            for (const auto& [code, count] : held) {
                XTestFakeKeyEvent(display, code, False, CurrentTime);
            }
            XSync(display, False);
            XCloseDisplay(display);
        }
    }
}

Result<std::unique_ptr<KeyInjector>> XTestKeyInjectorFactory::create(TrustPrompt) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return Error{concat("não abriu o display X \"", XDisplayName(nullptr), "\"")};
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return Error{"o display X não tem a extensão XTEST"};
    }
    {
        std::lock_guard lock(m_held->mutex);
        if (m_held->stopping) {
            XCloseDisplay(display);
            return Error{ending_text};
        }
    }
    return std::unique_ptr<KeyInjector>(
        std::make_unique<XTestKeyInjector>(display, m_loans, m_held));
}

}  // namespace fw
