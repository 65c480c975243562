#include "platform/linux/desktop/gio_file_manager.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/queue.h"
#include "support/bus_service.h"
#include "support/program.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

constexpr const char* INTERFACE_XML =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// A private session bus with a file manager service that records what it was asked to show.
class FakeFileManagerService {
public:
    FakeFileManagerService()
        : m_service(m_session.address(), "org.freedesktop.FileManager1",
                    "/org/freedesktop/FileManager1", INTERFACE_XML,
                    [this](const std::string& method, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
                        if (method == "ShowItems") record(parameters);
                        g_dbus_method_invocation_return_value(invocation, nullptr);
                    }) {}

    bool ready() const { return m_service.ready(); }

    // Waits until the service was asked count times; gives every URI it was asked to show.
    std::vector<std::string> shown(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_calls >= count; });
        return m_uris;
    }

private:
    void record(GVariant* parameters) {
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::lock_guard lock(m_mutex);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) m_uris.emplace_back(uri);
        g_variant_iter_free(uris);
        ++m_calls;
        m_changed.notify_all();
    }

    // A bus daemon of the test's own, stopped with it.
    test::DbusSession m_session;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_calls = 0;
    std::vector<std::string> m_uris;
    // Last: its thread records into the members above.
    test::BusService m_service;
};

// What a reveal told its caller, or nothing when it said nothing in time.
std::optional<Result<void>> reveal_outcome(FileManager& files, const std::filesystem::path& item) {
    auto [tx, rx] = make_queue<Result<void>>();
    files.reveal(item,
                 [sender = tx](Result<void> result) mutable { sender.send(std::move(result)); });
    // The D-Bus call's own deadline, then the folder's application, come first.
    return rx.receive_for(std::chrono::seconds(30));
}

TEST(GioFileManager, AsksTheFileManagerToShowTheItem) {
    FakeFileManagerService service;
    ASSERT_TRUE(service.ready());
    test::TempDir dir;
    test::write_file(dir / "config.json", "{}");

    ASSERT_TRUE(show_item_over_dbus(dir / "config.json"));
    const std::string uri = "file://" + (dir / "config.json").string();
    EXPECT_EQ(service.shown(1), std::vector<std::string>{uri});

    // The reveal itself returns at once, shows the item from a thread of its own and tells how
    // it went.
    GioFileManager files;
    auto outcome = reveal_outcome(files, dir / "config.json");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok());
    EXPECT_EQ(service.shown(2), (std::vector<std::string>{uri, uri}));
}

// A session with no file manager on its bus and no application for folders: the reveal fails,
// and says so, instead of showing nothing.
TEST(GioFileManager, NoFileManagerIsAFailureThatSaysSo) {
    test::DbusSession bus;
    test::TempDir dir;
    test::EnvGuard data_home("XDG_DATA_HOME", (dir / "data").string());
    test::EnvGuard data_dirs("XDG_DATA_DIRS", (dir / "none").string());
    test::EnvGuard config_home("XDG_CONFIG_HOME", (dir / "config").string());
    test::write_file(dir / "config.json", "{}");

    GioFileManager files;
    auto outcome = reveal_outcome(files, dir / "config.json");
    ASSERT_TRUE(outcome.has_value()) << "the reveal never told how it went";
    ASSERT_FALSE(outcome->ok());
    EXPECT_TRUE(outcome->error().text.starts_with("não foi possível mostrar o arquivo: "))
        << outcome->error().text;
}

}  // namespace
}  // namespace fw
