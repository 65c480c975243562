// The editor window with the real embedded page, in the test's own process under a private
// Xvfb: the window module loaded the way the window process loads it.
#include "platform/editor_window/editor_window.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/linux/window/file_filter.h"
#include "shell/app_context.h"
#include "support/bus_service.h"
#include "support/main_loop.h"
#include "support/services.h"
#include "support/x_window.h"

namespace fw {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The page's background, dark or light.
constexpr const char* page_background = "getComputedStyle(document.body).backgroundColor";
// The expected backgrounds are JSON texts, quotes included, because evaluate hands back the page's
// answer serialized as JSON, so a plain string comparison needs no parsing.
const std::string dark_background = "\"rgb(22, 22, 24)\"";
const std::string light_background = "\"rgb(245, 245, 246)\"";

// The configuration handle() answers to get_config: one page with twelve empty key slots, two pots
// and setupDone true. It is built as ordered_json so its keys keep the order written here, which
// AnswersKeepTheirKeyOrder compares character by character.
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

// Each test gets a fresh bus, app context and window from SetUp; handle() answers the page's
// commands and records their names under m_mutex, so commands() can read the list while the window
// keeps calling handle().
class EditorWindowTest : public ::testing::Test {
protected:
    // A session bus of the test's own, with no desktop portal unless a test serves one.
    test::DbusSession m_bus;

    // GTK keeps its display for the life of the process, so the suite shares one.
    static void SetUpTestSuite() { s_x = new test::XvfbServer(); }
    // Runs once after the suite's last test, when every fixture and its window are already
    // destroyed, so no window outlives the display.
    static void TearDownTestSuite() {
        delete s_x;
        s_x = nullptr;
    }

    // The context is built before editor_page(m_context) reads it, and the module is loaded from
    // the build folder by its file path. make_window gets the page, a command handler whose bool
    // says whether the command was answered, and a close callback that only sets m_closed.
    void SetUp() override {
        ASSERT_TRUE(s_x->running());
        m_context = build_app_context(embedded_page_assets());
        auto module =
            load_editor_window_module(std::string(FW_BINARY_DIR) + "/ferrowave-window.so");
        ASSERT_TRUE(module.ok()) << module.error().text;
        auto window = (*module)->make_window(
            editor_page(m_context),
            [this](CommandRequest&& request) { return handle(request.name, request.responder); },
            [this] { m_closed = true; });
        ASSERT_TRUE(window.ok()) << window.error().text;
        m_window = std::move(*window);
    }

    // The name is recorded before anything else, known or not, so tests see the page's full
    // start-up order. Only six names get fixed answers; any other returns false and the window
    // answers it instead.
    bool handle(const std::string& name, Responder& respond) {
        {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(name);
        }
        // These six are the commands the page asks on loading, which is why every test waits for
        // commands().size() >= 6 before going on.
        if (name == "get_config")
            respond.success(default_config_json());
        else if (name == "config_error")
            respond.success(nullptr);
        else if (name == "device_status")
            respond.success(false);
        else if (name == "platform")
            respond.success("macos");
        else if (name == "app_info")
            respond.success(
                {{"version", "1.0.0"}, {"firmware", nullptr}, {"supportedFirmware", 1}});
        else if (name == "virtual_mic_device")
            respond.success(nullptr);
        else
            return false;
        return true;
    }

    // Runs the main loop until check() holds or the deadline passes.
    bool run_until(std::function<bool()> check,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
        // Whatever the page does reaches the test through the main loop that pump_until runs, so a
        // wait that slept instead would deliver nothing; the limit defaults to thirty seconds.
        return test::pump_until(check, limit);
    }

    // Evaluates code in the page and waits for its JSON answer.
    std::string evaluate(const std::string& code) {
        // Shared with the callback: an answer may come after the wait has given up.
        auto answer = std::make_shared<std::optional<Result<std::string>>>();
        // The callback holds its own share of answer, so a reply arriving after run_until has
        // given up writes into memory that is still alive, not into this returned frame.
        m_window->evaluate(code, [answer](Result<std::string> r) { *answer = std::move(r); });
        run_until([&] { return answer->has_value(); });
        // A timeout (no value) and a failed evaluation both give "<error>", which callers
        // comparing with an expected JSON text simply see as a mismatch.
        if (!*answer || !(*answer)->ok()) return "<error>";
        return (*answer)->value();
    }

