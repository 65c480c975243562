// The portal injector and the choice of backend against a stand-in RemoteDesktop portal on a
// private session bus: what is asked of the portal, in which order, and what is kept.
#include "platform/linux/keys/wayland/portal_key_injector.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actions/system_action_runner.h"
#include "platform/fakes/fake_opener.h"
#include "platform/linux/keys/wayland/remote_desktop_portal.h"
#include "platform/linux/keys/session_key_injectors.h"
#include "support/log_capture.h"
#include "support/main_loop.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using test::patience;

constexpr const char* portal_xml = R"XML(<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)XML";

constexpr const char* session_path = "/org/freedesktop/portal/desktop/session/test/one";

// How the stand-in answers Start.
enum class Consent { Given, Refused, Never };

// org.freedesktop.portal.Desktop with a RemoteDesktop interface that consents at once, refuses
// or never answers Start, served from a thread of the test. Records the calls it gets.
class StandInPortal {
public:
    StandInPortal(std::uint32_t version, bool consent)
        : StandInPortal(version, consent ? Consent::Given : Consent::Refused) {}
    StandInPortal(std::uint32_t version, Consent consent)
        : m_version(version), m_consent(consent), m_context(g_main_context_new()) {
        g_main_context_push_thread_default(m_context);
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        g_dbus_connection_set_exit_on_close(m_bus, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(portal_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {&StandInPortal::on_call,
                                                    &StandInPortal::on_property, nullptr, {}};
        m_objects.push_back(g_dbus_connection_register_object(
            m_bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this, nullptr,
            nullptr));
        m_objects.push_back(g_dbus_connection_register_object(m_bus, session_path,
                                                              node->interfaces[1], &vtable, this,
                                                              nullptr, nullptr));
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned) g_variant_unref(owned);
        g_main_context_pop_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        m_thread = std::thread([this] { g_main_loop_run(m_loop); });
    }

    ~StandInPortal() {
        g_main_context_invoke(m_context, [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_loop);
        m_thread.join();
        for (guint id : m_objects) g_dbus_connection_unregister_object(m_bus, id);
        g_object_unref(m_bus);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // Takes or gives up another name on the stand-in's connection, as a portal backend.
    void own(const std::string& name) { call_bus("RequestName", g_variant_new("(su)", name.c_str(), 4u)); }
    void disown(const std::string& name) { call_bus("ReleaseName", g_variant_new("(s)", name.c_str())); }

    // The portal ends the session, as when the person revokes it.
    void close_session() {
        g_dbus_connection_emit_signal(m_bus, m_client.c_str(), session_path,
                                      "org.freedesktop.portal.Session", "Closed",
                                      g_variant_new("(a{sv})", nullptr), nullptr);
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }

private:
    void call_bus(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }

    void record(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<StandInPortal*>(data);
        if (std::string(name) == "version") return g_variant_new_uint32(self->m_version);
        return g_variant_new_uint32(7);
    }

    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method_name, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StandInPortal*>(data);
        const std::string method = method_name;
        if (method == "Close") {
            self->record("Close");
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (method.starts_with("Notify")) {
            const gchar* session = nullptr;
            gint32 value = 0;
            guint32 state = 0;
            g_variant_get(parameters, "(&o@a{sv}iu)", &session, nullptr, &value, &state);
            bool closed;
            {
                std::lock_guard lock(self->m_mutex);
                closed = self->m_closed;
            }
            if (closed) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.AccessDenied", "Invalid session");
                return;
            }
            char text[64];
            std::snprintf(text, sizeof text, "%s %#x %s",
                          method == "NotifyKeyboardKeysym" ? "keysym" : "keycode", value,
                          state ? "down" : "up");
            self->record(text);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        // A request: answered by a Response signal on the path the caller's token gives.
        GVariant* options =
            g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
        const gchar* token = "";
        g_variant_lookup(options, "handle_token", "&s", &token);
        std::string client = sender;
        std::string path_part = client.substr(1);
        for (char& c : path_part) {
            if (c == '.') c = '_';
        }
        const std::string request = "/org/freedesktop/portal/desktop/request/" + path_part + "/" + token;
        std::string call = method;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        guint32 code = 0;
        if (method == "CreateSession") {
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(session_path));
        } else if (method == "SelectDevices") {
            guint32 value = 0;
            if (g_variant_lookup(options, "types", "u", &value)) call += " types=" + std::to_string(value);
            if (g_variant_lookup(options, "persist_mode", "u", &value)) {
                call += " persist_mode=" + std::to_string(value);
            }
            const gchar* restore = nullptr;
            if (g_variant_lookup(options, "restore_token", "&s", &restore)) {
                call += " restore_token=" + std::string(restore);
            }
        } else if (method == "Start") {
            code = self->m_consent == Consent::Given ? 0 : 1;
            g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
            if (self->m_version >= 2) {
                g_variant_builder_add(&results, "{sv}", "restore_token",
                                      g_variant_new_string("new-token"));
            }
        }
        g_variant_unref(options);
        self->record(call);
        self->m_client = client;
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(o)", request.c_str()));
        if (method == "Start" && self->m_consent == Consent::Never) return;
        g_dbus_connection_emit_signal(bus, sender, request.c_str(),
                                      "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", code,
                                                    g_variant_builder_end(&results)),
                                      nullptr);
    }

    std::uint32_t m_version;
    Consent m_consent;
    GMainContext* m_context;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::vector<guint> m_objects;
    std::string m_client;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    bool m_closed = false;
};

// A Wayland session whose compositor cannot be reached: keys by name still go as keysyms.
class PortalKeyInjectorTest : public ::testing::Test {
protected:
    bool granted(KeyInjectorFactory& injectors) {
        return test::eventually(
            [&] { return accessibility_granted(injectors, TrustPrompt::Never); }, patience);
    }

