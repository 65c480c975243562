// Keys and typed text through the RemoteDesktop portal into a native GTK window on headless
// mutter. Each suite is one keyboard layout and runs in one process with one desktop, which
// mutter's layout is read once as it starts; every test has its own portal session, answered
// over AT-SPI as a person would, and its own window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "actions/system_action_runner.h"
#include "config/config_json.h"
#include "config/config_validate.h"
#include "core/unicode.h"
#include "platform/fakes/fake_opener.h"
#include "platform/linux/portal_key_injector.h"
#include "platform/linux/remote_desktop_portal.h"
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
    static void start_desktop(const std::string& layout) {
        s_desktop = std::make_unique<test::WaylandDesktop>(layout);
    }
    static void TearDownTestSuite() { s_desktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(s_desktop && s_desktop->running()) << (s_desktop ? s_desktop->log() : "");
        m_logger = std::make_unique<test::KeyLogger>();
        // The window gets the keyboard focus only once a session has made a keyboard.
        ASSERT_TRUE(m_logger->wait_for_line("ready")) << lines();
    }

    // Injectors whose portal session has started: asked for, consented to in the dialog.
    std::unique_ptr<PortalKeyInjectorFactory> trusted_injectors() {
        auto offer = probe_remote_desktop_portal();
        EXPECT_TRUE(offer && offer->keyboard) << (offer ? "" : offer.error().text);
        auto injectors = std::make_unique<PortalKeyInjectorFactory>(offer ? offer->version : 1);
        EXPECT_FALSE(accessibility_granted(*injectors, TrustPrompt::Never));
        // Asking shows the dialog; the answer comes later.
        EXPECT_FALSE(accessibility_granted(*injectors, TrustPrompt::Allow));
        auto answered = s_desktop->answer_consent(true);
        EXPECT_TRUE(answered.ok()) << answered.error().text;
        EXPECT_TRUE(test::eventually(
            [&] { return accessibility_granted(*injectors, TrustPrompt::Never); }, consent_limit))
            << s_desktop->log();
        // The session's keyboard focuses the window.
        EXPECT_TRUE(m_logger->wait_for_focus()) << lines();
        return injectors;
    }

    std::string lines() {
        std::string out = "window:\n";
        for (const std::string& line : m_logger->lines()) out += line + "\n";
        return out;
    }

    static std::unique_ptr<test::WaylandDesktop> s_desktop;
    std::unique_ptr<test::KeyLogger> m_logger;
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
    static void SetUpTestSuite() { start_desktop("fr"); }
};

