#include "wayland_desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "support/services.h"

namespace fw::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* wayland_socket = "wayland-fw";

std::string tool(const char* name) { return std::string(FW_WAYLAND_TOOLS_DIR) + "/" + name; }

}  // namespace

// org.freedesktop.locale1 with the X11 keyboard properties mutter reads, served from a thread
// of the test on a private system bus.
class Locale1StandIn {
public:
    Locale1StandIn(const std::string& address, std::string layout)
        : m_layout(std::move(layout)), m_context(g_main_context_new()) {
        g_main_context_push_thread_default(m_context);
        m_running = serve(address);
        g_main_context_pop_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        if (m_running) m_thread = std::thread([this] { g_main_loop_run(m_loop); });
    }

    ~Locale1StandIn() {
        if (m_thread.joinable()) {
            g_main_context_invoke(m_context, &Locale1StandIn::quit, m_loop);
            m_thread.join();
        }
        if (m_bus) {
            if (m_registration) g_dbus_connection_unregister_object(m_bus, m_registration);
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    bool running() const { return m_running; }

private:
    static gboolean quit(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    bool serve(const std::string& address) {
        m_bus = connect_bus(address);
        if (!m_bus) return false;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.locale1'>"
            "<property name='Locale' type='as' access='read'/>"
            "<property name='X11Layout' type='s' access='read'/>"
            "<property name='X11Model' type='s' access='read'/>"
            "<property name='X11Variant' type='s' access='read'/>"
            "<property name='X11Options' type='s' access='read'/>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {nullptr, &Locale1StandIn::property, nullptr,
                                                    {}};
        m_registration = g_dbus_connection_register_object(
            m_bus, "/org/freedesktop/locale1", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.locale1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!owned) return false;
        g_variant_unref(owned);
        return m_registration != 0;
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<Locale1StandIn*>(data);
        const std::string property = name;
        if (property == "Locale") {
            const gchar* locale[] = {"LANG=C.UTF-8", nullptr};
            return g_variant_new_strv(locale, -1);
        }
        if (property == "X11Layout") return g_variant_new_string(self->m_layout.c_str());
        if (property == "X11Model") return g_variant_new_string("pc105");
        return g_variant_new_string("");
    }

    std::string m_layout;
    GMainContext* m_context;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    guint m_registration = 0;
    bool m_running = false;
    std::thread m_thread;
};

WaylandDesktop::WaylandDesktop(const std::string& layout) {
    const auto runtime = m_dir / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::create_directories(m_dir / "home");
    auto set = [&](const char* name, std::optional<std::string> value) {
        m_env.push_back(std::make_unique<EnvGuard>(name, std::move(value)));
    };
    set("XDG_RUNTIME_DIR", runtime.string());
    set("HOME", (m_dir / "home").string());
    set("XDG_CONFIG_HOME", std::nullopt);
    set("XDG_SESSION_TYPE", "wayland");
    set("XDG_CURRENT_DESKTOP", "GNOME");
    set("GSETTINGS_BACKEND", "memory");
    set("DISPLAY", std::nullopt);
    set("WAYLAND_DISPLAY", std::nullopt);
    // The portal's dialog must be on the accessibility bus, in English words.
    set("NO_AT_BRIDGE", std::nullopt);
    set("LANGUAGE", std::nullopt);
    set("LC_ALL", "C.UTF-8");

    m_system = std::make_unique<DbusSession>(DbusSession::Bus::System);
    if (!m_system->running()) return;
    m_locale = std::make_unique<Locale1StandIn>(m_system->address(), layout);
    if (!m_locale->running()) return;
    m_session = std::make_unique<DbusSession>();
    if (!m_session->running()) return;

    if (start({"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800",
               "--wayland-display", wayland_socket},
              "mutter") <= 0 ||
        !wait_for_name("org.gnome.Mutter.RemoteDesktop")) {
        return;
    }
    set("WAYLAND_DISPLAY", (runtime / wayland_socket).string());
    if (start({"/usr/libexec/at-spi-bus-launcher"}, "at-spi") <= 0 ||
        !wait_for_name("org.a11y.Bus")) {
        return;
    }
    if (start({"/usr/libexec/xdg-desktop-portal-gnome"}, "portal-gnome") <= 0 ||
        !wait_for_name("org.freedesktop.impl.portal.desktop.gnome")) {
        return;
    }
    if (start({"/usr/libexec/xdg-desktop-portal", "--replace"}, "portal") <= 0 ||
        !wait_for_name("org.freedesktop.portal.Desktop")) {
        return;
    }
    m_running = true;
}

WaylandDesktop::~WaylandDesktop() {
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) stop_child(*it);
    m_session.reset();
    m_locale.reset();
    m_system.reset();
    while (!m_env.empty()) m_env.pop_back();
}

pid_t WaylandDesktop::start(const std::vector<std::string>& argv, const std::string& name) {
    const pid_t pid = spawn_child(argv, m_dir / (name + ".log"));
    if (pid > 0) {
        m_pids.push_back(pid);
        m_named[name] = pid;
    }
    return pid;
}

bool WaylandDesktop::wait_for_name(const std::string& name) {
    GDBusConnection* bus = connect_bus(m_session->address());
    if (!bus) return false;
    const bool owned = eventually(
        [&] {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            gboolean has = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            return has == TRUE;
        },
        std::chrono::seconds(30));
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

std::string WaylandDesktop::log() const {
    std::string out;
    for (const char* name : {"mutter", "at-spi", "portal-gnome", "portal", "consent"}) {
        const auto file = m_dir / (std::string(name) + ".log");
        if (std::filesystem::exists(file)) out += "== " + std::string(name) + "\n" + read_file(file);
    }
    return out;
}

Result<void> WaylandDesktop::restart_portal_backend() {
    const auto backend = m_named.find("portal-gnome");
    if (backend == m_named.end()) return Error{"xdg-desktop-portal-gnome não roda"};
    stop_child(backend->second);
    std::erase(m_pids, backend->second);
    m_named.erase(backend);
    if (start({"/usr/libexec/xdg-desktop-portal-gnome"}, "portal-gnome") <= 0 ||
        !wait_for_name("org.freedesktop.impl.portal.desktop.gnome")) {
        return Error{"xdg-desktop-portal-gnome não voltou:\n" + log()};
    }
    return {};
}

Result<void> WaylandDesktop::answer_consent(bool allow) {
    ChildProcess consent({tool("portal-consent"), allow ? "allow" : "refuse"},
                         m_dir / "consent.log");
    if (!consent.started()) return Error{"portal-consent não começou"};
    const auto status = consent.wait_exit(std::chrono::seconds(60));
    if (status != 0) return Error{"portal-consent falhou:\n" + log()};
    return {};
}

KeyLogger::KeyLogger(const char* backend) {
    EnvGuard gdk_backend("GDK_BACKEND", backend);
    EnvGuard quiet("NO_AT_BRIDGE", "1");
    m_pid = spawn_child({tool("key-logger")}, m_dir / "keys.log");
}

KeyLogger::~KeyLogger() { stop_child(m_pid); }

std::vector<std::string> KeyLogger::lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(m_dir / "keys.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string KeyLogger::text() const {
    std::string text;
    for (const std::string& line : lines()) {
        if (line.starts_with("text ")) text = line.substr(5);
    }
    return text;
}

bool KeyLogger::wait_for_text(const std::string& text) const {
    return eventually([&] { return this->text() == text; }, limit);
}

bool KeyLogger::wait_for_focus() const {
    return eventually(
        [&] {
            std::string focus;
            for (const std::string& line : lines()) {
                if (line.starts_with("focus ")) focus = line;
            }
            return focus == "focus in";
        },
        limit);
}

}  // namespace fw::test