    test::DbusSession m_bus;
    test::TempDir m_dir;
    test::EnvGuard m_runtime{"XDG_RUNTIME_DIR", m_dir.path().string()};
    test::EnvGuard m_wayland{"WAYLAND_DISPLAY", "no-compositor"};
    test::EnvGuard m_session_type{"XDG_SESSION_TYPE", "wayland"};
    test::EnvGuard m_display{"DISPLAY", std::nullopt};
};

TEST_F(PortalKeyInjectorTest, KeepsTheConsentTokenWhereThePortalOffersIt) {
    StandInPortal portal(2, true);
    test::write_file(m_dir / "remote-desktop-token", "old-token\n");
    PortalKeyInjectorFactory injectors(2);
    injectors.keep_state_in(m_dir.path());
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
    ASSERT_TRUE(granted(injectors));

    const std::vector<std::string> asked = {
        "CreateSession", "SelectDevices types=1 persist_mode=2 restore_token=old-token", "Start"};
    const auto calls = portal.calls();
    ASSERT_GE(calls.size(), asked.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), asked);
    EXPECT_EQ(test::read_file(m_dir / "remote-desktop-token"), "new-token\n");
    struct stat info {};
    ASSERT_EQ(::stat((m_dir / "remote-desktop-token").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PortalKeyInjectorTest, AskedOnceBeforeKeepingConsentIsPossible) {
    StandInPortal portal(1, true);
    PortalKeyInjectorFactory injectors(1);
    injectors.keep_state_in(m_dir.path());
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
    ASSERT_TRUE(granted(injectors));
    EXPECT_EQ(portal.calls().at(1), "SelectDevices types=1");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "remote-desktop-token"));
}

TEST_F(PortalKeyInjectorTest, AHarmlessShiftGoesFirstThenEachKeyCodeInOrder) {
    StandInPortal portal(1, true);
    PortalKeyInjectorFactory injectors(1);
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
    ASSERT_TRUE(granted(injectors));
    FakeOpener opener;
    SystemActionRunner runner(injectors, opener);
    runner.run(action::Hotkey{"shift+f5"});
    auto calls = portal.calls();
    calls.erase(calls.begin(), calls.begin() + 3);
    // Key codes (Shift 42, F5 63), as the compositor's map is out of reach here.
    EXPECT_EQ(calls, (std::vector<std::string>{"keycode 0x2a down", "keycode 0x2a up",
                                               "keycode 0x2a down", "keycode 0x3f down",
                                               "keycode 0x3f up", "keycode 0x2a up"}));

    // A character needs the compositor's map: without it nothing is typed.
    auto injector = injectors.create(TrustPrompt::Never);
    ASSERT_TRUE(injector.ok());
    auto typed = (*injector)->type_text("a");
    ASSERT_FALSE(typed.ok());
    EXPECT_TRUE(typed.error().text.starts_with("sem o mapa do teclado: ")) << typed.error().text;
    EXPECT_EQ(portal.calls().size(), calls.size() + 3);
}

