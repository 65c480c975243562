#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// The launch a second copy sent to first, once it has arrived.
std::optional<SecondLaunch> wait_for_launch(SingleInstance& first) {
    pollfd p{first.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    return first.accept_launch();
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
    EXPECT_FALSE(first->accept_launch().has_value());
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
