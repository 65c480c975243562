#include "platform/linux/remote_desktop_portal.h"

#include <gio/gio.h>
#include <unistd.h>

#include "core/concat.h"

namespace fw {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* remote_desktop = "org.freedesktop.portal.RemoteDesktop";
constexpr guint32 keyboard_device = 1;
constexpr guint32 persist_until_revoked = 2;
constexpr int call_timeout_ms = 10000;

Error take(GError* error, const char* fallback = "D-Bus") {
    std::string text = error ? error->message : fallback;
    g_clear_error(&error);
    return Error{text};
}

// A connection of our own: the shared one ends the process when its bus goes away, and a
// session ends with the connection that made it.
Result<GDBusConnection*> open_session_bus() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return take(error);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return take(error);
    return bus;
}

void close_bus(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

std::string string_value(GVariant* dict, const char* key) {
    GVariant* value = g_variant_lookup_value(dict, key, nullptr);
    if (!value) return {};
    std::string out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    return out;
}

guint32 uint_value(GVariant* dict, const char* key) {
    guint32 out = 0;
    if (!g_variant_lookup(dict, key, "u", &out)) return 0;
    return out;
}

// Portal calls answer later, with a Response signal on a request object whose path follows
// from our bus name and a token of ours. The signal is awaited on a private main context.
class Requests {
public:
    explicit Requests(GDBusConnection* bus) : m_bus(bus), m_context(g_main_context_new()) {
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender) {
            if (c == '.') c = '_';
        }
        m_prefix = concat("/org/freedesktop/portal/desktop/request/", sender, "/");
        g_main_context_push_thread_default(m_context);
    }
    ~Requests() {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;

    std::string token() { return concat("ferrowave", static_cast<long>(::getpid()), "_", ++m_count); }

    // Calls method with the parameters make_parameters builds around its options, which hold
    // a fresh handle token; the results of the response.
    template <class Make>
    Result<GVariant*> call(const char* method, Make make_parameters) {
        const std::string handle = token();
        const std::string path = m_prefix + handle;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(handle.c_str()));
        Answer answer;
        const guint subscription = g_dbus_connection_signal_subscribe(
            m_bus, portal_name, "org.freedesktop.portal.Request", "Response", path.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Requests::on_response, &answer, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, portal_name, portal_path, remote_desktop, method, make_parameters(&options),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
        if (!reply) {
            g_dbus_connection_signal_unsubscribe(m_bus, subscription);
            return take(error);
        }
        g_variant_unref(reply);
        // Wakes the wait now and then, so a bus that went away ends it.
        GSource* tick = g_timeout_source_new(500);
        g_source_set_callback(tick, &Requests::keep_ticking, nullptr, nullptr);
        g_source_attach(tick, m_context);
        while (!answer.done && !g_dbus_connection_is_closed(m_bus)) {
            g_main_context_iteration(m_context, TRUE);
        }
        g_source_destroy(tick);
        g_source_unref(tick);
        g_dbus_connection_signal_unsubscribe(m_bus, subscription);
        if (!answer.done) return Error{"a conexão com o portal caiu"};
        if (answer.code != 0) {
            if (answer.results) g_variant_unref(answer.results);
            return Error{answer.code == 1 ? "o pedido foi recusado"
                                          : concat("o portal encerrou o pedido (", answer.code, ")")};
        }
        return answer.results;
    }

private:
    struct Answer {
        bool done = false;
        guint32 code = 2;
        GVariant* results = nullptr;
    };

    static gboolean keep_ticking(gpointer) { return G_SOURCE_CONTINUE; }

    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        if (answer->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
        g_variant_get(parameters, "(u@a{sv})", &answer->code, &answer->results);
        answer->done = true;
    }

    GDBusConnection* m_bus;
    GMainContext* m_context;
    std::string m_prefix;
    unsigned m_count = 0;
};

void close_session(GDBusConnection* bus, const std::string& handle) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portal_name, handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

}  // namespace

Result<RemoteDesktopOffer> probe_remote_desktop_portal() {
    auto bus = open_session_bus();
    if (!bus) return bus.error();
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        *bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", remote_desktop), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, &error);
    close_bus(*bus);
    if (!reply) return take(error);
    GVariant* properties = g_variant_get_child_value(reply, 0);
    RemoteDesktopOffer offer;
    offer.version = uint_value(properties, "version");
    offer.keyboard = (uint_value(properties, "AvailableDeviceTypes") & keyboard_device) != 0;
    g_variant_unref(properties);
    g_variant_unref(reply);
    if (offer.version == 0) return Error{"o portal não tem RemoteDesktop"};
    return offer;
}