TEST_F(PortalKeyInjectorTest, ASessionThePortalEndedIsNoLongerTrusted) {
    StandInPortal portal(1, true);
    PortalKeyInjectorFactory injectors(1);
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
    ASSERT_TRUE(granted(injectors));
    portal.close_session();
    // The signal is taken on the program's main loop.
    ASSERT_TRUE(test::pump_until(
        [&] { return !accessibility_granted(injectors, TrustPrompt::Never); }, patience));
    auto refused = injectors.create(TrustPrompt::Never);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "o portal não deu acesso ao teclado: a sessão do portal terminou");
}

TEST_F(PortalKeyInjectorTest, TheSessionDecidesTheBackendAndSaysWhy) {
    struct Case {
        const char* label;
        std::optional<std::string> session_type;
        std::optional<std::string> wayland;
        std::optional<std::string> display;
        bool portal;
        const char* line;  // the log line starts so
        bool trusted;
    };
    // An X display that cannot be opened: the choice is made, but XTest cannot work.
    const std::string no_x = ":9999";
    const Case cases[] = {
        {"x11", "x11", "wayland-0", no_x, true, "teclado: sessão X11: XTest", false},
        {"wayland with the portal", std::nullopt, "wayland-0", no_x, true,
         "teclado: sessão Wayland: portal RemoteDesktop (versão 1)", false},
        {"wayland and XWayland", "wayland", std::nullopt, no_x, false,
         "teclado: sessão Wayland sem o portal RemoteDesktop (", false},
        {"wayland alone", "wayland", std::nullopt, std::nullopt, false,
         "teclado: nenhum meio de simular teclas: sessão Wayland sem o portal RemoteDesktop (",
         false},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false,
         "teclado: nenhum meio de simular teclas: sem display X nem Wayland", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::EnvGuard type("XDG_SESSION_TYPE", c.session_type);
        test::EnvGuard wayland("WAYLAND_DISPLAY", c.wayland);
        test::EnvGuard display("DISPLAY", c.display);
        std::unique_ptr<StandInPortal> portal;
        if (c.portal) portal = std::make_unique<StandInPortal>(1, true);
        test::LogCapture log;
        auto injectors = make_session_key_injectors();
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        EXPECT_EQ(accessibility_granted(*injectors, TrustPrompt::Never), c.trusted);
    }
}


// Each key the portal is asked about: the calls from Start on, without the first Shift.
std::vector<std::string> keys_after_start(const std::vector<std::string>& calls) {
    auto start = std::find(calls.begin(), calls.end(), "Start");
    if (start == calls.end() || calls.end() - start < 3) return {};
    return std::vector<std::string>(start + 3, calls.end());
}

TEST_F(PortalKeyInjectorTest, TheFirstKeyWaitsForConsentAndThenRuns) {
    StandInPortal portal(1, Consent::Given);
    PortalKeyInjectorFactory injectors(1);
    FakeOpener opener;
    SystemActionRunner runner(injectors, opener);
    test::LogCapture log;
    runner.run(action::Hotkey{"f5"});
    EXPECT_EQ(keys_after_start(portal.calls()),
              (std::vector<std::string>{"keycode 0x3f down", "keycode 0x3f up"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "teclado: pedindo acesso ao teclado ao portal RemoteDesktop",
                               "teclado: o portal deu acesso ao teclado"}));
}

// A refusal stands until the person asks again: keys fail with one line each and ask nothing.
TEST_F(PortalKeyInjectorTest, ARefusalIsNotAskedAgainByKeys) {
    StandInPortal portal(1, Consent::Refused);
    PortalKeyInjectorFactory injectors(1);
    FakeOpener opener;
    SystemActionRunner runner(injectors, opener);
    test::LogCapture log;
    for (int i = 0; i < 20; ++i) runner.run(action::Hotkey{"f5"});
    const auto calls = portal.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"), 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[1], "teclado: o portal não deu acesso ao teclado: o pedido foi recusado");
    EXPECT_EQ(lines[2],
              "ação Hotkey { keys: \"f5\" } falhou: sem acesso ao teclado: o portal não deu acesso "
              "ao teclado: o pedido foi recusado");
    EXPECT_EQ(lines[21],
              "ação Hotkey { keys: \"f5\" } falhou: sem acesso ao teclado: o portal não deu acesso "
              "ao teclado: o pedido foi recusado (peça de novo em \"Pedir permissão\")");
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Never));

    // The person's own request asks again.
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto now = portal.calls();
            return std::count(now.begin(), now.end(), "Start") == 2;
        },
        patience));
}

