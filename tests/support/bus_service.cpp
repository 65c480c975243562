/*
 * Serves a D-Bus object from the test process. The constructor connects to the given bus,
 * registers the first interface of the introspection XML at the path, and asks for the well-known
 * name. All of this happens with the service's own main context pushed as thread default, so GDBus
 * delivers method and property callbacks into that context. The constructor then starts a thread
 * that runs the context's loop, and Callbacks passes each callback to the test's Call or Property
 * function there. The destructor stops and joins that thread before it unregisters the object and
 * closes the connection.
 */
#include "support/bus_service.h"

#include <gio/gio.h>

#include "support/services.h"

namespace fw::test {

// Static adapters that match GDBus's vtable signatures. The user data pointer is the BusService
// itself.
struct BusService::Callbacks {
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
        static_cast<BusService*>(data)->m_call(method, parameters, invocation);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<BusService*>(data);
        // A missing Property function and a null value are treated alike. Both return null with an
        // UnknownProperty D-Bus error set for the caller.
        GVariant* value = self->m_property ? self->m_property(name) : nullptr;
        if (!value) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        }
        return value;
    }
};

BusService::BusService(const std::string& address, const std::string& name, std::string path,
                       const std::string& interface_xml, Call call, Property property)
    : m_path(std::move(path)), m_call(std::move(call)), m_property(std::move(property)) {
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    // Made with the service's context as the thread's own, so that its calls come there.
    g_main_context_push_thread_default(m_context);
    m_bus = connect_bus(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml.c_str(), nullptr);
    // If the connection, the XML parse or the first interface is missing, nothing is registered
    // and m_ready stays false. The thread still starts below, so the destructor's join has a
    // thread to join.
    if (m_bus && node && node->interfaces && node->interfaces[0]) {
        // Copied into a std::string, so the name outlives the node unref below; emit uses it.
        m_interface = node->interfaces[0]->name;
        static const GDBusInterfaceVTable vtable = {
            &Callbacks::call, &Callbacks::property, nullptr, {}};
        m_object = g_dbus_connection_register_object(m_bus, m_path.c_str(), node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
        // A blocking call with a 5000 ms timeout. If the call fails, reply stays 0 and the service
        // is not ready.
        GVariant* owned = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 reply = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &reply);
            g_variant_unref(owned);
        }
        // 1: the primary owner of the name.
        m_ready = m_object != 0 && reply == 1;
    }
    if (node) g_dbus_node_info_unref(node);
    // The constructing thread gives the context back before the service thread makes it its own
    // default and runs the loop.
    g_main_context_pop_thread_default(m_context);
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
    });
}

BusService::~BusService() {
    // The loop is stopped and its thread joined first, so no callback can run while the object and
    // connection are torn down.
    g_main_loop_quit(m_loop);
    m_thread.join();
    if (m_bus) {
        if (m_object) g_dbus_connection_unregister_object(m_bus, m_object);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

void BusService::emit(const std::string& signal, GVariant* parameters) {
    if (!m_bus) {
        // Even when nothing is sent, the caller's floating variant is sunk and released, so it is
        // not leaked.
        g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(m_bus, nullptr, m_path.c_str(), m_interface.c_str(),
                                  signal.c_str(), parameters, nullptr);
}

}  // namespace fw::test