Result<std::unique_ptr<RemoteDesktopSession>> RemoteDesktopSession::start(
    std::uint32_t version, const std::string& restore_token) {
    auto opened = open_session_bus();
    if (!opened) return opened.error();
    GDBusConnection* bus = *opened;
    std::string handle;
    std::string token;
    {
        Requests requests(bus);
        auto created = requests.call("CreateSession", [&](GVariantBuilder* options) {
            g_variant_builder_add(options, "{sv}", "session_handle_token",
                                  g_variant_new_string(requests.token().c_str()));
            return g_variant_new("(@a{sv})", g_variant_builder_end(options));
        });
        if (!created) {
            close_bus(bus);
            return created.error();
        }
        handle = string_value(*created, "session_handle");
        g_variant_unref(*created);
        if (handle.empty()) {
            close_bus(bus);
            return Error{"o portal não deu a sessão"};
        }

        auto fail = [&](Error error) -> Result<std::unique_ptr<RemoteDesktopSession>> {
            close_session(bus, handle);
            close_bus(bus);
            return error;
        };
        auto selected = requests.call("SelectDevices", [&](GVariantBuilder* options) {
            g_variant_builder_add(options, "{sv}", "types", g_variant_new_uint32(keyboard_device));
            if (version >= 2) {
                g_variant_builder_add(options, "{sv}", "persist_mode",
                                      g_variant_new_uint32(persist_until_revoked));
                if (!restore_token.empty()) {
                    g_variant_builder_add(options, "{sv}", "restore_token",
                                          g_variant_new_string(restore_token.c_str()));
                }
            }
            return g_variant_new("(o@a{sv})", handle.c_str(), g_variant_builder_end(options));
        });
        if (!selected) return fail(selected.error());
        g_variant_unref(*selected);

        auto started = requests.call("Start", [&](GVariantBuilder* options) {
            return g_variant_new("(os@a{sv})", handle.c_str(), "", g_variant_builder_end(options));
        });
        if (!started) return fail(started.error());
        const guint32 devices = uint_value(*started, "devices");
        token = string_value(*started, "restore_token");
        g_variant_unref(*started);
        if ((devices & keyboard_device) == 0) return fail(Error{"o portal não deu o teclado"});
    }
    std::unique_ptr<RemoteDesktopSession> session(new RemoteDesktopSession(bus, handle));
    session->m_restore_token = token;
    return session;
}

RemoteDesktopSession::RemoteDesktopSession(GDBusConnection* bus, std::string handle)
    : m_bus(bus),
      m_handle(std::move(handle)),
      m_closed(std::make_shared<std::atomic<bool>>(false)) {
    // Delivered on the main loop; it only marks the session as gone.
    m_closed_watch = g_dbus_connection_signal_subscribe(
        m_bus, portal_name, "org.freedesktop.portal.Session", "Closed", m_handle.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true); },
        new std::shared_ptr<std::atomic<bool>>(m_closed),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
}

RemoteDesktopSession::~RemoteDesktopSession() {
    g_dbus_connection_signal_unsubscribe(m_bus, m_closed_watch);
    if (!closed() && !g_dbus_connection_is_closed(m_bus)) close_session(m_bus, m_handle);
    close_bus(m_bus);
}

Result<void> RemoteDesktopSession::keysym(std::uint32_t keysym, bool down) {
    return notify("NotifyKeyboardKeysym", static_cast<std::int32_t>(keysym), down);
}

Result<void> RemoteDesktopSession::keycode(std::uint32_t evdev_code, bool down) {
    return notify("NotifyKeyboardKeycode", static_cast<std::int32_t>(evdev_code), down);
}

Result<void> RemoteDesktopSession::notify(const char* method, std::int32_t value, bool down) {
    GError* error = nullptr;
    // Waiting for each answer keeps the events apart: a burst reaches the compositor garbled.
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, portal_name, portal_path, remote_desktop, method,
        g_variant_new("(oa{sv}iu)", m_handle.c_str(), nullptr, value, down ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (!reply) {
        // The portal refuses events of a session it ended; a slow answer ends nothing.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) m_closed->store(true);
        return take(error);
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace fw
