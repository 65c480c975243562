#include "platform/linux/portal_key_injector.h"

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/atomic_file.h"
#include "core/concat.h"
#include "core/log.h"
#include "core/thread.h"
#include "core/unicode.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/remote_desktop_portal.h"
#include "platform/linux/wayland_keymap.h"
#include "platform/linux/xkb_key_plan.h"

namespace fw {

namespace {

constexpr const char* token_file_name = "remote-desktop-token";
// How long the compositor needs to set up a new virtual keyboard before it takes keys.
constexpr auto settle_time = std::chrono::milliseconds(300);

// The compose table of the program's locale, which is the desktop's; null when there is none.
xkb_compose_table* locale_compose_table() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return nullptr;
    xkb_compose_table* table = xkb_compose_table_new_from_locale(
        context, locale ? locale : "C", XKB_COMPOSE_COMPILE_NO_FLAGS);
    xkb_context_unref(context);  // the table keeps its own reference
    return table;
}

std::string read_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string token;
    std::getline(in, token);
    return token;
}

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

}  // namespace

struct PortalKeyInjectorFactory::Shared {
    enum class Stage { Idle, Asking, Granted };

    explicit Shared(std::uint32_t portal_version) : version(portal_version) {}
    ~Shared() {
        if (compose) xkb_compose_table_unref(compose);
    }

    // Runs on its own thread: the call returns only once the person answered the dialog.
    void ask() {
        std::filesystem::path token_path;
        {
            std::lock_guard lock(mutex);
            token_path = token_file;
        }
        const bool keeps_consent = version >= 2 && !token_path.empty();
        const std::string token = keeps_consent ? read_token(token_path) : std::string();
        auto started = RemoteDesktopSession::start(version, token);
        // Each outcome is logged under the lock that records it: whoever reads the line finds
        // the outcome, and whoever finds the outcome has had the line already.
        if (!started) {
            std::lock_guard lock(mutex);
            stage = Stage::Idle;
            refusal = started.error().text;
            log_area("teclado", "o portal não deu acesso ao teclado: " + refusal);
            return;
        }
        std::shared_ptr<RemoteDesktopSession> granted = std::move(*started);
        if (keeps_consent && !granted->restore_token().empty()) {
            if (auto kept = write_token(token_path, granted->restore_token()); !kept) {
                log_area("teclado", "não guardei a permissão do portal: " + kept.error().text);
            }
        }
        // Read here rather than at start-up: only injectors, made once a session started, use it.
        std::call_once(compose_read, [this] { compose = locale_compose_table(); });
        // The compositor drops the first key of a new session: a Shift that types nothing
        // goes first, then the compositor gets a moment to finish the new keyboard.
        (void)granted->keysym(XKB_KEY_Shift_L, true);
        (void)granted->keysym(XKB_KEY_Shift_L, false);
        std::this_thread::sleep_for(settle_time);
        {
            std::lock_guard lock(mutex);
            session = std::move(granted);
            stage = Stage::Granted;
            refusal.clear();
            log_area("teclado", "o portal deu acesso ao teclado");
        }
    }

    const std::uint32_t version;
    std::mutex mutex;
    Stage stage = Stage::Idle;
    std::shared_ptr<RemoteDesktopSession> session;
    std::string refusal;  // why the last request gave no session
    std::filesystem::path token_file;
    WaylandKeymap keymap;
    std::once_flag compose_read;
    xkb_compose_table* compose = nullptr;  // set before the first session is granted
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
        return down(*stroke);
    }

    Result<void> release(const KeyboardKey& key) override {
        auto stroke = stroke_of(key);
        if (!stroke) return stroke.error();
        return up(*stroke);
    }

    Result<void> click(const KeyboardKey& key) override {
        auto stroke = stroke_of(key);
        if (!stroke) return stroke.error();
        return strike(*stroke);
    }

    Result<void> type_text(std::string_view utf8) override {
        auto plan = key_plan();
        if (!plan) return plan.error();
        std::set<char32_t> skipped;
        for (std::size_t pos = 0; pos < utf8.size();) {
            const char32_t c = decode_utf8(utf8, pos);
            const std::uint32_t keysym = unicode_keysym(c);
            if (keysym == no_keysym) continue;  // control characters type nothing
            std::vector<KeyStroke> strokes;
            if (keysym == XKB_KEY_Return || keysym == XKB_KEY_Tab) {
                if (auto stroke = (*plan)->key(keysym)) strokes.push_back(*stroke);
            } else {
                strokes = (*plan)->text(c);
            }
            if (strokes.empty()) {
                if (skipped.insert(c).second) {
                    log_area("digitar", character_name(c) +
                                            " não está no teclado atual; ficou de fora");
                }
                continue;
            }
            for (const KeyStroke& stroke : strokes) {
                if (auto struck = strike(stroke); !struck) return struck;
            }
        }
        return {};
    }

    Result<void> click_media(MediaKey key) override {
        auto stroke = stroke_of_keysym(media_keysym(key), std::string(media_key_name(key)), false);
        if (!stroke) return stroke.error();
        return strike(*stroke);
    }

