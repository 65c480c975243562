#include "platform/linux/keys/wayland/portal_key_injector.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "core/atomic_file.h"
#include "core/concat.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "platform/linux/keys/keysyms.h"
#include "platform/linux/keys/wayland/desktop_keyboard_state.h"
#include "platform/linux/keys/wayland/portal_key_pacer.h"
#include "platform/linux/keys/wayland/remote_desktop_portal.h"
#include "platform/linux/keys/wayland/wayland_keymap.h"
#include "platform/linux/keys/xkb_key_plan.h"

namespace fw {

namespace {

constexpr const char* token_file_name = "remote-desktop-token";
constexpr std::size_t token_limit = 4096;
constexpr std::uint32_t shift_code = 42;
// How long the compositor needs to set up a new virtual keyboard before it takes keys.
constexpr auto settle_time = std::chrono::milliseconds(300);

constexpr const char* asking_text = "esperando a resposta ao pedido de acesso ao teclado";
constexpr const char* ending_text = "o programa está terminando";

// Written beside the configuration, readable by its owner only, replaced whole.
Result<void> write_token(const std::filesystem::path& file, const std::string& token) {
    return write_file_atomically(file, token + "\n", 0600);
}

std::string character_name(char32_t c) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    std::string text = "\"";
    append_utf8(text, c);
    return concat(text, "\" (", code, ")");
}

bool has_case(char32_t c) { return g_unichar_toupper(c) != g_unichar_tolower(c); }

}  // namespace

std::string read_restore_token(const std::filesystem::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    auto opened = open_regular_file(file);
    if (!opened) return {};
    FileDescriptor fd(*opened);
    std::string bytes(token_limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > token_limit) return {};
    bytes.resize(got);
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    if (!valid_utf8(bytes)) return {};
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x20) return {};
    }
    return bytes;
}

struct PortalKeyInjectorFactory::Shared {
    enum class Stage { Idle, Asking, Granted, Refused };

    Shared(std::uint32_t portal_version, Options chosen)
        : version(portal_version), options(std::move(chosen)) {}

    // Runs on its own thread: the call returns only once the person answered.
    void ask() {
        std::filesystem::path token_path;
        {
            std::lock_guard lock(mutex);
            token_path = token_file;
        }
        RemoteDesktopSession::Options asked;
        asked.version = version;
        const bool keeps_consent = version >= 2 && !token_path.empty();
        if (keeps_consent) asked.restore_token = read_restore_token(token_path);
        asked.answer_limit = options.answer_limit;
        asked.backends = remote_desktop_backends();
        auto started = RemoteDesktopSession::start(asked);
        // Each outcome is logged under the lock that records it: whoever reads the line finds
        // the outcome, and whoever finds the outcome has had the line already.
        if (!started) {
            std::lock_guard lock(mutex);
            const bool refused = started.error().kind == StartFailure::Kind::Refused;
            stage = refused ? Stage::Refused : Stage::Idle;
            refusal = started.error().text;
            log_area("teclado", "o portal não deu acesso ao teclado: " + refusal);
            changed.notify_all();
            return;
        }
        std::shared_ptr<RemoteDesktopSession> granted = std::move(*started);
        if (keeps_consent && !granted->restore_token().empty()) {
            if (auto kept = write_token(token_path, granted->restore_token()); !kept) {
                log_area("teclado", "não guardei a permissão do portal: " + kept.error().text);
            }
        }
        // Read here rather than at start-up: only injectors, made once a session started, use it.
        std::call_once(composers_read,
                       [this] { composers = std::make_unique<DeadKeyComposers>(); });
        // The compositor drops the first key of a new session: a Shift that types nothing
        // goes first, then the compositor gets a moment to finish the new keyboard.
        (void)granted->send_keycode_and_wait(shift_code, true);
        (void)granted->send_keycode_and_wait(shift_code, false);
        std::this_thread::sleep_for(settle_time);
        {
            std::lock_guard lock(mutex);
            session = granted;
            stage = Stage::Granted;
            refusal.clear();
            log_area("teclado", "o portal deu acesso ao teclado");
            changed.notify_all();
        }
        granted->on_end([](const std::string& reason) {
            log_area("teclado", "a sessão do portal terminou (" + reason +
                                    "); a próxima tecla pede acesso de novo");
        });
    }

