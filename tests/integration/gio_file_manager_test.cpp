/*
 * Checks that showing a file goes over D-Bus to the ShowItems method of a file manager service,
 * both through show_item_over_dbus and through GioFileManager::reveal. FakeFileManagerService
 * starts its own bus daemon, connects to it, exports an object that answers ShowItems and requests
 * the well-known name, then runs a GLib main loop on a thread of its own to serve calls. Each call
 * appends its URIs under a mutex and wakes shown(), so the test waits for a number of calls
 * instead of sleeping.
 */
#include "platform/linux/gio_file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

// Introspection data for the one method served: ShowItems takes an array of URI strings and a
// startup id string and returns nothing.
constexpr const char* INTERFACE_XML =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// A private session bus with a file manager service that records what it was asked to show.
class FakeFileManagerService {
public:
    // Setup runs with m_context as the thread default, so the registered object dispatches its
    // calls through m_context, which afterwards only m_thread iterates.
    FakeFileManagerService() {
        const std::string& address = m_session.address();
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        m_bus = test::connect_bus(address, &error);
        if (m_bus) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
            // Static because GDBus keeps the vtable pointer for as long as the object stays
            // registered; only method calls are handled, with no property getter or setter.
            static const GDBusInterfaceVTable vtable = {
                &FakeFileManagerService::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(m_bus, "/org/freedesktop/FileManager1",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // RequestName with flags 0 takes the well-known name, so callers that address the
            // service by name reach this connection; the reply is dropped.
            GVariant* owned = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (owned) g_variant_unref(owned);
        }
        // A connect error is freed here; ready() reports that failure through m_bus staying null.
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(m_context);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }

    // Quitting first lets the thread return from g_main_loop_run, so no call is being dispatched
    // when the connection is released.
    ~FakeFileManagerService() {
        g_main_loop_quit(m_loop);
        m_thread.join();
        if (m_bus) g_object_unref(m_bus);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    bool ready() const { return m_bus != nullptr; }

    // Waits until the service was asked count times; gives every URI it was asked to show.
    std::vector<std::string> shown(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // Waits at most 10 s and then returns whatever URIs arrived, so a missing call shows up as
        // a mismatch in the test rather than a hang.
        m_changed.wait_for(lock, 10s, [&] { return m_calls >= count; });
        return m_uris;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakeFileManagerService*>(self_ptr);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // "&s" borrows the startup id without copying; uris is a new iterator that must be
            // freed below.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            std::lock_guard lock(self->m_mutex);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) self->m_uris.emplace_back(uri);
            g_variant_iter_free(uris);
            ++self->m_calls;
            self->m_changed.notify_all();
        }
        // Every call gets an empty reply, whatever the method name, so no caller has to wait out
        // its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // A bus daemon of the test's own, stopped with it.
    test::DbusSession m_session;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_bus = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_calls = 0;
    std::vector<std::string> m_uris;
};

TEST(GioFileManager, AsksTheFileManagerToShowTheItem) {
    FakeFileManagerService service;
    ASSERT_TRUE(service.ready());
    test::TempDir dir;
    test::write_file(dir / "config.json", "{}");

    ASSERT_TRUE(show_item_over_dbus(dir / "config.json"));
    const std::string uri = "file://" + (dir / "config.json").string();
    EXPECT_EQ(service.shown(1), std::vector<std::string>{uri});

    // The reveal itself returns at once and shows the item from a thread of its own.
    GioFileManager files;
    ASSERT_TRUE(files.reveal(dir / "config.json"));
    // shown returns the URIs of both calls, so the same URI appears twice.
    EXPECT_EQ(service.shown(2), (std::vector<std::string>{uri, uri}));
}

}  // namespace
}  // namespace fw
