/*
 * Builds a throwaway headless GNOME desktop for the tests: a private system bus serving the
 * keyboard layout through a locale1 service, a session bus, mutter, the accessibility bus and the
 * portal backend and frontend, each child logging to its own file in a temporary directory. The
 * constructor starts these in order and sets m_running only when every step succeeded. Children
 * are kept both in start order (m_pids) and by name (m_named), so mutter or the portal backend can
 * be stopped and started again alone. KeyLogger spawns the key-logger window under Wayland or
 * Xwayland and polls its log file for text, key and focus lines.
 */
#include "wayland_desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "support/services.h"

namespace fw::test {

namespace {

using namespace std::chrono_literals;

// Passed to mutter as its display name; WAYLAND_DISPLAY is later set to this socket's full path
// under the runtime directory.
constexpr const char* wayland_socket = "wayland-fw";

std::string tool(const char* name) { return std::string(FW_WAYLAND_TOOLS_DIR) + "/" + name; }

}  // namespace

// org.freedesktop.locale1 with the X11 keyboard properties mutter reads, served from a thread
// of the test on a private system bus.
class Locale1StandIn {
public:
    // serve runs with m_context as the thread default, so the registered object's property
    // callbacks are dispatched on m_context, which only the loop thread runs; that thread starts
    // only when serving succeeded.
    Locale1StandIn(const std::string& address, std::string layout)
        : m_layout(std::move(layout)), m_context(g_main_context_new()) {
        g_main_context_push_thread_default(m_context);
        m_running = serve(address);
        g_main_context_pop_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        if (m_running) m_thread = std::thread([this] { g_main_loop_run(m_loop); });
    }

    // Quitting is queued on the loop's own context, and the thread is joined before the object is
    // unregistered, so no property callback can run while the connection is torn down.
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
    // How many times it told the keyboard layout.
    unsigned answered() const { return m_answered.load(); }

private:
    // Returning G_SOURCE_REMOVE makes the invoked callback run exactly once.
    static gboolean quit(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    // Returns true only when the connection opened, RequestName returned a reply and the object
    // registration yielded a nonzero id.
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
        // Only the get-property slot is filled: method calls and property writes are not handled.
        static const GDBusInterfaceVTable vtable = {
            nullptr, &Locale1StandIn::property, nullptr, {}};
        m_registration =
            g_dbus_connection_register_object(m_bus, "/org/freedesktop/locale1",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.locale1", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (!owned) return false;
        g_variant_unref(owned);
        return m_registration != 0;
    }

    // Each X11Layout read bumps m_answered, which start_mutter compares with its earlier count to
    // learn that this mutter asked; X11Variant, X11Options and any other name get an empty string.
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError**, gpointer data) {
        auto* self = static_cast<Locale1StandIn*>(data);
        const std::string property = name;
        if (property == "Locale") {
            const gchar* locale[] = {"LANG=C.UTF-8", nullptr};
            return g_variant_new_strv(locale, -1);
        }
        if (property == "X11Layout") {
            ++self->m_answered;
            return g_variant_new_string(self->m_layout.c_str());
        }
        if (property == "X11Model") return g_variant_new_string("pc105");
        return g_variant_new_string("");
    }

    std::string m_layout;
    GMainContext* m_context;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    guint m_registration = 0;
    bool m_running = false;
    std::atomic<unsigned> m_answered{0};
    std::thread m_thread;
};

// The runtime directory is restricted to its owner with mode 0700.
WaylandDesktop::WaylandDesktop(const std::string& layout, Xwayland xwayland) {
    const auto runtime = m_dir / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::create_directories(m_dir / "home");
    // Every override goes into m_env, and the destructor pops them last-in first-out, so overrides
    // of the same variable unwind in order.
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

    // Each early return leaves m_running false; the test fixture asserts running() and prints
    // log() on failure.
    m_system = std::make_unique<DbusSession>(DbusSession::Bus::System);
    if (!m_system->running()) return;
    m_locale = std::make_unique<Locale1StandIn>(m_system->address(), layout);
    if (!m_locale->running()) return;
    m_session = std::make_unique<DbusSession>();
    if (!m_session->running()) return;

    // mutter reads the layout from locale1 once as it starts and gives up after 100 ms: on a
    // busy machine it may keep its default, and then it starts again.
    bool started = false;
    // Up to three attempts; each call to start_mutter stops the mutter of the attempt before it.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = start_mutter(xwayland);
    }
    if (!started) return;
    // Each service must own its bus name before the next starts: accessibility bus, then the GNOME
    // backend, then the frontend with --replace.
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
    // Children stop in reverse start order, before the buses they talk over go away.
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) stop_child(*it);
    m_session.reset();
    m_locale.reset();
    m_system.reset();
    while (!m_env.empty()) m_env.pop_back();
}

// Only positive pids are recorded; m_named keeps the latest pid for each name, overwriting an
// earlier one.
pid_t WaylandDesktop::start(const std::vector<std::string>& argv, const std::string& name) {
    const pid_t pid = spawn_child(argv, m_dir / (name + ".log"));
    if (pid > 0) {
        m_pids.push_back(pid);
        m_named[name] = pid;
    }
    return pid;
}

