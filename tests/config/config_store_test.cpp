/*
 * Tests how the configuration file is located, loaded, written atomically and backed up. The
 * fixture gives each test a temporary folder, a config path two levels inside it whose parent
 * folder does not exist yet, and a capture of log lines. load_config is checked for each outcome:
 * with no file it writes and returns the defaults, a valid file is used as it is, and a rejected,
 * unreadable or oversized file gives a fallback config, an error text and one log line while the
 * file stays as it was. write_config_atomic and backup_config work through a temporary file beside
 * the target, which the tests plant, block or size-limit to show that the old file and the old
 * backup survive.
 */
#include "config/config_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "config/config_json.h"
#include "config/config_validate.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
// How long a load may run before the test treats it as stuck.
constexpr auto patience = 20s;

// What load_config returns for a rejected file: the defaults with setup_done true, whereas the
// first start keeps setup_done false.
Config fallback_config() {
    Config config = default_config();
    config.setup_done = true;
    return config;
}

// Differs from the defaults in a page name, a key and virtual_mic, so getting it back shows the
// file was really read.
Config custom_config() {
    Config config = default_config();
    config.pages[0].name = "Trabalho";
    config.pages[0].keys[3] = KeyConfig{"Terminal", action::Script{"xterm &"}};
    config.virtual_mic = true;
    config.setup_done = true;
    return config;
}

// Returns the permission bits only, without the file type bits. stat follows links, and on failure
// info stays zeroed, giving 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

struct StoreFixture : ::testing::Test {
    test::TempDir dir;
    // The application folder under dir is not created here; tests that need it create it
    // themselves.
    fs::path path = dir / "com.ferrowave.desktop" / "config.json";
    test::LogCapture log;
};

using ConfigStore = StoreFixture;

// XDG_CONFIG_HOME is used only when it is an absolute path. When it is unset, empty or relative,
// the path falls back to HOME/.config.
TEST(ConfigPath, FollowsXdgConfigHomeOrTheHomeFolder) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"/x/cfg", "/home/ana", "/x/cfg/com.ferrowave.desktop/config.json"},
        {std::nullopt, "/home/ana", "/home/ana/.config/com.ferrowave.desktop/config.json"},
        {"", "/home/ana", "/home/ana/.config/com.ferrowave.desktop/config.json"},
        // A relative XDG_CONFIG_HOME is not valid and is ignored.
        {"cfg", "/home/ana", "/home/ana/.config/com.ferrowave.desktop/config.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // nullopt unsets the variable, and both guards restore the environment at the end of each
        // iteration.
        test::EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
        test::EnvGuard home("HOME", c.home);
        auto path = config_file_path("com.ferrowave.desktop");
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(path->string(), c.expected);
    }
}

// Missing folder and missing file: the defaults come back without error, still with setup_done
// false, and are written in pretty form. No backup or temporary file is left behind, and nothing
// is logged.
TEST_F(ConfigStore, FirstStartWritesTheDefaultFile) {
    LoadedConfig loaded = load_config(path);
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_FALSE(loaded.config.setup_done);
    EXPECT_EQ(loaded.error, std::nullopt);
    EXPECT_EQ(test::read_file(path), config_to_pretty_json(default_config()));
    EXPECT_FALSE(fs::exists(backup_path(path)));
    EXPECT_FALSE(fs::exists(temporary_path(path)));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigStore, DefaultThatCannotBeWrittenStillRuns) {
    // A folder where the temporary file must be created.
    fs::create_directories(temporary_path(path));
    // The default cannot be saved, yet loading still returns it with no error and only logs the
    // system's message.
    LoadedConfig loaded = load_config(path);
    EXPECT_EQ(loaded.config, default_config());
    EXPECT_EQ(loaded.error, std::nullopt);
    EXPECT_EQ(log.lines(), Lines{"não gravou a config padrão: Is a directory"});
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigStore, ValidFileIsUsedAsIs) {
    fs::create_directories(path.parent_path());
    test::write_file(path, config_to_pretty_json(custom_config()));
    LoadedConfig loaded = load_config(path);
    EXPECT_EQ(loaded.config, custom_config());
    EXPECT_EQ(loaded.error, std::nullopt);
    EXPECT_TRUE(log.lines().empty());
}

