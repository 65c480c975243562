#include "shell/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "support/log_capture.h"
#include "support/main_loop.h"
#include "support/patience.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// The launch a second copy sent to first, once the main loop has served it.
std::optional<SecondLaunch> wait_for_launch(SingleInstance& first) {
    std::optional<SecondLaunch> received;
    first.serve([&](SecondLaunch launch) { received = std::move(launch); });
    test::pump_until([&] { return received.has_value(); }, test::patience);
    return received;
}

// A connection to folder's socket, as a second copy would make it.
int connect_to(const fs::path& folder) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "com.ferrowave.desktop.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstance, SecondLaunchReachesTheFirst) {
    test::TempDir dir;
    auto first = SingleInstance::acquire(dir.path(), {});
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first->role(), SingleInstance::Role::Primary);

    SecondLaunch launch{{"ferrowave", "--autostart", "x y"}, "/home/u"};
    auto second = SingleInstance::acquire(dir.path(), launch);
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);

    auto received = wait_for_launch(*first);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->cwd, "/home/u");
    EXPECT_EQ(received->args, launch.args);
}

TEST(SingleInstance, LockIsReleasedWithTheFirstCopy) {
    test::TempDir dir;
    {
        auto first = SingleInstance::acquire(dir.path(), {});
        ASSERT_TRUE(first.ok());
    }
    // The socket file stays behind; the next copy takes over.
    auto next = SingleInstance::acquire(dir.path(), {});
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, NothingWaitingGivesNothing) {
    test::TempDir dir;
    auto first = SingleInstance::acquire(dir.path(), {});
    ASSERT_TRUE(first.ok());
    bool launched = false;
    first->serve([&](SecondLaunch) { launched = true; });
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(launched);
}

// A client that sends slowly, or too much, holds up nobody: the launches around it are served
// while it still sends, and the one that is too long is dropped with a line in the log.
TEST(SingleInstance, ASlowOrOversizedClientNeverHoldsUpTheOthers) {
    test::TempDir dir;
    auto first = SingleInstance::acquire(dir.path(), {});
    ASSERT_TRUE(first.ok()) << first.error().text;
    std::vector<SecondLaunch> received;
    first->serve([&](SecondLaunch launch) { received.push_back(std::move(launch)); });
    test::LogCapture log;

    int slow = connect_to(dir.path());
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::write(slow, "/ho", 3), 3);
    int oversized = connect_to(dir.path());
    ASSERT_GE(oversized, 0);
    const std::string too_long(SingleInstance::LAUNCH_LIMIT + 1, 'x');
    std::size_t sent = 0;
    auto second = SingleInstance::acquire(dir.path(), {{"ferrowave"}, "/quick"});
    ASSERT_TRUE(second.ok()) << second.error().text;
    ASSERT_TRUE(test::pump_until(
        [&] {
            // Sent as the socket takes it: the reader must drain it meanwhile.
            ssize_t n = ::send(oversized, too_long.data() + sent, too_long.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            return received.size() == 1 && log.lines().size() == 1;
        },
        test::patience));
    EXPECT_EQ(received.front().cwd, "/quick");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"instância única: lançamento descartado: maior que 64 KiB"});

    // The slow one, once whole, is served too.
    ASSERT_EQ(::write(slow, "me\0ferrowave\0", 13), 13);
    ::close(slow);
    ASSERT_TRUE(test::pump_until([&] { return received.size() == 2; }, test::patience));
    EXPECT_EQ(received.back().cwd, "/home");
    EXPECT_EQ(received.back().args, std::vector<std::string>{"ferrowave"});
    ::close(oversized);
}