// The count is taken before the old mutter is stopped, so only reads made by this start count as
// an answer.
bool WaylandDesktop::start_mutter(Xwayland xwayland) {
    const unsigned answered_before = m_locale->answered();
    if (const auto running = m_named.find("mutter"); running != m_named.end()) {
        stop_child(running->second);
        std::erase(m_pids, running->second);
        m_named.erase(running);
        std::error_code ignored;
        // Every Xwayland authority file of the stopped mutter is removed so xwayland_authority
        // later finds the new one; a failed removal ends the loop, which would otherwise find the
        // same file forever.
        while (const auto stale = xwayland_authority()) {
            if (!std::filesystem::remove(*stale, ignored)) break;
        }
    }
    std::vector<std::string> argv = {
        "mutter",   "--headless",        "--wayland",   "--virtual-monitor",
        "1280x800", "--wayland-display", wayland_socket};
    if (xwayland == Xwayland::Off) argv.push_back("--no-x11");
    if (start(argv, "mutter") <= 0 || !wait_for_name("org.gnome.Mutter.RemoteDesktop")) {
        return false;
    }
    // A guard is added on each successful start; retries stack guards that the destructor unwinds.
    m_env.push_back(
        std::make_unique<EnvGuard>("WAYLAND_DISPLAY", (m_dir / "run" / wayland_socket).string()));
    // Once the stand-in answered, mutter either took the layout or soon warns that it gave up.
    const auto missed = [&] {
        const std::string log = read_file(m_dir / "mutter.log");
        const std::size_t since = log.rfind("Running Mutter");
        const std::size_t failed =
            std::min(log.find("Failed to retrieve locale properties", since),
                     log.find("Failed to acquire org.freedesktop.locale1", since));
        return failed != std::string::npos;
    };
    // Fails if in 30 s neither an answer nor a warning shows up, and also if a warning appears
    // within one second after that, so an answer followed by a warning is still a miss.
    if (!eventually([&] { return m_locale->answered() > answered_before || missed(); },
                    std::chrono::seconds(30)) ||
        eventually(missed, std::chrono::seconds(1))) {
        return false;
    }
    if (xwayland == Xwayland::On) {
        // "Using public X11 display :0, (using :1 for managed services)", the last start's.
        const std::string log = read_file(m_dir / "mutter.log");
        const std::string said = "Using public X11 display ";
        const auto at = log.rfind(said);
        if (at == std::string::npos) return false;
        const auto from = at + said.size();
        // From "Using public X11 display :0, (using :1 ...)" this takes the text between the
        // phrase and the comma, ":0".
        m_x_display = log.substr(from, log.find(',', from) - from);
        if (const auto authority = xwayland_authority()) m_x_authority = authority->string();
    }
    return true;
}

// Returns the first matching entry; a missing or unreadable directory yields nullopt.
std::optional<std::filesystem::path> WaylandDesktop::xwayland_authority() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir / "run", ignored)) {
        if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Opens its own connection to the session bus for each wait and closes it afterwards; a failed
// NameHasOwner call counts as not owned, and polling lasts up to 30 s.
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

// Concatenates the logs in a fixed order under "== name" headers, skipping children that never
// wrote one.
std::string WaylandDesktop::log() const {
    std::string out;
    for (const char* name : {"mutter", "at-spi", "portal-gnome", "portal", "consent"}) {
        const auto file = m_dir / (std::string(name) + ".log");
        if (std::filesystem::exists(file))
            out += "== " + std::string(name) + "\n" + read_file(file);
    }
    return out;
}

// Only the backend is replaced; the xdg-desktop-portal frontend keeps running and sees the backend
// leave and return on the bus.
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

// Runs the portal-consent tool, which answers the dialog; a timeout after 60 s yields an empty
// status, which also compares unequal to 0 and so returns the error.
Result<void> WaylandDesktop::answer_consent(bool allow) {
    ChildProcess consent({tool("portal-consent"), allow ? "allow" : "refuse"},
                         m_dir / "consent.log");
    if (!consent.started()) return Error{"portal-consent não começou"};
    const auto status = consent.wait_exit(std::chrono::seconds(60));
    if (status != 0) return Error{"portal-consent falhou:\n" + log()};
    return {};
}

// The guards live only through this constructor, so only the spawned window sees them;
// NO_AT_BRIDGE=1 keeps its GTK off the accessibility bus.
KeyLogger::KeyLogger(const char* backend) {
    EnvGuard gdk_backend("GDK_BACKEND", backend);
    EnvGuard quiet("NO_AT_BRIDGE", "1");
    m_pid = spawn_child({tool("key-logger")}, m_dir / "keys.log");
}

// Targets the Xwayland display and authority file that start_mutter read from the last mutter
// start.
KeyLogger::KeyLogger(const WaylandDesktop& xwayland) {
    EnvGuard gdk_backend("GDK_BACKEND", "x11");
    EnvGuard display("DISPLAY", xwayland.x_display());
    EnvGuard key("XAUTHORITY", xwayland.x_authority());
    EnvGuard quiet("NO_AT_BRIDGE", "1");
    m_pid = spawn_child({tool("key-logger")}, m_dir / "keys.log");
}

KeyLogger::~KeyLogger() { stop_child(m_pid); }

// Rereads the whole log file on each call, so every wait sees the window's latest output.
std::vector<std::string> KeyLogger::lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(m_dir / "keys.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Keeps the payload of the last "text " line: "text abc" gives "abc", and no such line gives an
// empty string.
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

// Only the last focus line counts, so a later "focus out" makes the wait keep polling until the
// limit.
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