// A request the portal never answers ends when the portal leaves the bus, or after the answer
// limit; either way the program can ask again.
TEST_F(PortalKeyInjectorTest, AnUnansweredRequestEnds) {
    struct Case {
        const char* label;
        bool portal_leaves;
        const char* reason;
        bool asks_on_keys;
    };
    const Case cases[] = {
        {"portal leaves", true, "o portal saiu do barramento (org.freedesktop.portal.Desktop)",
         true},
        {"no answer in time", false, "o pedido ficou sem resposta", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto silent = std::make_unique<StandInPortal>(1, Consent::Never);
        PortalKeyInjectorFactory::Options options;
        options.answer_limit = c.portal_leaves ? std::chrono::minutes(10) : std::chrono::seconds(1);
        PortalKeyInjectorFactory injectors(1, options);
        test::LogCapture log;
        EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto calls = silent->calls();
                return std::find(calls.begin(), calls.end(), "Start") != calls.end();
            },
            patience));
        if (c.portal_leaves) silent.reset();
        const std::string line = std::string("teclado: o portal não deu acesso ao teclado: ") + c.reason;
        ASSERT_TRUE(log.wait_for(line, patience));
        silent.reset();

        StandInPortal consenting(1, Consent::Given);
        EXPECT_EQ(accessibility_granted(injectors, TrustPrompt::Allow), c.asks_on_keys);
        if (!c.asks_on_keys) {
            EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
            EXPECT_TRUE(granted(injectors));
        }
    }
}

// The backend leaving the bus ends the session: one line, no trust, and the next key asks.
TEST_F(PortalKeyInjectorTest, ABackendThatLeftEndsTheSession) {
    test::EnvGuard desktop("XDG_CURRENT_DESKTOP", "GNOME");
    const auto backends = remote_desktop_backends();
    ASSERT_FALSE(backends.empty());
    StandInPortal portal(1, Consent::Given);
    portal.own(backends[0]);
    PortalKeyInjectorFactory injectors(1);
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Request));
    ASSERT_TRUE(granted(injectors));
    test::LogCapture log;
    portal.disown(backends[0]);
    ASSERT_TRUE(test::pump_until(
        [&] { return !accessibility_granted(injectors, TrustPrompt::Never); }, patience));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"teclado: a sessão do portal terminou (o portal "
                                                    "saiu do barramento (" + backends[0] +
                                                    ")); a próxima tecla pede acesso de novo"});
    EXPECT_TRUE(accessibility_granted(injectors, TrustPrompt::Allow));
    const auto calls = portal.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"), 2);
}

// At the end of the program the keys held go up, the session closes, and no key goes after.
TEST_F(PortalKeyInjectorTest, StoppingLetsGoOfHeldKeysAndClosesTheSession) {
    StandInPortal portal(1, Consent::Given);
    PortalKeyInjectorFactory injectors(1);
    ASSERT_TRUE(accessibility_granted(injectors, TrustPrompt::Allow));
    auto injector = injectors.create(TrustPrompt::Never);
    ASSERT_TRUE(injector.ok());
    ASSERT_TRUE((*injector)->press(NamedKey::Shift).ok());
    ASSERT_TRUE((*injector)->press(NamedKey::Control).ok());
    injectors.stop_keys();
    auto released = (*injector)->release(NamedKey::Control);
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(released.error().text, "o programa está terminando");
    EXPECT_EQ(keys_after_start(portal.calls()),
              (std::vector<std::string>{"keycode 0x2a down", "keycode 0x1d down",
                                        "keycode 0x1d up", "keycode 0x2a up", "Close"}));
    EXPECT_FALSE(accessibility_granted(injectors, TrustPrompt::Allow));
}

TEST(PortalToken, ReadOnlyFromASmallRegularUtf8File) {
    test::TempDir dir;
    const auto file = dir / "remote-desktop-token";
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string token;
    };
    const Case cases[] = {
        {"plain", [&] { test::write_file(file, "abc-123\n"); }, "abc-123"},
        {"missing", [] {}, ""},
        {"too long", [&] { test::write_file(file, std::string(4097, 'a')); }, ""},
        {"at the limit", [&] { test::write_file(file, std::string(4096, 'a')); },
         std::string(4096, 'a')},
        {"not UTF-8", [&] { test::write_file(file, "ab\xff\xfe\n"); }, ""},
        {"symlink", [&] {
             test::write_file(dir / "elsewhere", "abc\n");
             std::filesystem::create_symlink(dir / "elsewhere", file);
         }, ""},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, ""},
        {"folder", [&] { std::filesystem::create_directory(file); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(file);
        c.make();
        EXPECT_EQ(read_restore_token(file), c.token);
    }
}

}  // namespace
}  // namespace fw