// Each rejection keeps the file's bytes and makes no backup. Parse errors reuse the reader's own
// text. Validation errors count from 1, so pages[1].keys[5] becomes page 2, key 6, and pots[0]
// becomes Pot 1.
TEST_F(ConfigStore, RejectedFileFallsBackAndIsLeftUntouched) {
    Config missing_sound = custom_config();
    missing_sound.pages.push_back(Page{"Sons", {}});
    missing_sound.pages[1].keys[5] = KeyConfig{"Aplausos", action::PlaySound{Sound{}}};
    Config unnamed_app = custom_config();
    unnamed_app.pots[0].target = pot_target::App{""};
    Config no_pages = custom_config();
    no_pages.pages.clear();

    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"empty", "", config_from_json("").error().text},
        {"broken", "{\"version\": 1,", config_from_json("{\"version\": 1,").error().text},
        {"not utf-8", "{\"a\": \"\xff\"}", "stream did not contain valid UTF-8"},
        {"key", config_to_pretty_json(missing_sound),
         "página 2, tecla 6: escolha o arquivo de som"},
        {"pot", config_to_pretty_json(unnamed_app), "Pot 1: escolha o app"},
        {"pages", config_to_pretty_json(no_pages), "a configuração precisa de pelo menos 1 página"},
    };
    fs::create_directories(path.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that each case is checked against its own log line only.
        log.clear();
        test::write_file(path, c.bytes);
        LoadedConfig loaded = load_config(path);
        EXPECT_EQ(loaded.config, fallback_config());
        EXPECT_EQ(loaded.error, c.error);
        EXPECT_EQ(test::read_file(path), c.bytes);
        EXPECT_EQ(log.lines(), Lines{"config inválida em " + path.string() + ": " + c.error});
    }
    EXPECT_FALSE(fs::exists(backup_path(path)));
}

// A folder at the path is an error, not a missing file, so no default is written and the folder
// stays.
TEST_F(ConfigStore, FolderInPlaceOfTheFileIsRejected) {
    fs::create_directories(path);
    LoadedConfig loaded = load_config(path);
    EXPECT_EQ(loaded.config, fallback_config());
    EXPECT_EQ(loaded.error, "Is a directory");
    EXPECT_TRUE(fs::is_directory(path));
}

// None of these may make the start wait or read without end.
TEST_F(ConfigStore, OnlyARegularFileOfSaneSizeIsRead) {
    fs::create_directories(path.parent_path());
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string error;
    };
    // A FIFO and a link to /dev/zero are refused as not regular files, the link being followed to
    // its device. A file one byte over 32 MiB is refused by its size.
    const Case cases[] = {
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "não é um arquivo comum"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path); },
         "não é um arquivo comum"},
        {"past 32 MiB",
         [&] {
             test::write_file(path, "");
             // truncate quickly produces a sparse file of 32 MiB plus one byte.
             ASSERT_EQ(::truncate(path.c_str(), 32 * 1024 * 1024 + 1), 0);
         },
         "arquivo maior que 32 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(path);
        c.make();
        log.clear();
        // Loading runs on another thread, so a blocking open or read shows up as a timeout instead
        // of hanging the test.
        auto loading = std::async(std::launch::async, [&] { return load_config(path); });
        if (loading.wait_for(patience) != std::future_status::ready) {
            // A reader stuck on the named pipe gets its end of data.
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << "the load waited";
        }
        LoadedConfig loaded = loading.get();
        EXPECT_EQ(loaded.config, fallback_config());
        EXPECT_EQ(loaded.error, c.error);
        EXPECT_EQ(log.lines(), Lines{"config inválida em " + path.string() + ": " + c.error});
        // symlink_status checks the entry itself, so the pipe, the link and the large file all
        // remain in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
}

TEST_F(ConfigStore, EmptyFileErrorPointsAtLineOne) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "");
    LoadedConfig loaded = load_config(path);
    ASSERT_TRUE(loaded.error.has_value());
    EXPECT_NE(loaded.error->find("line 1"), std::string::npos) << *loaded.error;
}

// With umask 022 the new file gets mode 0644, whatever the old file's 0600 was. The stale
// temporary file's extra length must not remain in the result, and the temporary file must be gone
// afterwards.
TEST_F(ConfigStore, AtomicWriteReplacesTheFileWithNewPermissions) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "old");
    ::chmod(path.c_str(), 0600);
    // A stale temporary file from a failed save, longer than the new content.
    test::write_file(temporary_path(path), std::string(100000, 'x'));
    mode_t old_mask = ::umask(022);
    auto written = write_config_atomic(path, custom_config());
    ::umask(old_mask);
    ASSERT_TRUE(written.ok()) << written.error().text;
    EXPECT_EQ(test::read_file(path), config_to_pretty_json(custom_config()));
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_FALSE(fs::exists(temporary_path(path)));
}

