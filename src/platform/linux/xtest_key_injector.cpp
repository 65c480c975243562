#include "platform/linux/xtest_key_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

#include "core/concat.h"
#include "core/unicode.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/x_keycode_loans.h"

namespace fw {

namespace {

struct KeyStroke {
    KeyCode code = 0;
    bool shifted = false;
};

class XTestKeyInjector final : public KeyInjector {
public:
    XTestKeyInjector(Display* display, std::shared_ptr<KeycodeLoans> loans)
        : m_display(display), m_loans(std::move(loans)) {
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
        if (stroke->shifted) send(m_shift_code, true);
        send(stroke->code, true);
        return flush();
    }

    Result<void> release(const KeyboardKey& key) override {
        auto stroke = locate(key_keysym(key), key_name(key), KeyLevel::PlainOnly);
        if (!stroke) return stroke.error();
        send(stroke->code, false);
        if (stroke->shifted) send(m_shift_code, false);
        return flush();
    }

    Result<void> click(const KeyboardKey& key) override {
        auto stroke = locate(key_keysym(key), key_name(key), KeyLevel::PlainOnly);
        if (!stroke) return stroke.error();
        strike(*stroke);
        return flush();
    }

    Result<void> type_text(std::string_view utf8) override {
        for (std::size_t pos = 0; pos < utf8.size();) {
            char32_t c = decode_utf8(utf8, pos);
            KeySym sym = unicode_keysym(c);
            if (sym == NoSymbol) continue;  // control characters type nothing
            auto stroke = locate(sym, key_name(CharKey{c}), KeyLevel::ShiftAllowed);
            if (!stroke) return stroke.error();
            strike(*stroke);
        }
        return flush();
    }

    Result<void> click_media(MediaKey key) override {
        auto stroke =
            locate(media_keysym(key), std::string(media_key_name(key)), KeyLevel::PlainOnly);
        if (!stroke) return stroke.error();
        strike(*stroke);
        return flush();
    }

private:
    void send(KeyCode code, bool down) {
        XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
    }

    void strike(const KeyStroke& stroke) {
        if (stroke.shifted) send(m_shift_code, true);
        send(stroke.code, true);
        send(stroke.code, false);
        if (stroke.shifted) send(m_shift_code, false);
    }

    Result<void> flush() {
        XSync(m_display, False);
        return {};
    }

    KeySym mapped(int code, int level) const {
        std::size_t i = static_cast<std::size_t>((code - m_min_code) * m_per_code + level);
        return i < m_map.size() ? m_map[i] : NoSymbol;
    }

    bool lent(int code) const {
        return std::find(m_lent.begin(), m_lent.end(), code) != m_lent.end();
    }

    Result<KeyStroke> locate(KeySym sym, const std::string& name, KeyLevel level) {
        if (sym == NoSymbol) return Error{concat("tecla sem símbolo no X: ", name)};
        if (m_shift_code == 0) level = KeyLevel::PlainOnly;
        if (auto found = m_loans->find(sym, level)) return KeyStroke{found->code, found->shifted};
        for (int lv = 0; lv < 2 && lv < m_per_code; ++lv) {
            if (lv == 1 && m_shift_code == 0) break;
            for (int code = m_min_code; code <= m_max_code; ++code) {
                if (mapped(code, lv) == sym && !lent(code)) {
                    return KeyStroke{static_cast<KeyCode>(code), lv == 1};
                }
            }
        }
        auto borrowed = m_loans->lend(sym, level, m_free_codes, name);
        if (!borrowed) return borrowed.error();
        return KeyStroke{borrowed->code, borrowed->shifted};
    }

    Display* m_display;
    std::shared_ptr<KeycodeLoans> m_loans;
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
    : m_loans(std::make_shared<KeycodeLoans>(keep_borrowed_keys)) {}

XTestKeyInjectorFactory::~XTestKeyInjectorFactory() { m_loans->give_back(); }

void XTestKeyInjectorFactory::give_back_keys() { m_loans->give_back(); }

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
    return std::unique_ptr<KeyInjector>(std::make_unique<XTestKeyInjector>(display, m_loans));
}

}  // namespace fw
