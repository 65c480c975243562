#include "platform/linux/desktop/gio_file_manager.h"

#include <gio/gio.h>

#include <memory>

#include "core/thread.h"

namespace fw {

namespace {

constexpr int DBUS_TIMEOUT_MS = 10000;

// Takes ownership of error and frees it; a null error or one without a message yields fallback.
std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string text = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return text;
}

}  // namespace

Result<void> show_item_over_dbus(const std::filesystem::path& item) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return Error{take_error(error, "sem barramento de sessão")};
    const std::string uri = file_uri(item);
    const char* uris[] = {uri.c_str(), nullptr};
    // The call blocks this thread for up to ten seconds while the file manager starts and answers.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr, &error);
    // The bus reference is released whether or not the call produced a reply.
    g_object_unref(bus);
    if (!reply) return Error{take_error(error, "falha ao mostrar o arquivo")};
    g_variant_unref(reply);
    return {};
}

Result<void> open_containing_folder(const std::filesystem::path& item) {
    GError* error = nullptr;
    const std::string uri = file_uri(item.parent_path());
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    return Error{take_error(error, "falha ao abrir a pasta")};
}

void GioFileManager::reveal(const std::filesystem::path& item, Done done) {
    // The file manager may take seconds to start; the command thread must not wait for it.
    auto shared = std::make_shared<Done>(std::move(done));
    auto started = spawn_detached("ferrowave-reveal", [item, shared] {
        if (show_item_over_dbus(item)) return (*shared)(Result<void>{});
        // Without a file manager on the bus, the folder's own application; the person hears of
        // it when neither can show the file.
        auto opened = open_containing_folder(item);
        if (!opened)
            return (*shared)(Error{"não foi possível mostrar o arquivo: " + opened.error().text});
        (*shared)(Result<void>{});
    });
    // When no thread could start, done runs here on the caller's thread with the spawn error.
    if (!started) (*shared)(started.error());
}

}  // namespace fw
