#include "core/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheFileWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    const fs::path file = dir / "state";
    test::write_file(file, "old");
    ASSERT_TRUE(write_file_atomically(file, "new", 0600).ok());
    EXPECT_EQ(test::read_file(file), "new");
    EXPECT_FALSE(fs::exists(dir / "state.tmp"));
}

// Whatever an earlier write or someone else left at the temporary name never shapes the result:
// a symlink's target stays untouched and a leftover file's mode is not kept.
TEST(AtomicFile, APlantedTemporaryIsReplacedNeverFollowed) {
    test::TempDir dir;
    const fs::path file = dir / "token";
    const fs::path target = dir / "elsewhere";
    test::write_file(target, "precious");
    fs::create_symlink(target, dir / "token.tmp");
    ASSERT_TRUE(write_file_atomically(file, "secret", 0600).ok());
    EXPECT_EQ(test::read_file(target), "precious");
    EXPECT_EQ(test::read_file(file), "secret");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(mode_of(file), 0600u);

    test::write_file(dir / "token.tmp", "stale");
    ASSERT_EQ(::chmod((dir / "token.tmp").c_str(), 0644), 0);
    ASSERT_TRUE(write_file_atomically(file, "secret 2", 0600).ok());
    EXPECT_EQ(test::read_file(file), "secret 2");
    EXPECT_EQ(mode_of(file), 0600u);

    // A dangling symlink, too.
    fs::create_symlink(dir / "missing", dir / "token.tmp");
    ASSERT_TRUE(write_file_atomically(file, "secret 3", 0600).ok());
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(test::read_file(file), "secret 3");
}

// A folder at the temporary name cannot be taken away: the write fails with the system's text
// and the destination keeps its old content.
TEST(AtomicFile, AFolderAtTheTemporaryNameFailsTheWrite) {
    test::TempDir dir;
    const fs::path file = dir / "state";
    test::write_file(file, "old");
    fs::create_directories(dir / "state.tmp");
    auto written = write_file_atomically(file, "new", 0600);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text, "Is a directory");
    EXPECT_EQ(test::read_file(file), "old");
    EXPECT_TRUE(fs::is_directory(dir / "state.tmp"));
}

}  // namespace
}  // namespace fw