    // Returns a copy taken under the lock, so the caller can inspect it while handle() keeps
    // appending.
    std::vector<std::string> commands() {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite; shared by every test of the
    // suite and of EditorWindowAppearanceTest.
    static inline test::XvfbServer* s_x = nullptr;
    AppContext m_context;
    std::unique_ptr<EditorWindow> m_window;
    bool m_closed = false;
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
};

// Waiting for six and then comparing the whole list checks both the order and that no seventh
// command was asked.
TEST_F(EditorWindowTest, PageLoadsFromTheAppSchemeAndAsksInOrder) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    EXPECT_EQ(commands(), (std::vector<std::string>{"get_config", "config_error", "device_status",
                                                    "platform", "app_info", "virtual_mic_device"}));
    EXPECT_EQ(evaluate("location.href"), "\"ferrowave://localhost/\"");
    EXPECT_EQ(evaluate("document.title"), "\"ferrowave\"");
    // No portal on the bus: the page's default appearance, dark.
    EXPECT_EQ(evaluate(page_background), dark_background);
}

// Each emit is followed by a wait for the label text it should produce, so the test shows events
// arrive in the order emitted and each changes the page's state.
TEST_F(EditorWindowTest, EventsReachThePageInOrder) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    auto status = [&] {
        return evaluate("document.querySelector('[data-testid=connection]').innerText");
    };
    // Before any event, the label must reflect the false that handle() answered to device_status.
    ASSERT_TRUE(run_until([&] { return status().find("desconectado") != std::string::npos; }));
    m_window->emit("device-status", true);
    m_window->emit("firmware", 2);
    ASSERT_TRUE(run_until([&] { return status().find("firmware antigo") != std::string::npos; }));
    m_window->emit("firmware", 1);
    // The leading quote matches the JSON string's opening quote, so the text must start with that
    // word; a plain find would also match "desconectado".
    ASSERT_TRUE(run_until([&] { return status().find("\"conectado") != std::string::npos; }))
        << status();
}

// Four posts: an unknown name, a known name with different case and two plugin commands; the
// answers show names are matched exactly and those plugin commands are refused, not forwarded.
TEST_F(EditorWindowTest, UnknownAndRefusedCommandsAnswerErrors) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    // The final 0 gives the script a simple value for evaluate to return once the loop has posted
    // everything.
    evaluate(R"(window.__probe = [];
        for (const [cmd, args] of [['no_such', {}], ['Get_config', {}],
                                   ['plugin:opener|open_url', {url: 'file:///etc/passwd'}],
                                   ['plugin:autostart|enable', {}]]) {
          window.__FERROWAVE_IPC__.post({cmd, args}).then((r) => window.__probe.push(r));
        }
        0)");
    // The posts settle later, so the test waits for all four results instead of reading them right
    // after posting.
    ASSERT_TRUE(run_until([&] { return evaluate("window.__probe.length") == "4"; }));
    std::string probe = evaluate("window.__probe");
    EXPECT_NE(probe.find("command no_such not found"), std::string::npos) << probe;
    EXPECT_NE(probe.find("command Get_config not found"), std::string::npos) << probe;
    EXPECT_NE(probe.find("command plugin:opener|open_url not allowed"), std::string::npos) << probe;
    EXPECT_NE(probe.find("command plugin:autostart|enable not allowed"), std::string::npos)
        << probe;
}

// Both commands are posted at once and each reply is compared as text, where key order counts;
// five rounds catch an order that changes between calls.
TEST_F(EditorWindowTest, AnswersKeepTheirKeyOrder) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    const std::string app_info =
        R"({"ok":{"version":"1.0.0","firmware":null,"supportedFirmware":1}})";
    const std::string config = ordered_json({{"ok", default_config_json()}}).dump();
    // Before answers travelled as text, the keys came in a different order on each call.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        evaluate(R"(window.__order = null;
            Promise.all(['app_info', 'get_config'].map(
                (cmd) => window.__FERROWAVE_IPC__.post({cmd, args: {}})))
              .then((replies) => { window.__order = replies.map((r) => JSON.stringify(r)); });
            0)");
        ASSERT_TRUE(run_until([&] { return evaluate("window.__order !== null") == "true"; }));
        // json(app_info).dump() turns the expected text into a JSON string literal, escapes
        // included, the same shape evaluate returns for the page's JSON.stringify result.
        EXPECT_EQ(evaluate("window.__order[0]"), json(app_info).dump());
        EXPECT_EQ(evaluate("window.__order[1]"), json(config).dump());
    }
}

