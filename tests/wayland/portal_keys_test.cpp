// Keys and typed text through the RemoteDesktop portal into a native GTK window on headless
// mutter. Each suite is one keyboard layout and runs in one process with one desktop, which
// mutter's layout is read once as it starts; every test has its own portal session, answered
// over AT-SPI as a person would, and its own window.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "actions/system_action_runner.h"
#include "config/config_json.h"
#include "config/config_validate.h"
#include "core/unicode.h"
#include "platform/fakes/fake_opener.h"
#include "platform/linux/keys/wayland/portal_key_injector.h"
#include "platform/linux/keys/wayland/remote_desktop_portal.h"
#include "support/deck_sim.h"
#include "support/log_capture.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "wayland_desktop.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using test::patience;

// The portal answers once the person did; the desktop may take its time on a busy machine.
constexpr auto consent_limit = 30s;

class PortalKeys : public ::testing::Test {
protected:
    static void start_desktop(const std::string& layout, test::WaylandDesktop::Xwayland xwayland =
                                                             test::WaylandDesktop::Xwayland::Off) {
        s_desktop = std::make_unique<test::WaylandDesktop>(layout, xwayland);
    }
    static void TearDownTestSuite() { s_desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_desktop && s_desktop->running()) << (s_desktop ? s_desktop->log() : "");
        m_logger = std::make_unique<test::KeyLogger>();
        // The window gets the keyboard focus only once a session has made a keyboard.
        ASSERT_TRUE(m_logger->wait_for_line("ready")) << lines();
    }

    // Injectors whose portal session has started: asked for, consented to in the dialog.
    // By default a keyboard whose Caps Lock light is off, as on a desktop with one.
    std::unique_ptr<PortalKeyInjectorFactory> trusted_injectors(
        std::optional<PortalKeyInjectorFactory::Options> chosen = std::nullopt) {
        PortalKeyInjectorFactory::Options options;
        if (chosen) {
            options = *chosen;
        } else {
            std::filesystem::create_directories(m_lights / "input0::capslock");
            test::write_file(m_lights / "input0::capslock" / "brightness", "0\n");
            options.lights = m_lights.path();
        }
        auto offer = probe_remote_desktop_portal();
        EXPECT_TRUE(offer && offer->keyboard) << (offer ? "" : offer.error().text);
        auto injectors =
            std::make_unique<PortalKeyInjectorFactory>(offer ? offer->version : 1, options);
        EXPECT_FALSE(accessibility_granted(*injectors, TrustPrompt::Never));
        // Asking shows the dialog; the answer comes later.
        EXPECT_FALSE(accessibility_granted(*injectors, TrustPrompt::Request));
        auto answered = s_desktop->answer_consent(true);
        EXPECT_TRUE(answered.ok()) << answered.error().text;
        EXPECT_TRUE(test::eventually(
            [&] { return accessibility_granted(*injectors, TrustPrompt::Never); }, consent_limit))
            << s_desktop->log();
        // The session's keyboard focuses the window.
        EXPECT_TRUE(m_logger->wait_for_focus()) << lines();
        return injectors;
    }

    // Replaces the window with an X11 one under Xwayland.
    void open_x11_window() {
        m_logger = std::make_unique<test::KeyLogger>(*s_desktop);
        ASSERT_TRUE(m_logger->wait_for_line("ready")) << lines() << s_desktop->log();
    }

    std::string lines() {
        std::string out = "window:\n";
        for (const std::string& line : m_logger->lines()) out += line + "\n";
        return out;
    }

    static std::unique_ptr<test::WaylandDesktop> s_desktop;
    std::unique_ptr<test::KeyLogger> m_logger;
    test::TempDir m_lights;
};

std::unique_ptr<test::WaylandDesktop> PortalKeys::s_desktop;

class PortugueseLayout : public PortalKeys {
protected:
    static void SetUpTestSuite() { start_desktop("pt"); }
};

class UsLayout : public PortalKeys {
protected:
    static void SetUpTestSuite() { start_desktop("us"); }
};

class FrenchLayout : public PortalKeys {
protected:
    static void SetUpTestSuite() { start_desktop("fr", test::WaylandDesktop::Xwayland::On); }
};

class GermanLayout : public PortalKeys {
protected:
    static void SetUpTestSuite() { start_desktop("de", test::WaylandDesktop::Xwayland::On); }
};