// The fallback folder lies in a folder everyone can write to: one that another user made first,
// or that anyone can reach into, is refused, and the program goes on without single instance.
TEST(SingleInstance, FallbackFolderIsUsedOnlyWhenPrivate) {
    test::TempDir tmp;
    test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
    test::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path folder = SingleInstance::fallback_folder();
    EXPECT_EQ(folder, tmp / ("ferrowave-" + std::to_string(::getuid())));
    struct Case {
        const char* label;
        std::function<void()> prepare;
        std::string why;  // empty: the folder is used
    };
    const Case cases[] = {
        {"missing: made private", [] {}, ""},
        {"already private", [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0700); },
         ""},
        {"open to others",
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0755);
         },
         "aberta a outros usuários"},
        {"open to the group",
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0770);
         },
         "aberta a outros usuários"},
        {"a link to a private folder",
         [&] {
             fs::create_directory(tmp / "elsewhere");
             ::chmod((tmp / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(tmp / "elsewhere", folder);
         },
         "é um link"},
        {"a file", [&] { test::write_file(folder, "x"); }, "não é uma pasta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder);
        c.prepare();
        test::LogCapture log;
        auto instance = SingleInstance::start({{"ferrowave"}, "/"});
        ASSERT_TRUE(instance.ok()) << instance.error().text;
        if (c.why.empty()) {
            EXPECT_EQ(instance->role(), SingleInstance::Role::Primary);
            struct stat info {};
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(instance->role(), SingleInstance::Role::Alone);
            EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
            EXPECT_EQ(instance->listen_fd(), -1);
            EXPECT_EQ(log.lines(), std::vector<std::string>{"instância única desligada: " +
                                                            folder.string() + ": " + c.why});
        }
    }
}

// Only root can hand a folder to another user; elsewhere this case cannot be made.
TEST(SingleInstance, FallbackFolderOfAnotherUserIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    test::TempDir tmp;
    test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
    test::EnvGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path folder = SingleInstance::fallback_folder();
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    test::LogCapture log;
    auto instance = SingleInstance::start({{"ferrowave"}, "/"});
    ASSERT_TRUE(instance.ok());
    EXPECT_EQ(instance->role(), SingleInstance::Role::Alone);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"instância única desligada: " +
                                                    folder.string() +
                                                    ": pertence a outro usuário"});
    EXPECT_FALSE(fs::exists(folder / "com.ferrowave.desktop.lock"));
}

// A runtime folder that cannot be used is not fatal: the private fallback folder serves, and
// a second launch still reaches the first there.
TEST(SingleInstance, UnusableRuntimeFolderFallsBack) {
    test::TempDir tmp;
    test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
    test::EnvGuard runtime("XDG_RUNTIME_DIR", "/proc/nonexistent");
    test::LogCapture log;
    auto first = SingleInstance::start({{"ferrowave"}, "/"});
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first->role(), SingleInstance::Role::Primary);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "instância única: /proc/nonexistent: lock: No such file or "
                               "directory"});
    EXPECT_TRUE(fs::exists(SingleInstance::fallback_folder() / "com.ferrowave.desktop.lock"));
    // The rest of the program follows the runtime folder too.
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), SingleInstance::fallback_folder().string());

    auto second = SingleInstance::start({{"ferrowave", "--autostart"}, "/home/u"});
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
    auto received = wait_for_launch(*first);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->args, (std::vector<std::string>{"ferrowave", "--autostart"}));
}

// With a usable runtime folder, the fallback folder is not touched.
TEST(SingleInstance, RuntimeFolderComesFirst) {
    test::TempDir tmp;
    test::TempDir run;
    test::EnvGuard tmpdir("TMPDIR", tmp.path().string());
    test::EnvGuard runtime("XDG_RUNTIME_DIR", run.path().string());
    test::LogCapture log;
    auto first = SingleInstance::start({{"ferrowave"}, "/"});
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first->role(), SingleInstance::Role::Primary);
    EXPECT_TRUE(fs::exists(run / "com.ferrowave.desktop.lock"));
    EXPECT_FALSE(fs::exists(SingleInstance::fallback_folder()));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace fw
