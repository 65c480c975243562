#include "platform/linux/keys/wayland/desktop_keyboard_state.h"

#include <gio/gio.h>

#include <fstream>
#include <string>

#include "platform/linux/keys/wayland/remote_desktop_portal.h"

namespace fw {

namespace {

constexpr int query_timeout_ms = 2000;

bool has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, query_timeout_ms, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has == TRUE;
}

std::optional<xkb_layout_index_t> kde_layout(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts", "getLayout", nullptr,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, query_timeout_ms, nullptr, nullptr);
    if (!reply) return std::nullopt;
    guint32 index = 0;
    g_variant_get(reply, "(u)", &index);
    g_variant_unref(reply);
    return index;
}

// GNOME Shell puts the sources' layouts into the map in order, four at most, and locks the
// group of the most recently used source.
std::optional<xkb_layout_index_t> gnome_layout(xkb_layout_index_t layouts) {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    if (!schemas) return std::nullopt;
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(schemas, "org.gnome.desktop.input-sources", TRUE);
    if (!schema) return std::nullopt;
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
    GVariant* sources = g_settings_get_value(settings, "sources");
    GVariant* recent = g_settings_get_value(settings, "mru-sources");
    std::optional<xkb_layout_index_t> found;
    const gchar* current_type = nullptr;
    const gchar* current_id = nullptr;
    if (g_variant_n_children(recent) > 0) {
        g_variant_get_child(recent, 0, "(&s&s)", &current_type, &current_id);
    } else if (g_variant_n_children(sources) > 0) {
        g_variant_get_child(sources, 0, "(&s&s)", &current_type, &current_id);
    }
    const gsize count = g_variant_n_children(sources);
    bool only_layouts = count > 0 && count <= 4 && count == layouts;
    for (gsize i = 0; i < count && current_id; ++i) {
        const gchar* type = nullptr;
        const gchar* id = nullptr;
        g_variant_get_child(sources, i, "(&s&s)", &type, &id);
        if (std::string(type) != "xkb") only_layouts = false;
        if (std::string(type) == current_type && std::string(id) == current_id) {
            found = static_cast<xkb_layout_index_t>(i);
        }
    }
    g_variant_unref(recent);
    g_variant_unref(sources);
    g_object_unref(settings);
    // Input methods bring layouts of their own: the order is then not the map's.
    if (!only_layouts) return std::nullopt;
    return found;
}

}  // namespace

std::optional<bool> caps_lock_from_lights(const std::filesystem::path& folder) {
    std::error_code ec;
    std::optional<bool> lit;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with("::capslock")) continue;
        std::ifstream in(entry.path() / "brightness");
        int brightness = 0;
        if (!(in >> brightness)) continue;
        lit = lit.value_or(false) || brightness > 0;
    }
    return lit;
}

std::optional<xkb_layout_index_t> layout_from_desktop(xkb_layout_index_t layouts) {
    auto bus = open_private_session_bus();
    if (!bus) return std::nullopt;
    std::optional<xkb_layout_index_t> layout;
    if (has_owner(*bus, "org.kde.keyboard")) {
        layout = kde_layout(*bus);
    } else if (has_owner(*bus, "org.gnome.Shell")) {
        layout = gnome_layout(layouts);
    }
    close_private_bus(*bus);
    if (layout && *layout >= layouts) return std::nullopt;
    return layout;
}

}  // namespace fw