class BrazilianAndUsLayouts : public PortalKeys {
protected:
    static void SetUpTestSuite() { start_desktop("br,us"); }
};

// The real program with a simulated deck whose keys are configured; stopped by its PID.
class DeckProgram {
public:
    explicit DeckProgram(std::vector<KeyConfig> keys) {
        m_config_home = std::make_unique<test::EnvGuard>("XDG_CONFIG_HOME",
                                                         (m_home / "config").string());
        Config config = default_config();
        config.setup_done = true;
        for (std::size_t i = 0; i < keys.size(); ++i) config.pages[0].keys[i] = keys[i];
        std::filesystem::create_directories(m_home / "config" / "com.ferrowave.desktop");
        test::write_file(m_home / "config" / "com.ferrowave.desktop" / "config.json",
                         config_to_pretty_json(config));
        DeckSim::Options options;
        options.link = m_home / "deck";
        auto deck = DeckSim::create(std::move(options));
        if (!deck) return;
        m_deck = std::move(*deck);
        m_port = std::make_unique<test::EnvGuard>("FERROWAVE_DECK_PORT",
                                                  (m_home / "deck").string());
        m_program = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{std::string(FW_BINARY_DIR) + "/ferrowave", "--autostart"},
            m_home / "program.log");
    }

    // Started, and the engine runs: the page is on the deck's screen.
    bool ready() {
        return m_deck && m_program && m_program->started() &&
               m_deck->wait_for_received(4, patience);
    }
    DeckSim& deck() { return *m_deck; }
    test::ChildProcess& process() { return *m_program; }
    std::string log() const { return test::read_file(m_home / "program.log"); }
    bool logged(const std::string& line) const {
        return test::eventually([&] { return log().find(line + "\n") != std::string::npos; },
                                consent_limit);
    }

private:
    test::TempDir m_home;
    std::unique_ptr<test::EnvGuard> m_config_home;
    std::unique_ptr<DeckSim> m_deck;
    std::unique_ptr<test::EnvGuard> m_port;
    std::unique_ptr<test::ChildProcess> m_program;
};

constexpr const char* asking_line =
    "ferrowave: teclado: pedindo acesso ao teclado ao portal RemoteDesktop";
constexpr const char* granted_line = "ferrowave: teclado: o portal deu acesso ao teclado";

// The real program with a simulated deck whose first keys type text and run Ctrl+A. The first
// key asks for consent, waits for it and then types.
TEST_F(PortugueseLayout, DeckKeysTypeAccentedTextAndRunCtrlAThroughThePortal) {
    DeckProgram program({KeyConfig{"Texto", action::Text{"ação é ok"}},
                         KeyConfig{"Tudo", action::Hotkey{"ctrl+a"}}});
    ASSERT_TRUE(program.ready()) << program.log();
    ASSERT_TRUE(program.logged("ferrowave: teclado: sessão Wayland: portal RemoteDesktop (versão 1)"))
        << program.log();

    ASSERT_TRUE(program.deck().press(0).ok());
    ASSERT_TRUE(program.logged(asking_line)) << program.log();
    auto answered = s_desktop->answer_consent(true);
    ASSERT_TRUE(answered.ok()) << answered.error().text;
    ASSERT_TRUE(program.logged(granted_line)) << program.log();
    EXPECT_TRUE(m_logger->wait_for_text("ação é ok")) << lines() << program.log();
    ASSERT_TRUE(program.deck().press(1).ok());
    EXPECT_TRUE(m_logger->wait_for_line("selection ação é ok")) << lines() << program.log();
    EXPECT_EQ(program.log().find("falhou"), std::string::npos) << program.log();
}