// Messages go straight to the WebKit message handler, skipping the page's bridge; each of the
// eighteen must resolve to an object holding "err", and a normal post afterwards must still be
// answered.
TEST_F(EditorWindowTest, EveryMessageShapeIsAnsweredAndNothingEndsTheShell) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    // Straight to the message handler, around the bridge, as a hostile page could.
    evaluate(R"((() => {
      const deep = (n) => '['.repeat(n) + ']'.repeat(n);
      const messages = [
        5, null, [], {cmd: 'get_config', args: {}}, 'get_config', deep(100000),
        '{"cmd":5}',
        '{"cmd":"get_config","args":' + deep(100000) + '}',
        '{"cmd":"plugin:event|listen","args":{"event":5,"handler":"x"}}',
        '{"cmd":"plugin:event|listen","args":[]}',
        '{"cmd":"plugin:event|unlisten","args":{"event":"e","eventId":"x"}}',
        '{"cmd":"plugin:event|unlisten","args":{"event":"e","eventId":-1}}',
        '{"cmd":"plugin:event|emit","args":{"event":"e","payload":' + deep(200) + '}}',
        '{"cmd":"plugin:event|emit","args":{"event":{},"payload":1}}',
        '{"cmd":"plugin:dialog|open","args":{"options":5}}',
        '{"cmd":"plugin:dialog|open","args":{"options":{"filters":[{"name":3,"extensions":[]}]}}}',
        '{"cmd":"plugin:opener|open_url","args":{"url":5}}',
        '{"cmd":"sound_duration","args":{"path":5}}',
      ];
      window.__answers = [];
      const handler = window.webkit.messageHandlers.ferrowave;
      for (const m of messages) {
        handler.postMessage(m).then((r) => window.__answers.push(String(r)),
                                    (e) => window.__answers.push('rejected ' + e));
      }
      return messages.length;
    })())");
    // Rejections are pushed too, so the count reaches eighteen even if some fail; the loop below
    // then catches them, since "rejected ..." does not parse as an object.
    ASSERT_TRUE(run_until([&] { return evaluate("window.__answers.length") == "18"; }))
        << evaluate("window.__answers");
    json answers = json::parse(evaluate("window.__answers"));
    for (const json& answer : answers) {
        std::string text = answer.get<std::string>();
        SCOPED_TRACE(text);
        // With exceptions off, bad text gives a discarded value that is_object() rejects instead
        // of throwing.
        json reply = json::parse(text, nullptr, false);
        ASSERT_TRUE(reply.is_object());
        EXPECT_TRUE(reply.contains("err"));
    }
    // The shell carries on.
    evaluate(R"(window.__after = null;
        window.__FERROWAVE_IPC__.post({cmd: 'platform', args: {}})
          .then((r) => { window.__after = JSON.stringify(r); }); 0)");
    const std::string after = json(R"({"ok":"macos"})").dump();
    ASSERT_TRUE(run_until([&] { return evaluate("window.__after") == after; }))
        << evaluate("window.__after");
}

// Three checks of the app's scheme: an unknown path gives status 404, a fetch to another host is
// blocked by the page's content security policy and reported through securitypolicyviolation, and
// a navigation away leaves the page on its own protocol.
TEST_F(EditorWindowTest, MissingAssetIsNotFoundAndThePageStaysOnItsOwnOrigin) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    evaluate("fetch('/nope.js').then((r) => { window.__status = r.status; }); 0");
    ASSERT_TRUE(run_until([&] { return evaluate("window.__status") == "404"; }));
    // The page's own policy refuses any other host.
    evaluate(R"(window.__refused = null;
        document.addEventListener('securitypolicyviolation',
          (e) => { window.__refused = e.effectiveDirective + ' ' + e.blockedURI; });
        fetch('https://example.com/x').catch(() => {}); 0)");
    ASSERT_TRUE(run_until([&] { return evaluate("window.__refused") != "null"; }));
    EXPECT_EQ(evaluate("window.__refused"), "\"connect-src https://example.com/x\"");
    evaluate("location.href = 'https://example.com/'; 0");
    // Nothing should change, so there is no condition to wait for; fifty non-blocking iterations
    // of the default context give a navigation the chance to happen before the protocol is read.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(evaluate("location.protocol"), "\"ferrowave:\"");
}