// The real program with a simulated deck whose first keys type text and run Ctrl+A.
TEST_F(PortugueseLayout, DeckKeysTypeAccentedTextAndRunCtrlAThroughThePortal) {
    test::TempDir home;
    test::EnvGuard config_home("XDG_CONFIG_HOME", (home / "config").string());
    Config config = default_config();
    config.setup_done = true;
    config.pages[0].keys[0] = KeyConfig{"Texto", action::Text{"ação é ok"}};
    config.pages[0].keys[1] = KeyConfig{"Tudo", action::Hotkey{"ctrl+a"}};
    std::filesystem::create_directories(home / "config" / "com.ferrowave.desktop");
    test::write_file(home / "config" / "com.ferrowave.desktop" / "config.json",
                     config_to_pretty_json(config));

    DeckSim::Options options;
    options.link = home / "deck";
    auto deck = DeckSim::create(std::move(options));
    ASSERT_TRUE(deck.ok()) << deck.error().text;
    test::EnvGuard port("FERROWAVE_DECK_PORT", (home / "deck").string());

    const auto log_file = home / "program.log";
    test::ChildProcess program({std::string(FW_BINARY_DIR) + "/ferrowave", "--autostart"},
                               log_file);
    ASSERT_TRUE(program.started());
    auto log = [&] { return test::read_file(log_file); };
    auto logged = [&](const std::string& line) {
        return test::eventually([&] { return log().find(line + "\n") != std::string::npos; },
                                consent_limit);
    };
    ASSERT_TRUE(logged("ferrowave: teclado: sessão Wayland: portal RemoteDesktop (versão 1)"))
        << log();
    // The page on the deck's screen: the engine runs.
    ASSERT_TRUE((*deck)->wait_for_received(4, patience)) << log();

    // The first key finds no session: the desktop asks the person, and the key does nothing.
    ASSERT_TRUE((*deck)->press(0).ok());
    ASSERT_TRUE(logged("ferrowave: teclado: pedindo acesso ao teclado ao portal RemoteDesktop"))
        << log();
    EXPECT_TRUE(logged("ferrowave: ação Text { text: \"ação é ok\" } falhou: sem acesso ao "
                       "teclado: pedi acesso ao teclado ao portal; esperando a resposta"))
        << log();
    auto answered = s_desktop->answer_consent(true);
    ASSERT_TRUE(answered.ok()) << answered.error().text;
    ASSERT_TRUE(logged("ferrowave: teclado: o portal deu acesso ao teclado")) << log();
    ASSERT_TRUE(m_logger->wait_for_focus()) << lines();
    EXPECT_EQ(m_logger->text(), "");

    ASSERT_TRUE((*deck)->press(0).ok());
    EXPECT_TRUE(m_logger->wait_for_text("ação é ok")) << lines() << log();
    ASSERT_TRUE((*deck)->press(1).ok());
    EXPECT_TRUE(m_logger->wait_for_line("selection ação é ok")) << lines() << log();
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
    auto asked = injectors->create(TrustPrompt::Allow);
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error().text, "pedi acesso ao teclado ao portal; esperando a resposta");
    auto waiting = injectors->create(TrustPrompt::Allow);
    ASSERT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.error().text, "esperando a resposta ao pedido de acesso ao teclado");

    ASSERT_TRUE(s_desktop->answer_consent(false).ok());
    ASSERT_TRUE(log.wait_for("teclado: o portal não deu acesso ao teclado: o pedido foi recusado",
                             consent_limit));
    auto refused = injectors->create(TrustPrompt::Never);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "o portal não deu acesso ao teclado: o pedido foi recusado");

    // Asking again shows the dialog again.
    EXPECT_FALSE(accessibility_granted(*injectors, TrustPrompt::Allow));
    ASSERT_TRUE(s_desktop->answer_consent(true).ok());
    EXPECT_TRUE(test::eventually(
        [&] { return accessibility_granted(*injectors, TrustPrompt::Never); }, consent_limit));
}

// us has no dead keys: what it cannot type is left out; Ctrl+A is Ctrl with the A key.
TEST_F(UsLayout, CtrlAIsTheAKeyAndAccentsAreLeftOut) {
    auto injectors = trusted_injectors();
    FakeOpener opener;
    SystemActionRunner runner(*injectors, opener);
    test::LogCapture log;
    runner.run(action::Text{"ação é ok"});
    EXPECT_TRUE(m_logger->wait_for_text("ao  ok")) << lines();
    runner.run(action::Hotkey{"ctrl+a"});
    EXPECT_TRUE(m_logger->wait_for_line("selection ao  ok")) << lines();
    // The Control modifier (4) with the key at the A position (38).
    EXPECT_TRUE(m_logger->wait_for_line("key a 4 38")) << lines();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "digitar: \"ç\" (U+00E7) não está no teclado atual; ficou de fora",
                  "digitar: \"ã\" (U+00E3) não está no teclado atual; ficou de fora",
                  "digitar: \"é\" (U+00E9) não está no teclado atual; ficou de fora"}));
}

// On azerty the A key sits where us has Q: the hotkey follows the letter, not the position.
// ç and é have keys of their own; the tilde is no dead key there, so ã is left out.
TEST_F(FrenchLayout, CtrlAIsTheAKeyWhereverTheLayoutHasIt) {
    auto injectors = trusted_injectors();
    FakeOpener opener;
    SystemActionRunner runner(*injectors, opener);
    test::LogCapture log;
    runner.run(action::Text{"ação é ok"});
    EXPECT_TRUE(m_logger->wait_for_text("aço é ok")) << lines();
    runner.run(action::Hotkey{"ctrl+a"});
    EXPECT_TRUE(m_logger->wait_for_line("selection aço é ok")) << lines();
    EXPECT_TRUE(m_logger->wait_for_line("key a 4 24")) << lines();
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "digitar: \"ã\" (U+00E3) não está no teclado atual; ficou de fora"});
}

}  // namespace
}  // namespace fw