// The program dies between the press and the release of a capital: the compositor lets go of
// every key of its session, so the next program's lower case stays lower case.
TEST_F(PortugueseLayout, AProgramKilledWhileTypingLeavesNoKeyHeld) {
    std::string capitals;
    for (int i = 0; i < 40; ++i) capitals += "ABCDEFGHIJ";
    for (int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        {
            DeckProgram program({KeyConfig{"Texto", action::Text{capitals}}});
            ASSERT_TRUE(program.ready()) << program.log();
            ASSERT_TRUE(program.deck().press(0).ok());
            ASSERT_TRUE(program.logged(asking_line)) << program.log();
            ASSERT_TRUE(s_desktop->answer_consent(true).ok());
            // Stopped as soon as the window has seen a capital, in the middle of the text.
            ASSERT_TRUE(m_logger->wait_for([](const std::string& line) {
                return line.starts_with("text ") && line.size() > 5;
            })) << lines();
            ::kill(program.process().pid(), SIGSTOP);
            ::kill(program.process().pid(), signal);
            ::kill(program.process().pid(), SIGCONT);
            ASSERT_TRUE(program.process().wait_exit(patience).has_value()) << program.log();
        }
        const std::string before = m_logger->text();
        ASSERT_FALSE(before.empty());
        auto injectors = trusted_injectors();
        auto injector = injectors->create(TrustPrompt::Never);
        ASSERT_TRUE(injector.ok()) << injector.error().text;
        ASSERT_TRUE((*injector)->type_text("abc").ok());
        // Capitals the program sent before it died may still reach the window before "abc".
        EXPECT_TRUE(m_logger->wait_for([&](const std::string& line) {
            if (!line.starts_with("text " + before) || !line.ends_with("abc") ||
                line.size() < 8 + before.size()) {
                return false;
            }
            const std::string late =
                line.substr(5 + before.size(), line.size() - 8 - before.size());
            return late.find_first_not_of("ABCDEFGHIJ") == std::string::npos;
        })) << lines();
    }
}

// The portal's backend dies: one line; the next key asks again and then types.
TEST_F(PortugueseLayout, ABackendThatDiedIsNoticedAndAskedAgain) {
    DeckProgram program({KeyConfig{"Texto", action::Text{"ok"}}});
    ASSERT_TRUE(program.ready()) << program.log();
    ASSERT_TRUE(program.deck().press(0).ok());
    ASSERT_TRUE(program.logged(asking_line)) << program.log();
    ASSERT_TRUE(s_desktop->answer_consent(true).ok());
    ASSERT_TRUE(m_logger->wait_for_text("ok")) << lines() << program.log();

    auto restarted = s_desktop->restart_portal_backend();
    ASSERT_TRUE(restarted.ok()) << restarted.error().text;
    const std::string ended =
        "ferrowave: teclado: a sessão do portal terminou (o portal saiu do barramento "
        "(org.freedesktop.impl.portal.desktop.gnome)); a próxima tecla pede acesso de novo";
    ASSERT_TRUE(program.logged(ended)) << program.log();
    ASSERT_TRUE(program.deck().press(0).ok());
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string log = program.log();
            std::size_t count = 0;
            for (auto at = log.find(asking_line); at != std::string::npos;
                 at = log.find(asking_line, at + 1)) {
                ++count;
            }
            return count == 2;
        },
        consent_limit))
        << program.log();
    ASSERT_TRUE(s_desktop->answer_consent(true).ok());
    EXPECT_TRUE(m_logger->wait_for_text("okok")) << lines() << program.log();
    const std::string log = program.log();
    EXPECT_EQ(log.find(ended), log.rfind(ended)) << log;
}

TEST_F(PortugueseLayout, LongTextArrivesExactFromTheFirstKey) {
    // Every level of the pt layout: plain, Shift, AltGr (€ needs its legacy keysym), Shift+AltGr
    // (Ω), and dead keys (ã, é, ê, à).
    const std::string sentence = "Ação é ok: Ω €5, ß; à vista, pêssego! \"Ç\" (1-2) ";
    std::string text;
    for (std::size_t count = 0, pos = 0; count < 200; ++count) {
        if (pos == sentence.size()) pos = 0;
        append_utf8(text, decode_utf8(sentence, pos));
    }
    std::size_t characters = 0;
    for (std::size_t p = 0; p < text.size(); ++characters) decode_utf8(text, p);
    ASSERT_EQ(characters, 200u);

    auto injectors = trusted_injectors();
    auto injector = injectors->create(TrustPrompt::Never);
    ASSERT_TRUE(injector.ok()) << injector.error().text;
    test::LogCapture log;
    ASSERT_TRUE((*injector)->type_text(text).ok());
    EXPECT_TRUE(m_logger->wait_for_text(text)) << lines() << s_desktop->log();
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(PortugueseLayout, ACharacterTheLayoutLacksIsLeftOutWithOneLogLine) {
    auto injectors = trusted_injectors();
    auto injector = injectors->create(TrustPrompt::Never);
    ASSERT_TRUE(injector.ok()) << injector.error().text;
    test::LogCapture log;
    ASSERT_TRUE((*injector)->type_text("aжжb.").ok());
    EXPECT_TRUE(m_logger->wait_for_text("ab.")) << lines();
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "digitar: \"ж\" (U+0436) não está no teclado atual; ficou de fora"});
}