    // A batch of key events of an injector, unless the program is ending; the events' indices
    // in the order the compositor got them. Under the lock, so that the keys let go of at the
    // end come after every key sent.
    Result<std::vector<std::size_t>> send(RemoteDesktopSession& to,
                                          std::span<const PortalKeyEvent> events) {
        std::lock_guard lock(mutex);
        if (stopping) return Error{ending_text};
        for (const PortalKeyEvent& event : events) {
            if (event.down) {
                ++held[event.evdev_code];
            } else if (auto it = held.find(event.evdev_code);
                       it != held.end() && --it->second == 0) {
                held.erase(it);
            }
        }
        auto order = to.send_keycodes(events);
        if (!order) return Error{"o portal recusou a tecla: " + order.error().text};
        return order;
    }

    const std::uint32_t version;
    const Options options;
    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::Idle;
    std::shared_ptr<RemoteDesktopSession> session;
    std::string refusal;  // why the last request gave no session
    std::filesystem::path token_file;
    WaylandKeymap keymap;
    std::once_flag composers_read;
    std::unique_ptr<DeadKeyComposers> composers;  // set before the first session is granted
    std::map<std::uint32_t, int> held;            // keys down now, by evdev code
    bool stopping = false;
};

namespace {

class PortalKeyInjector final : public KeyInjector {
public:
    using Shared = PortalKeyInjectorFactory::Shared;

    PortalKeyInjector(std::shared_ptr<RemoteDesktopSession> session, std::shared_ptr<Shared> shared)
        : m_session(std::move(session)), m_shared(std::move(shared)) {}

    Result<void> press(const KeyboardKey& key) override {
        auto stroke = stroke_of(key);
        if (!stroke) return stroke.error();
        return pacer().press(*stroke);
    }

    Result<void> release(const KeyboardKey& key) override {
        auto stroke = stroke_of(key);
        if (!stroke) return stroke.error();
        return pacer().release(*stroke);
    }

    Result<void> click(const KeyboardKey& key) override {
        auto stroke = stroke_of(key);
        if (!stroke) return stroke.error();
        return strike(*stroke);
    }

    Result<void> type_text(std::string_view utf8) override {
        auto keymap = read_keymap();
        if (!keymap) return keymap.error();
        std::u32string text;
        bool cased = false;
        for (std::size_t pos = 0; pos < utf8.size();) {
            const char32_t c = decode_utf8(utf8, pos);
            if (unicode_keysym(c) == no_keysym) continue;  // control characters type nothing
            text.push_back(c);
            cased = cased || has_case(c);
        }
        // Without knowing Caps Lock, its key is held down while letters are typed, which puts
        // it on whatever it was. Struck once before, the hold's release brings it back as it
        // was, and so does the compositor letting go of the key when the program dies.
        std::optional<xkb_keycode_t> caps_hold;
        bool caps_lock = m_caps_lock.value_or(false);
        if (!m_caps_lock && cased) {
            caps_hold = plans(false).front()->caps_lock_key();
            if (caps_hold) caps_lock = true;
        }
        auto& planned = plans(caps_lock);
        std::set<char32_t> skipped;
        PortalKeyPacer keys = pacer();
        Result<void> result;
        if (caps_hold) {
            result = keys.strike(KeyStroke{{}, *caps_hold});
            if (result) result = keys.hold(*caps_hold);
        }
        for (char32_t c : text) {
            if (!result) break;
            const std::uint32_t keysym = unicode_keysym(c);
            std::vector<KeyStroke> strokes;
            if (keysym == XKB_KEY_Return || keysym == XKB_KEY_Tab) {
                if (auto stroke = agreed_key(planned, keysym)) strokes.push_back(*stroke);
            } else {
                strokes = agreed_text(planned, c);
            }
            if (strokes.empty()) {
                if (skipped.insert(c).second) {
                    log_area("digitar",
                             character_name(c) + " não está no teclado atual; ficou de fora");
                }
                continue;
            }
            if (beyond_x11(strokes) && skipped.insert(c).second) {
                log_area("digitar",
                         character_name(c) + " só está numa tecla que programas X11 não recebem");
            }
            for (const KeyStroke& stroke : strokes) {
                result = keys.strike(stroke);
                if (!result) break;
            }
        }
        Result<void> released = keys.let_go();
        return result ? released : result;
    }