constexpr const char* settings_portal_xml = R"XML(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// The desktop portal's Settings with the appearance's color-scheme: of the first version, which
// has only Read (and wraps the value in one more variant), or of the second, with ReadOne.
// Records the methods called.
class StandInSettings {
public:
    // m_service is declared last, so it is built after m_version, m_scheme and m_mutex that its
    // handlers read.
    StandInSettings(const std::string& address, std::uint32_t version, std::uint32_t scheme)
        : m_version(version),
          m_scheme(scheme),
          m_service(
              address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
              settings_portal_xml,
              [this](const std::string& method, GVariant* parameters,
                     GDBusMethodInvocation* invocation) { answer(method, parameters, invocation); },
              [this](const std::string& name) -> GVariant* {
                  // Returns nullptr for every property name other than "version".
                  return name == "version" ? g_variant_new_uint32(m_version) : nullptr;
              }) {}

    bool ready() const { return m_service.ready(); }

    // The person changes the choice: the portal tells its listeners.
    void set(std::uint32_t scheme) {
        // The new value is stored before the signal goes out, so a Read the signal prompts already
        // gets it.
        m_scheme = scheme;
        m_service.emit("SettingChanged",
                       g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                     g_variant_new_uint32(scheme)));
    }

    // A copy under the lock, since answer() appends from the service's thread.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    // Every call is recorded before any check, so refused calls show too: a version-1 portal lists
    // ReadOne before the Read that follows it.
    void answer(const std::string& method, GVariant* parameters,
                GDBusMethodInvocation* invocation) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(method);
        }
        // Below version 2 ReadOne does not exist, and the UnknownMethod error is what a client
        // falls back from.
        if (method == "ReadOne" && m_version < 2) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
            return;
        }
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        // "&s" borrows the strings from parameters without copying; they stay valid as long as
        // parameters does.
        g_variant_get(parameters, "(&s&s)", &space, &key);
        if (std::string(space) != "org.freedesktop.appearance" ||
            std::string(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            return;
        }
        GVariant* value = g_variant_new_uint32(m_scheme);
        // Read adds one more variant layer: scheme 2 by ReadOne arrives as v holding uint32 2, by
        // Read as v holding v holding uint32 2.
        if (method == "Read") value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }

    const std::uint32_t m_version;
    // Atomic because set() writes it on the test's thread while answer() reads it on the service's
    // thread.
    std::atomic<std::uint32_t> m_scheme;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    // Last: its thread answers from the members above.
    test::BusService m_service;
};

struct AppearanceCase {
    const char* name;
    std::uint32_t portal_version;
    const char* gtk_theme;  // GTK_THEME, or none
};
// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const AppearanceCase& c, std::ostream* out) { *out << c.name; }

// The window with a portal on its bus that prefers light from the start.
class EditorWindowAppearanceTest : public EditorWindowTest,
                                   public ::testing::WithParamInterface<AppearanceCase> {
protected:
    // The theme variable and the portal are in place before the base SetUp builds the window; the
    // portal starts at prefers_light, so a light page proves it was read.
    void SetUp() override {
        if (GetParam().gtk_theme) m_theme.emplace("GTK_THEME", GetParam().gtk_theme);
        m_portal = std::make_unique<StandInSettings>(m_bus.address(), GetParam().portal_version,
                                                     prefers_light);
        ASSERT_TRUE(m_portal->ready());
        EditorWindowTest::SetUp();
    }

    // Whether the page comes to show that background; what it showed last when it does not.
    ::testing::AssertionResult shows(const std::string& background) {
        // seen keeps the last background read, so a failure reports what the page showed when
        // run_until gave up.
        std::string seen;
        if (run_until([&] {
                seen = evaluate(page_background);
                return seen == background;
            })) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the page shows " << seen;
    }

    // The color-scheme values this test sends: 1 for dark, 2 for light.
    static constexpr std::uint32_t prefers_dark = 1;
    static constexpr std::uint32_t prefers_light = 2;
    // Set only for cases naming a theme, and restored when the fixture is destroyed.
    std::optional<test::EnvGuard> m_theme;
    std::unique_ptr<StandInSettings> m_portal;
};

TEST_P(EditorWindowAppearanceTest, FollowsTheDesktopsChoiceAsItChanges) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    if (GetParam().gtk_theme) {
        // A theme named in the environment decides alone: the portal is not even asked.
        EXPECT_TRUE(shows(dark_background));
        EXPECT_EQ(m_portal->calls(), std::vector<std::string>{});
        return;
    }
    EXPECT_TRUE(shows(light_background));
    // A portal of the first version refuses ReadOne and is read again with Read.
    const std::vector<std::string> asked = GetParam().portal_version >= 2
                                               ? std::vector<std::string>{"ReadOne"}
                                               : std::vector<std::string>{"ReadOne", "Read"};
    EXPECT_EQ(m_portal->calls(), asked);
    // Changed on the desktop while the page is open; no preference (0) is the page's dark.
    struct Step {
        std::uint32_t scheme;
        // A reference is enough: it points at the namespace-level strings, which outlive the loop.
        const std::string& background;
    };
    for (const Step& step : {Step{prefers_dark, dark_background},
                             Step{prefers_light, light_background}, Step{0, dark_background}}) {
        SCOPED_TRACE(step.scheme);
        m_portal->set(step.scheme);
        EXPECT_TRUE(shows(step.background));
    }
}