TEST_F(PortugueseLayout, RefusedConsentLeavesTheProgramUntrustedUntilAskedAgain) {
    auto injectors = std::make_unique<PortalKeyInjectorFactory>(1);
    test::LogCapture log;
    auto asked = injectors->create(TrustPrompt::Request);
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error().text, "pedi acesso ao teclado ao portal; esperando a resposta");
    auto waiting = injectors->create(TrustPrompt::Request);
    ASSERT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.error().text, "esperando a resposta ao pedido de acesso ao teclado");

    ASSERT_TRUE(s_desktop->answer_consent(false).ok());
    ASSERT_TRUE(log.wait_for("teclado: o portal não deu acesso ao teclado: o pedido foi recusado",
                             consent_limit));
    auto refused = injectors->create(TrustPrompt::Never);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "o portal não deu acesso ao teclado: o pedido foi recusado");

    // Keys do not ask again; the person's request shows the dialog again.
    EXPECT_FALSE(accessibility_granted(*injectors, TrustPrompt::Allow));
    EXPECT_FALSE(accessibility_granted(*injectors, TrustPrompt::Request));
    ASSERT_TRUE(s_desktop->answer_consent(true).ok());
    EXPECT_TRUE(test::eventually(
        [&] { return accessibility_granted(*injectors, TrustPrompt::Never); }, consent_limit));
}

// Caps Lock turned on by another keyboard: text keeps its case, whether the keyboards' lights
// tell the state or nothing does.
TEST_F(PortugueseLayout, CapsLockOnLeavesTheCaseOfTheTextAlone) {
    // Another client's keyboard locks Caps Lock (evdev 58) on the seat.
    std::unique_ptr<RemoteDesktopSession> other;
    std::thread asking([&] {
        auto started = RemoteDesktopSession::start({});
        if (started) other = std::move(*started);
    });
    ASSERT_TRUE(s_desktop->answer_consent(true).ok());
    asking.join();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->send_keycode_and_wait(58, true).ok());
    ASSERT_TRUE(other->send_keycode_and_wait(58, false).ok());

    test::TempDir lights;
    std::filesystem::create_directories(lights / "input3::capslock");
    test::write_file(lights / "input3::capslock" / "brightness", "1\n");
    std::string expected;
    for (bool known : {false, true}) {
        SCOPED_TRACE(known ? "lights" : "no lights");
        PortalKeyInjectorFactory::Options options;
        options.lights = known ? lights.path() : lights / "none";
        auto injectors = trusted_injectors(options);
        auto injector = injectors->create(TrustPrompt::Never);
        ASSERT_TRUE(injector.ok()) << injector.error().text;
        ASSERT_TRUE((*injector)->type_text("Olá, Mundo! ").ok());
        expected += "Olá, Mundo! ";
        EXPECT_TRUE(m_logger->wait_for_text(expected)) << lines();
    }
    // Caps Lock is left on, as it was found.
    auto injectors = trusted_injectors(PortalKeyInjectorFactory::Options{});
    auto injector = injectors->create(TrustPrompt::Never);
    ASSERT_TRUE(injector.ok());
    ASSERT_TRUE((*injector)->click(CharKey{U'x'}).ok());
    EXPECT_TRUE(m_logger->wait_for_text(expected + "X")) << lines();
    ASSERT_TRUE(other->send_keycode_and_wait(58, true).ok());
    ASSERT_TRUE(other->send_keycode_and_wait(58, false).ok());
}