private:
    Result<XkbKeyPlan*> key_plan() {
        if (m_plan) return m_plan.get();
        auto keymap = m_shared->keymap.current();
        if (!keymap) return Error{"sem o mapa do teclado: " + keymap.error().text};
        m_plan = std::make_unique<XkbKeyPlan>(keymap->get(), m_shared->compose);
        return m_plan.get();
    }

    Result<KeyStroke> stroke_of(const KeyboardKey& key) {
        return stroke_of_keysym(key_keysym(key), key_name(key),
                                std::holds_alternative<CharKey>(key));
    }

    // Named keys are on every map; without one they still go as keysyms. A character needs
    // the map, or it might come out as another.
    Result<KeyStroke> stroke_of_keysym(std::uint32_t keysym, const std::string& name,
                                       bool character) {
        if (keysym == no_keysym) return Error{"tecla sem símbolo: " + name};
        auto plan = key_plan();
        if (!plan) {
            if (character) return plan.error();
            return KeyStroke{{}, {PlannedKey::Kind::Keysym, keysym}};
        }
        auto stroke = (*plan)->key(keysym);
        if (!stroke) return Error{"a tecla " + name + " não está no teclado atual"};
        return *stroke;
    }

    Result<void> send(const PlannedKey& key, bool pressed) {
        if (key.kind == PlannedKey::Kind::Keysym) return m_session->keysym(key.value, pressed);
        return m_session->keycode(key.value, pressed);
    }

    Result<void> down(const KeyStroke& stroke) {
        for (const PlannedKey& held : stroke.held) {
            if (auto sent = send(held, true); !sent) return sent;
        }
        return send(stroke.key, true);
    }

    // Every key goes up, even after a failure, so none stays held.
    Result<void> up(const KeyStroke& stroke) {
        Result<void> result = send(stroke.key, false);
        for (auto it = stroke.held.rbegin(); it != stroke.held.rend(); ++it) {
            auto sent = send(*it, false);
            if (result && !sent) result = sent;
        }
        return result;
    }

    Result<void> strike(const KeyStroke& stroke) {
        if (auto pressed = down(stroke); !pressed) {
            (void)up(stroke);
            return pressed;
        }
        return up(stroke);
    }

    std::shared_ptr<RemoteDesktopSession> m_session;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<XkbKeyPlan> m_plan;  // the map as it was when the injector first needed it
};

}  // namespace

PortalKeyInjectorFactory::PortalKeyInjectorFactory(std::uint32_t portal_version)
    : m_shared(std::make_shared<Shared>(portal_version)) {}

PortalKeyInjectorFactory::~PortalKeyInjectorFactory() = default;

void PortalKeyInjectorFactory::keep_state_in(const std::filesystem::path& folder) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->token_file = folder / token_file_name;
}

Result<std::unique_ptr<KeyInjector>> PortalKeyInjectorFactory::create(TrustPrompt prompt) {
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->stage == Shared::Stage::Granted) {
        if (!m_shared->session->closed()) {
            return std::unique_ptr<KeyInjector>(
                std::make_unique<PortalKeyInjector>(m_shared->session, m_shared));
        }
        m_shared->session.reset();
        m_shared->stage = Shared::Stage::Idle;
        m_shared->refusal = "a sessão do portal terminou";
    }
    if (m_shared->stage == Shared::Stage::Asking) {
        return Error{"esperando a resposta ao pedido de acesso ao teclado"};
    }
    if (prompt == TrustPrompt::Never) {
        if (m_shared->refusal.empty()) return Error{"o portal ainda não deu acesso ao teclado"};
        return Error{"o portal não deu acesso ao teclado: " + m_shared->refusal};
    }
    m_shared->stage = Shared::Stage::Asking;
    log_area("teclado", "pedindo acesso ao teclado ao portal RemoteDesktop");
    auto asking = spawn_detached("ferrowave-portal", [shared = m_shared] { shared->ask(); });
    if (!asking) {
        m_shared->stage = Shared::Stage::Idle;
        return Error{"não consegui pedir acesso ao teclado: " + asking.error().text};
    }
    return Error{"pedi acesso ao teclado ao portal; esperando a resposta"};
}

}  // namespace fw