// Portal version 2, portal version 1, and GTK_THEME set beside a version-2 portal; each test name
// comes from the case's name.
INSTANTIATE_TEST_SUITE_P(Portal, EditorWindowAppearanceTest,
                         ::testing::Values(AppearanceCase{"ReadOne", 2, nullptr},
                                           AppearanceCase{"ReadOfTheFirstVersion", 1, nullptr},
                                           AppearanceCase{"GtkThemeDecides", 2, "Adwaita:dark"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tab past the page's last control comes back to its first one: no stop of the window's own,
// which shows nothing, lies between them, either way round.
TEST_F(EditorWindowTest, TabFromTheLastControlComesBackToTheFirst) {
    m_window->show();
    ASSERT_TRUE(run_until([&] { return commands().size() >= 6; }));
    // The settings button must be present and enabled before focus can be placed on it.
    ASSERT_TRUE(run_until([&] {
        return evaluate("!!document.querySelector('[aria-label=Ajustes]:not(:disabled)')") ==
               "true";
    }));
    // Keystrokes from xdotool go to the focused window, so the one visible window titled exactly
    // "ferrowave" is focused first and the page's own focus is confirmed.
    auto windows = test::visible_windows("^ferrowave$");
    ASSERT_EQ(windows.size(), 1u);
    int rc = -1;
    test::run_command("xdotool windowfocus --sync " + std::to_string(windows.front()), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(run_until([&] { return evaluate("document.hasFocus()") == "true"; }));
    // Describes the focus: "nothing" when the document lacks focus or focus sits on body,
    // otherwise the element's aria-label or its trimmed text.
    const std::string focused = R"((e => !document.hasFocus() || e === document.body ? 'nothing'
        : e.getAttribute('aria-label') || e.textContent.trim())(document.activeElement))";
    evaluate("document.querySelector('[aria-label=Ajustes]').focus(); 0");
    ASSERT_EQ(evaluate(focused), "\"Ajustes\"");

    // Sends a key and waits until the focus description differs from before; if it never changes,
    // the last reading is returned and the checks below fail on it.
    auto press = [&](const std::string& key, const std::string& before) {
        test::run_command("xdotool key --clearmodifiers " + key);
        std::string now;
        run_until([&] {
            now = evaluate(focused);
            return now != before;
        });
        return now;
    };
    // From the first control, shift+Tab must land on the page's last control, not on a stop that
    // focuses nothing; Tab from there must return to the first.
    const std::string last = press("shift+Tab", "\"Ajustes\"");
    EXPECT_NE(last, "\"nothing\"");
    EXPECT_EQ(press("Tab", last), "\"Ajustes\"");
}

// The sound dialog's filter lists a file whatever the case of its extension, as the program
// plays it; other files stay out.
TEST(EditorWindowFileFilter, ListsAudioFilesWhateverTheCaseOfTheirExtension) {
    GtkFileFilter* filter = make_gtk_file_filter(FileFilter{"Áudio", {"mp3", "wav", "ogg"}});
    // Takes the floating reference, so the unref at the end frees the filter.
    g_object_ref_sink(filter);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Áudio");
    struct Case {
        const char* name;
        bool listed;
    };
    for (const Case& c :
         {Case{"GRITO.MP3", true}, Case{"Buzina.OGG", true}, Case{"risada.Wav", true},
          Case{"vinheta.mp3", true}, Case{"notas.txt", false}, Case{"mp3", false},
          Case{"GRITO.MP3.txt", false}, Case{"som.mp4", false}}) {
        SCOPED_TRACE(c.name);
        GtkFileFilterInfo info{};
        // Only the display name is supplied, so the match rests on the name alone: "mp3" without a
        // dot, "GRITO.MP3.txt" and "som.mp4" all stay out, as their last extension is not in the
        // list.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info) == TRUE, c.listed);
    }
    g_object_unref(filter);
}

}  // namespace
}  // namespace fw