// F13 is not on the usual map (its key carries XF86Tools): it goes by its key code.
TEST_F(PortugueseLayout, F13ReachesTheWindowByItsKeyCode) {
    auto injectors = trusted_injectors();
    FakeOpener opener;
    SystemActionRunner runner(*injectors, opener);
    test::LogCapture log;
    runner.run(action::Hotkey{"f13"});
    EXPECT_TRUE(m_logger->wait_for([](const std::string& line) {
        return line.starts_with("key ") && line.ends_with(" 191");
    })) << lines();
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// us has no dead keys: what it cannot type is left out; Ctrl+A is Ctrl with the A key. € is
// only on KEY_EURO (443): Wayland programs get it, and a line says X11 programs do not.
TEST_F(UsLayout, CtrlAIsTheAKeyAndAccentsAreLeftOut) {
    auto injectors = trusted_injectors();
    FakeOpener opener;
    SystemActionRunner runner(*injectors, opener);
    test::LogCapture log;
    runner.run(action::Text{"ação é ok 5€"});
    EXPECT_TRUE(m_logger->wait_for_text("ao  ok 5€")) << lines();
    runner.run(action::Hotkey{"ctrl+a"});
    EXPECT_TRUE(m_logger->wait_for_line("selection ao  ok 5€")) << lines();
    // The Control modifier (4) with the key at the A position (38).
    EXPECT_TRUE(m_logger->wait_for_line("key a 4 38")) << lines();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "digitar: \"ç\" (U+00E7) não está no teclado atual; ficou de fora",
                  "digitar: \"ã\" (U+00E3) não está no teclado atual; ficou de fora",
                  "digitar: \"é\" (U+00E9) não está no teclado atual; ficou de fora",
                  "digitar: \"€\" (U+20AC) só está numa tecla que programas X11 não recebem"}));
}

// A program in a pt_BR locale, whose compose table makes dead_acute + c a ç where GTK makes it
// a ć: the cedilla comes from dead_cedilla or nowhere. In a native GTK window, then in an X11
// one under Xwayland, which gets no key code above 255 (the usual map has € on 443 too).
TEST_F(GermanLayout, CedillaNeverComesOutAsCAcute) {
    for (bool x11 : {false, true}) {
        SCOPED_TRACE(x11 ? "X11 window" : "Wayland window");
        if (x11) open_x11_window();
        test::EnvGuard locale("LC_ALL", "pt_BR.UTF-8");
        auto injectors = trusted_injectors();
        auto injector = injectors->create(TrustPrompt::Never);
        ASSERT_TRUE(injector.ok()) << injector.error().text;
        test::LogCapture log;
        ASSERT_TRUE((*injector)->type_text("ação ÇÃO €").ok());
        EXPECT_TRUE(m_logger->wait_for_text("aço ÇO €")) << lines();
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "digitar: \"ã\" (U+00E3) não está no teclado atual; ficou de fora",
                      "digitar: \"Ã\" (U+00C3) não está no teclado atual; ficou de fora"}));
    }
}

// Two layouts and no switcher: the compositor keeps the first, br, whose accents all type.
TEST_F(BrazilianAndUsLayouts, TheActiveLayoutTypesItsAccents) {
    auto injectors = trusted_injectors();
    auto injector = injectors->create(TrustPrompt::Never);
    ASSERT_TRUE(injector.ok()) << injector.error().text;
    test::LogCapture log;
    ASSERT_TRUE((*injector)->type_text("ação é ok").ok());
    EXPECT_TRUE(m_logger->wait_for_text("ação é ok")) << lines();
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// On azerty the A key sits where us has Q: the hotkey follows the letter, not the position.
// ç and é have keys of their own; the tilde is no dead key there, so ã is left out. In a native
// GTK window, then in an X11 one under Xwayland.
TEST_F(FrenchLayout, CtrlAIsTheAKeyWhereverTheLayoutHasIt) {
    for (bool x11 : {false, true}) {
        SCOPED_TRACE(x11 ? "X11 window" : "Wayland window");
        if (x11) open_x11_window();
        test::EnvGuard locale("LC_ALL", "pt_BR.UTF-8");
        auto injectors = trusted_injectors();
        FakeOpener opener;
        SystemActionRunner runner(*injectors, opener);
        test::LogCapture log;
        runner.run(action::Text{"ação é ok ÇÃO €"});
        EXPECT_TRUE(m_logger->wait_for_text("aço é ok O €")) << lines();
        runner.run(action::Hotkey{"ctrl+a"});
        EXPECT_TRUE(m_logger->wait_for_line("selection aço é ok O €")) << lines();
        EXPECT_TRUE(m_logger->wait_for_line("key a 4 24")) << lines();
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "digitar: \"ã\" (U+00E3) não está no teclado atual; ficou de fora",
                      "digitar: \"Ç\" (U+00C7) não está no teclado atual; ficou de fora",
                      "digitar: \"Ã\" (U+00C3) não está no teclado atual; ficou de fora"}));
    }
}

}  // namespace
}  // namespace fw
