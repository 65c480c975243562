#include "platform/linux/window/desktop_appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string_view>

namespace fw {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
constexpr guint32 prefers_light = 2;
constexpr int call_timeout_ms = 10000;

void set_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 dark ? TRUE : FALSE, nullptr);
}

// color-scheme: 1 asks for dark, 2 for light; 0 (no preference) and anything else keep the page's
// default, dark. Read, the first version's method, wraps the value in one more variant.
void apply_color_scheme(GVariant* value) {
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    const bool light = g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) &&
                       g_variant_get_uint32(inner) == prefers_light;
    g_variant_unref(inner);
    set_dark(!light);
}

}  // namespace

// A call or connection still under way when the owner goes is cancelled, and its callback then
// gets an error, never self's members.
struct DesktopAppearance::Callbacks {
    static void connected(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
        if (!bus) {
            g_clear_error(&error);
            return;
        }
        auto* self = static_cast<DesktopAppearance*>(data);
        self->m_bus = bus;
        // Before the first read, so that no change falls between the answer and the watch.
        self->m_subscription = g_dbus_connection_signal_subscribe(
            bus, portal_name, settings_interface, "SettingChanged", portal_path,
            appearance_namespace, G_DBUS_SIGNAL_FLAGS_NONE, &Callbacks::changed, self, nullptr);
        self->read("ReadOne");
    }

    static void answered(GObject* bus, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (!reply) {
            // A portal of the first version knows only Read; without a portal the default stays.
            // A cancelled call answers with its own error, so self is only used while it lives.
            const bool retry = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            g_clear_error(&error);
            if (retry) static_cast<DesktopAppearance*>(data)->read("Read");
            return;
        }
        GVariant* value = g_variant_get_child_value(reply, 0);
        apply_color_scheme(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }

    static void changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
        if (std::string_view(key) == color_scheme_key) apply_color_scheme(value);
        g_variant_unref(value);
    }
};

DesktopAppearance::DesktopAppearance() {
    // GTK and WebKit take a theme named there as the one to use, dark or light by its name.
    const char* theme = g_getenv("GTK_THEME");
    if (theme && *theme) return;
    set_dark(true);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return;
    }
    m_cancel = g_cancellable_new();
    // A connection of its own: the shared one ends the process when its bus goes away.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, m_cancel, &Callbacks::connected, this);
    g_free(address);
}

DesktopAppearance::~DesktopAppearance() {
    if (m_cancel) {
        g_cancellable_cancel(m_cancel);
        g_object_unref(m_cancel);
    }
    if (m_bus) {
        if (m_subscription) g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        g_dbus_connection_close(m_bus, nullptr, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

void DesktopAppearance::read(const char* method) {
    g_dbus_connection_call(m_bus, portal_name, portal_path, settings_interface, method,
                           g_variant_new("(ss)", appearance_namespace, color_scheme_key),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, m_cancel,
                           &Callbacks::answered, this);
}

}  // namespace fw
