#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "support/temp_dir.h"

namespace fw {
namespace {

TEST(SingleInstance, SecondLaunchReachesTheFirst) {
    test::TempDir dir;
    auto first = SingleInstance::acquire(dir.path(), {});
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first->role(), SingleInstance::Role::Primary);

    SecondLaunch launch{{"ferrowave", "--autostart", "x y"}, "/home/u"};
    auto second = SingleInstance::acquire(dir.path(), launch);
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);

    pollfd p{first->listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    auto received = first->accept_launch();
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

}  // namespace
}  // namespace fw
