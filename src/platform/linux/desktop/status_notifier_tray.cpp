/*
 * Publishes a tray item on the session bus under the StatusNotifierItem interface, with its menu
 * served by a libdbusmenu server at a separate object path. make_status_notifier_tray builds a
 * Tray and calls publish, which connects to the bus, registers the item object from the
 * introspection XML, builds one menu entry per TrayItem, owns a per-process bus name and watches
 * for the watcher's name. Whenever the watcher appears, on_watcher registers that name with it.
 * Properties are read on demand by on_get_property from m_options, so relabel only updates the
 * options and the menu label, then emits signals so the tray reads them again.
 */
#include "platform/linux/desktop/status_notifier_tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <map>

#include "core/concat.h"
#include "core/log.h"

namespace fw {

namespace {

// item_path is where the item object is registered; menu_path is served by the dbusmenu server and
// also returned for the Menu property, so the two uses must stay in step.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Used both as the bus name that is watched and as the interface name of the
// RegisterStatusNotifierItem call in on_watcher.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// publish registers only the first interface of this XML, and every property listed here must be
// answered by on_get_property, which reports any other name as an unknown property.
constexpr const char* introspection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The icon as the item carries it: one 32 × 32 image, ARGB32 in network byte order.
GVariant* pixmap(const IconPixels* icon) {
    // Builds an array of (width, height, bytes) entries; a null icon gives an empty array, which
    // is what the overlay, attention and tooltip pixmaps carry.
    GVariantBuilder images;
    g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        std::string argb(icon->size(), '\0');
        // Each four-byte group is read as R, G, B, A and written as A, R, G, B; for example {10,
        // 20, 30, 255} becomes {255, 10, 20, 30}.
        for (std::size_t i = 0; i < icon->size(); i += 4) {
            argb[i] = static_cast<char>((*icon)[i + 3]);
            argb[i + 1] = static_cast<char>((*icon)[i]);
            argb[i + 2] = static_cast<char>((*icon)[i + 1]);
            argb[i + 3] = static_cast<char>((*icon)[i + 2]);
        }
        // The fixed array copies the bytes, so the local string may go when the function returns;
        // the floating variant is consumed by the builder through "@ay".
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        // Width and height are written as 32 whatever icon->size() is.
        g_variant_builder_add(&images, "(ii@ay)", 32, 32, bytes);
    }
    return g_variant_builder_end(&images);
}

// Every GDBus and dbusmenu callback gets this object as its user data, so the bus name owner, the
// watch and the object registration are all released in the destructor before the object goes.
class Tray final : public StatusNotifierTray {
public:
    Tray(const TrayOptions& options, std::function<void(const std::string&)> on_click)
        : m_options(options), m_on_click(std::move(on_click)) {}

    // The name watch and ownership are dropped first so no on_watcher call arrives for a dying
    // object, and the object is unregistered while m_bus still holds the connection its id belongs
    // to; each step is skipped when publish stopped before it.
    ~Tray() override {
        if (m_watch) g_bus_unwatch_name(m_watch);
        if (m_owner) g_bus_unown_name(m_owner);
        if (m_registration) g_dbus_connection_unregister_object(m_bus, m_registration);
        g_clear_object(&m_menu);
        g_clear_object(&m_bus);
    }

    // An unknown id leaves the menu unchanged but still updates the tooltip; before publish has
    // registered the object only the stored values change, and on_get_property reads them later.
    void relabel(const std::string& id, const std::string& text,
                 const std::string& tooltip) override {
        if (auto found = m_entries.find(id); found != m_entries.end()) {
            dbusmenu_menuitem_property_set(found->second, DBUSMENU_MENUITEM_PROP_LABEL,
                                           text.c_str());
        }
        m_options.tooltip = tooltip;
        if (!m_bus || !m_registration) return;
        // Title and ToolTip both come from m_options.tooltip, so both signals are emitted; a null
        // destination broadcasts them.
        for (const char* signal : {"NewTitle", "NewToolTip"}) {
            g_dbus_connection_emit_signal(m_bus, nullptr, item_path, item_interface, signal,
                                          nullptr, nullptr);
        }
    }