// A config.json.tmp planted as a link to another file: the save replaces the link, never writes
// through it, and the configuration comes out with its own mode.
TEST_F(ConfigStore, PlantedTemporaryLinkIsNeverFollowed) {
    fs::create_directories(path.parent_path());
    // The link target lies outside the config folder.
    const fs::path target = path.parent_path().parent_path() / "precious";
    test::write_file(target, "precious");
    ::chmod(target.c_str(), 0666);
    fs::create_symlink(target, temporary_path(path));
    mode_t old_mask = ::umask(022);
    auto written = write_config_atomic(path, custom_config());
    ::umask(old_mask);
    ASSERT_TRUE(written.ok()) << written.error().text;
    // Neither the content nor the 0666 mode of the link target may change.
    EXPECT_EQ(test::read_file(target), "precious");
    EXPECT_EQ(mode_of(target), 0666u);
    EXPECT_EQ(test::read_file(path), config_to_pretty_json(custom_config()));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(mode_of(path), 0644u);
}

TEST_F(ConfigStore, FailedWriteKeepsTheOldFile) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "old");
    // A folder where the temporary file must be created: even root cannot open it for writing.
    fs::create_directories(temporary_path(path));
    auto written = write_config_atomic(path, custom_config());
    ASSERT_FALSE(written.ok());
    // The error is the system's message for opening a folder for writing.
    EXPECT_EQ(written.error().text, "Is a directory");
    EXPECT_EQ(test::read_file(path), "old");
}

// backup_config returns true after a copy and false when there is no file to copy. The copy takes
// the file's 0640 mode, fully replaces a longer old backup and leaves no backup.tmp.
TEST_F(ConfigStore, BackupCopiesContentAndPermissions) {
    fs::create_directories(path.parent_path());
    test::write_file(path, "{rejeitado");
    ::chmod(path.c_str(), 0640);
    test::write_file(backup_path(path), "backup antigo, mais longo que o novo");
    auto copied = backup_config(path);
    ASSERT_TRUE(copied.ok());
    EXPECT_TRUE(*copied);
    EXPECT_EQ(test::read_file(backup_path(path)), "{rejeitado");
    EXPECT_EQ(mode_of(backup_path(path)), 0640u);
    EXPECT_FALSE(fs::exists(fs::path(backup_path(path)).concat(".tmp")));

    fs::remove(path);
    auto vanished = backup_config(path);
    ASSERT_TRUE(vanished.ok());
    EXPECT_FALSE(*vanished);
}

// The backup is made beside it and then moved over the old one: a backup that fails halfway
// leaves the previous one whole, and says why it failed.
TEST_F(ConfigStore, FailedBackupKeepsThePreviousOne) {
    fs::create_directories(path.parent_path());
    // The backup's temporary file: the backup path with .tmp appended.
    const fs::path temporary = fs::path(backup_path(path)).concat(".tmp");
    // 8192 bytes, twice the 4096-byte limit, so the copy fails partway through.
    const std::string rejected = "{" + std::string(8191, 'x');
    // Held in an optional so that the size limit covers only the backup_config call.
    std::optional<test::FileSizeLimit> limit;
    struct Case {
        const char* label;
        std::function<void()> make;
        std::string error;
    };
    const Case cases[] = {
        {"file size limit", [&] { limit.emplace(4096); }, "File too large"},
        {"folder in place of the temporary file",
         [&] { fs::create_directories(temporary); }, "Is a directory"},
        {"named pipe in place of the rejected file",
         [&] {
             fs::remove(path);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         "não é um arquivo comum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(path);
        test::write_file(path, rejected);
        test::write_file(backup_path(path), "backup anterior");
        c.make();
        auto copied = backup_config(path);
        // The limit is lifted before any assertion, so an early return cannot leave it in force
        // for read_file or for later cases.
        limit.reset();
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error().text, c.error);
        EXPECT_EQ(test::read_file(backup_path(path)), "backup anterior");
        // Removes a leftover temporary file or folder so the next case starts clean.
        fs::remove(temporary);
    }
}

}  // namespace
}  // namespace fw
