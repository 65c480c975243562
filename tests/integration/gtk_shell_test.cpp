// The GTK shell with the real embedded page, under a private Xvfb.
#include "platform/app_shell.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <mutex>

#include "shell/app_context.h"
#include "support/services.h"

namespace fw {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The configuration get_config hands to the page: one page with 12 empty key slots, two pots, and
// setup marked as done. ordered_json keeps the keys in the order written.
ordered_json default_config_json() {
    ordered_json keys = ordered_json::array();
    for (int i = 0; i < 12; ++i) keys.push_back(nullptr);
    return {{"version", 1},
            {"pages", {{{"name", "Início"}, {"keys", keys}}}},
            {"pots",
             {{{"label", "Volume"}, {"target", {{"type", "master"}}}},
              {{"label", "Mic"}, {"target", {{"type", "mic"}}}}}},
            {"virtualMic", false},
            {"micDevice", nullptr},
            {"autostart", true},
            {"setupDone", true}};
}

class GtkShellTest : public ::testing::Test {
protected:
    // GTK keeps its display for the life of the process, so the suite shares one.
    static void SetUpTestSuite() { s_x = new test::XvfbServer(); }
    // Deletes the shared Xvfb server once every test in the suite has run.
    static void TearDownTestSuite() {
        delete s_x;
        s_x = nullptr;
    }

    // Each test gets a fresh context and shell on the shared display; every request the page sends
    // goes through handle.
    void SetUp() override {
        ASSERT_TRUE(s_x->running());
        m_context = build_app_context(embedded_page_assets());
        auto shell = make_gtk_shell(editor_page(m_context), [this](CommandRequest&& request) {
            return handle(request.name, request.responder);
        });
        ASSERT_TRUE(shell.ok()) << shell.error().text;
        m_shell = std::move(*shell);
    }

    // Records each command name under the lock, then answers only the six startup queries; any
    // other name returns false, leaving the answer to the shell.
    bool handle(const std::string& name, Responder& respond) {
        {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(name);
        }
        if (name == "get_config") respond.success(default_config_json());
        else if (name == "config_error") respond.success(nullptr);
        else if (name == "device_status") respond.success(false);
        else if (name == "platform") respond.success("macos");
        else if (name == "app_info")
            respond.success({{"version", "1.0.0"}, {"firmware", nullptr}, {"supportedFirmware", 1}});
        else if (name == "virtual_mic_device") respond.success(nullptr);
        else return false;
        return true;
    }

    // Runs the main loop until check() holds or the deadline passes.
    bool run_until(std::function<bool()> check, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Each pass runs one non-blocking main-loop iteration, then the check, then sleeps 2 ms,
        // so callbacks from the page are dispatched on this thread between checks.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            g_main_context_iteration(nullptr, FALSE);
            if (check()) return true;
            g_usleep(2000);
        }
        return false;
    }

    // Evaluates code in the page and waits for its JSON answer.
    std::string evaluate(const std::string& code) {
        // The callback sets answer during run_until; if 30 s pass without one, "<error>" is
        // returned, the same as for a failed evaluation. Results are JSON text, so strings come
        // back in quotes.
        std::optional<Result<std::string>> answer;
        m_shell->evaluate_in_editor(code, [&](Result<std::string> r) { answer = std::move(r); });
        run_until([&] { return answer.has_value(); });
        if (!answer || !answer->ok()) return "<error>";
        return answer->value();
    }

    std::vector<std::string> commands() {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

    static inline test::XvfbServer* s_x = nullptr;
    AppContext m_context;
    std::unique_ptr<AppShell> m_shell;
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
};

TEST_F(GtkShellTest, PageLoadsFromTheAppSchemeAndAsksInOrder) {
    m_shell->show_editor_window();
    // The page sends its six startup queries in a fixed order, and the comparison checks that
    // order.
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    EXPECT_EQ(commands(), (std::vector<std::string>{"get_config", "config_error", "device_status",
                                                    "platform", "app_info", "virtual_mic_device"}));
    EXPECT_EQ(evaluate("location.href"), "\"ferrowave://localhost/\"");
    EXPECT_EQ(evaluate("document.title"), "\"ferrowave\"");
}

TEST_F(GtkShellTest, EventsReachThePageInOrder) {
    m_shell->show_editor_window();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    // Reads the connection indicator's text again each time it is called.
    auto status = [&] {
        return evaluate("document.querySelector('[data-testid=connection]').innerText");
    };
    // The page starts disconnected because device_status answered false.
    ASSERT_TRUE(run_until([&] { return status().find("desconectado") != std::string::npos; }));
    m_shell->emit_all("device-status", true);
    m_shell->emit_all("firmware", 2);
    // Firmware 2 is newer than the supportedFirmware 1 from app_info, so the indicator shows the
    // old-firmware text; firmware 1 then shows connected. The leading quote keeps "desconectado"
    // from matching, since the JSON answer starts with a quote.
    ASSERT_TRUE(run_until([&] { return status().find("firmware antigo") != std::string::npos; }));
    m_shell->emit_all("firmware", 1);
    ASSERT_TRUE(run_until([&] { return status().find("\"conectado") != std::string::npos; }))
        << status();
}

TEST_F(GtkShellTest, UnknownAndRefusedCommandsAnswerErrors) {
    m_shell->show_editor_window();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    // Posts four commands straight through the page's IPC bridge and collects each answer; the
    // trailing 0 gives the script a plain value to return.
    evaluate(R"(window.__probe = [];
        for (const [cmd, args] of [['no_such', {}], ['Get_config', {}],
                                   ['plugin:opener|open_url', {url: 'file:///etc/passwd'}],
                                   ['plugin:autostart|enable', {}]]) {
          window.__FERROWAVE_IPC__.post({cmd, args}).then((r) => window.__probe.push(r));
        }
        0)");
    // Waits until all four answers have arrived.
    ASSERT_TRUE(run_until([&] { return evaluate("window.__probe.length") == "4"; }));
    std::string probe = evaluate("window.__probe");
    // Names match exactly, so a different letter case is not found, and the two plugin commands
    // are refused instead of run.
    EXPECT_NE(probe.find("command no_such not found"), std::string::npos) << probe;
    EXPECT_NE(probe.find("command Get_config not found"), std::string::npos) << probe;
    EXPECT_NE(probe.find("command plugin:opener|open_url not allowed"), std::string::npos) << probe;
    EXPECT_NE(probe.find("command plugin:autostart|enable not allowed"), std::string::npos) << probe;
}

TEST_F(GtkShellTest, MissingAssetIsNotFoundAndNavigationStaysOnTheAppScheme) {
    m_shell->show_editor_window();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    // Asks the app scheme for a file that does not exist; the handler must answer 404.
    evaluate("fetch('/nope.js').then((r) => { window.__status = r.status; }); 0");
    ASSERT_TRUE(run_until([&] { return evaluate("window.__status") == "404"; }));
    evaluate("location.href = 'https://example.com/'; 0");
    // Fifty iterations give the navigation attempt time to happen before the page's protocol is
    // read.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(evaluate("location.protocol"), "\"ferrowave:\"");
}

}  // namespace
}  // namespace fw