    Result<void> click_media(MediaKey key) override {
        auto stroke = stroke_of_keysym(media_keysym(key), std::string(media_key_name(key)), false);
        if (!stroke) return stroke.error();
        return strike(*stroke);
    }

private:
    using Plans = std::vector<std::unique_ptr<XkbKeyPlan>>;

    // The map and what the desktop tells of its state, read when the injector first needs it.
    Result<void> read_keymap() {
        if (m_keymap) return {};
        auto keymap = m_shared->keymap.current();
        if (!keymap) return Error{"sem o mapa do teclado: " + keymap.error().text};
        m_keymap = std::move(*keymap);
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts(m_keymap.get());
        if (layouts <= 1) {
            m_layouts = {0};
        } else if (auto active = layout_from_desktop(layouts)) {
            m_layouts = {*active};
        } else if (!XkbKeyPlan(m_keymap.get(), {}, nullptr).switches_layout()) {
            // No key switches and no switcher runs: the compositor keeps its first layout.
            m_layouts = {0};
        } else {
            // The active layout is unknown: a key goes only where every layout gives it.
            for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
                m_layouts.push_back(layout);
            }
        }
        m_caps_lock = caps_lock_from_lights(m_shared->options.lights);
        return {};
    }

    Plans& plans(bool caps_lock) {
        Plans& plans = caps_lock ? m_caps_plans : m_plans;
        if (plans.empty()) {
            for (xkb_layout_index_t layout : m_layouts) {
                plans.push_back(std::make_unique<XkbKeyPlan>(
                    m_keymap.get(), KeyboardState{layout, caps_lock}, m_shared->composers.get()));
            }
        }
        return plans;
    }

    static std::vector<KeyStroke> agreed_text(Plans& plans, char32_t c) {
        const std::vector<KeyStroke>& first = plans.front()->text(c);
        for (std::size_t i = 1; i < plans.size(); ++i) {
            if (plans[i]->text(c) != first) return {};
        }
        return first;
    }

    static std::optional<KeyStroke> agreed_key(Plans& plans, std::uint32_t keysym) {
        auto first = plans.front()->key(keysym);
        for (std::size_t i = 1; i < plans.size(); ++i) {
            if (plans[i]->key(keysym) != first) return std::nullopt;
        }
        return first;
    }

    Result<KeyStroke> stroke_of(const KeyboardKey& key) {
        return stroke_of_keysym(key_keysym(key), key_name(key),
                                std::holds_alternative<CharKey>(key));
    }

    // A key the map lacks goes by its standard key code (F13 has XF86Tools on the usual map);
    // a character needs the map, or it might come out as another.
    Result<KeyStroke> stroke_of_keysym(std::uint32_t keysym, const std::string& name,
                                       bool character) {
        if (keysym == no_keysym) return Error{"tecla sem símbolo: " + name};
        auto keymap = read_keymap();
        std::optional<KeyStroke> stroke;
        if (keymap) {
            stroke = agreed_key(plans(false), keysym);
        } else if (character) {
            return keymap.error();
        }
        if (!stroke && !character) {
            if (const std::uint32_t code = standard_evdev_code(keysym)) {
                stroke = KeyStroke{{}, code + evdev_offset};
            }
        }
        if (!stroke) return Error{"a tecla " + name + " não está no teclado atual"};
        return *stroke;
    }