    // On any failure the error is returned and whatever was set up so far is left for the
    // destructor to release.
    Result<void> publish() {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!m_bus) return take(error);

        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
        if (!node) return take(error);
        static const GDBusInterfaceVTable vtable = {
            &Tray::on_call, &Tray::on_get_property, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_bus, item_path, node->interfaces[0],
                                                           &vtable, this, nullptr, &error);
        // The registration keeps its own reference to the interface info, so the parsed node can
        // be released here.
        g_dbus_node_info_unref(node);
        if (!m_registration) return take(error);

        m_menu = dbusmenu_server_new(menu_path);
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        for (const TrayItem& item : m_options.items) {
            DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
            // The id rides on the menu item as a string freed with it; on_activated reads it back.
            g_object_set_data_full(G_OBJECT(entry), "fw-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(&Tray::on_activated), this);
            dbusmenu_menuitem_child_append(root, entry);
            // A duplicate id overwrites the earlier map slot, so relabel then reaches only the
            // last entry with that id.
            m_entries[item.id] = entry;  // held by the root from here on
            g_object_unref(entry);
        }
        // The server holds the root from here, so the local reference is dropped.
        dbusmenu_server_set_root(m_menu, root);
        g_object_unref(root);

        // For a process id of 4321 the name is "org.kde.StatusNotifierItem-4321-1"; ownership is
        // requested without callbacks, so failing to get the name is not reported.
        m_name = concat("org.kde.StatusNotifierItem-", static_cast<long>(::getpid()), "-1");
        m_owner = g_bus_own_name_on_connection(m_bus, m_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               nullptr, nullptr, nullptr, nullptr);
        // The tray shows the item once it is registered with the watcher, whenever one appears.
        m_watch = g_bus_watch_name_on_connection(m_bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &Tray::on_watcher, nullptr, this, nullptr);
        // Success means only that the item is on the bus; registration with a watcher happens
        // later, asynchronously, in on_watcher.
        return {};
    }

private:
    // Turns a GError into an Error and frees it; a null error gives the text "D-Bus".
    static Error take(GError* error) {
        std::string text = error ? error->message : "D-Bus";
        g_clear_error(&error);
        return Error{text};
    }

    // Runs each time the watcher name gains an owner; the call goes to that owner without a reply
    // handler, so a refused registration is not noticed.
    static void on_watcher(GDBusConnection* bus, const gchar* name, const gchar*, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        g_dbus_connection_call(bus, name, "/StatusNotifierWatcher", watcher_name,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->m_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    static void on_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fw-id"));
        if (id && self->m_on_click) self->m_on_click(id);
    }

    // Clicks on the icon only open the menu, which the tray does itself (ItemIsMenu).
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer) {
        // Every method, including Scroll, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<Tray*>(data);
        std::string_view property(name);
        const TrayOptions& o = self->m_options;
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(o.id.c_str());
        // There is no separate title option: the title is the tooltip text.
        if (property == "Title") return g_variant_new_string(o.tooltip.c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "IconPixmap") return pixmap(&o.icon);
        if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
            return pixmap(nullptr);
        }
        if (property == "IconName" || property == "OverlayIconName" ||
            property == "AttentionIconName" || property == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (property == "ToolTip") {
            // The tooltip is an empty icon name, no pixmaps, the tooltip text as its title and an
            // empty description.
            return g_variant_new("(s@a(iiay)ss)", "", pixmap(nullptr), o.tooltip.c_str(), "");
        }
        if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (property == "Menu") return g_variant_new_object_path(menu_path);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", name);
        return nullptr;
    }

    TrayOptions m_options;
    std::function<void(const std::string&)> m_on_click;
    GDBusConnection* m_bus = nullptr;
    guint m_registration = 0;
    guint m_owner = 0;
    guint m_watch = 0;
    DbusmenuServer* m_menu = nullptr;
    std::map<std::string, DbusmenuMenuitem*> m_entries;
    std::string m_name;
};

}  // namespace

// A failed publish is logged and the tray is still returned; relabel on it then only updates the
// stored values.
std::unique_ptr<StatusNotifierTray> make_status_notifier_tray(
    const TrayOptions& options, std::function<void(const std::string&)> on_click) {
    auto tray = std::make_unique<Tray>(options, std::move(on_click));
    if (auto published = tray->publish(); !published) {
        log_line("item da barra de menus: " + published.error().text);
    }
    return tray;
}

}  // namespace fw