    PortalKeyPacer pacer() {
        return PortalKeyPacer([this](std::span<const PortalKeyEvent> events) {
            return m_shared->send(*m_session, events);
        });
    }

    Result<void> strike(const KeyStroke& stroke) {
        PortalKeyPacer keys = pacer();
        auto struck = keys.strike(stroke);
        Result<void> released = keys.let_go();
        return struck ? released : struck;
    }

    std::shared_ptr<RemoteDesktopSession> m_session;
    std::shared_ptr<Shared> m_shared;
    KeymapRef m_keymap;
    std::vector<xkb_layout_index_t> m_layouts;
    std::optional<bool> m_caps_lock;
    Plans m_plans;       // Caps Lock off
    Plans m_caps_plans;  // Caps Lock on
};

}  // namespace

PortalKeyInjectorFactory::PortalKeyInjectorFactory(std::uint32_t portal_version, Options options)
    : m_shared(std::make_shared<Shared>(portal_version, std::move(options))) {}

PortalKeyInjectorFactory::~PortalKeyInjectorFactory() = default;

void PortalKeyInjectorFactory::keep_state_in(const std::filesystem::path& folder) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->token_file = folder / token_file_name;
}

Result<std::unique_ptr<KeyInjector>> PortalKeyInjectorFactory::create(TrustPrompt prompt) {
    using Stage = Shared::Stage;
    std::unique_lock lock(m_shared->mutex);
    auto granted = [&]() -> std::unique_ptr<KeyInjector> {
        if (m_shared->stage != Stage::Granted) return nullptr;
        if (!m_shared->session->ended()) {
            return std::make_unique<PortalKeyInjector>(m_shared->session, m_shared);
        }
        // The end was logged as it was noticed.
        m_shared->session.reset();
        m_shared->stage = Stage::Idle;
        m_shared->refusal = "a sessão do portal terminou";
        return nullptr;
    };
    auto waited = [&]() -> Result<std::unique_ptr<KeyInjector>> {
        m_shared->changed.wait_for(lock, m_shared->options.consent_wait,
                                   [&] { return m_shared->stage != Stage::Asking; });
        if (auto injector = granted()) return injector;
        if (m_shared->stage == Stage::Asking) return Error{asking_text};
        return Error{"o portal não deu acesso ao teclado: " + m_shared->refusal};
    };

    if (m_shared->stopping) return Error{ending_text};
    if (auto injector = granted()) return injector;
    if (m_shared->stage == Stage::Asking) {
        if (prompt == TrustPrompt::Allow) return waited();
        return Error{asking_text};
    }
    if (prompt == TrustPrompt::Never) {
        if (m_shared->refusal.empty()) return Error{"o portal ainda não deu acesso ao teclado"};
        return Error{"o portal não deu acesso ao teclado: " + m_shared->refusal};
    }
    if (m_shared->stage == Stage::Refused && prompt == TrustPrompt::Allow) {
        return Error{"o portal não deu acesso ao teclado: " + m_shared->refusal +
                     " (peça de novo em \"Pedir permissão\")"};
    }
    m_shared->stage = Stage::Asking;
    log_area("teclado", "pedindo acesso ao teclado ao portal RemoteDesktop");
    auto asking = spawn_detached("ferrowave-portal", [shared = m_shared] { shared->ask(); });
    if (!asking) {
        m_shared->stage = Stage::Idle;
        return Error{"não consegui pedir acesso ao teclado: " + asking.error().text};
    }
    if (prompt == TrustPrompt::Allow) return waited();
    return Error{"pedi acesso ao teclado ao portal; esperando a resposta"};
}

void PortalKeyInjectorFactory::stop_keys() {
    std::shared_ptr<RemoteDesktopSession> session;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        session = m_shared->session;
        if (session) {
            for (const auto& [code, count] : m_shared->held) session->send_keycode(code, false);
        }
        m_shared->held.clear();
    }
    // Closing the session makes the compositor let go of whatever is still down.
    if (session) session->close();
}

}  // namespace fw
