/*
 * Tests persist_config, which writes a configuration to config.json, then updates the running
 * AppState and tells the engine. PersistFixture builds the AppState the way loading does, from an
 * optional starting file, and drains the engine queue so each test can see which configurations
 * were sent. When the file was rejected at load, a save first copies it to backup_path. The tests
 * check three things: a failed backup or write leaves the file, the running configuration, the
 * load error and the engine queue as they were; only a save that succeeds clears the error; and
 * only the first such save makes a backup.
 */
#include "commands/config_persist.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config_json.h"
#include "config/config_store.h"
#include "shell/process_start.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Each page name gives a distinct configuration, so equality checks on the file, the state and the
// engine queue show which save they came from.
Config named_config(const std::string& page_name) {
    Config config = default_config();
    config.pages[0].name = page_name;
    config.setup_done = true;
    return config;
}

// The state as setup leaves it after loading the file at path.
struct PersistFixture : ::testing::Test {
    // A null file_bytes leaves config.json absent; otherwise the bytes are written first, so
    // load_config sees them and any load error reaches AppState as its starting config_error. The
    // folder is created in both cases.
    void start(const std::string* file_bytes) {
        fs::create_directories(path.parent_path());
        if (file_bytes) test::write_file(path, *file_bytes);
        LoadedConfig loaded = load_config(path);
        owned = std::make_unique<AppState>(queue.first, Sender<SoundCommand>{}, path, loaded.config,
                                           loaded.error);
    }

    AppState& state() { return *owned; }

    // The configurations the engine was sent, in order.
    std::vector<Config> engine_configs() {
        std::vector<Config> out;
        // Drains everything queued so far, so a second call returns only configurations sent after
        // the first one; events other than Config are dropped.
        while (auto event = engine_rx.try_receive()) {
            if (auto* c = std::get_if<engine_event::Config>(&*event)) out.push_back(c->config);
        }
        return out;
    }

    test::TempDir dir;
    fs::path path = dir / "com.ferrowave.desktop" / "config.json";
    // Declared after path, because members are initialised in declaration order and backup_path
    // needs path.
    fs::path backup = backup_path(path);
    std::pair<Sender<EngineEvent>, Receiver<EngineEvent>> queue = make_queue<EngineEvent>();
    // Refers into queue, which is declared above it and so is built first.
    Receiver<EngineEvent>& engine_rx = queue.second;
    // Declared after dir and queue, so the AppState is destroyed before the sender it holds and
    // before the temporary folder is removed.
    std::unique_ptr<AppState> owned;
    test::LogCapture log;
};

using PersistConfig = PersistFixture;

// With no file at the start there is no load error, so neither save makes a backup; the engine
// hears both configurations in save order, while the file and the state hold only the last.
TEST_F(PersistConfig, SaveWritesTheFileAndUpdatesTheRunningState) {
    start(nullptr);
    ASSERT_TRUE(persist_config(state(), named_config("Um")).ok());
    ASSERT_TRUE(persist_config(state(), named_config("Dois")).ok());
    EXPECT_EQ(test::read_file(path), config_to_pretty_json(named_config("Dois")));
    EXPECT_EQ(state().config.get(), named_config("Dois"));
    EXPECT_EQ(engine_configs(), (std::vector<Config>{named_config("Um"), named_config("Dois")}));
    EXPECT_FALSE(fs::exists(backup));
}

// An empty file counts as rejected at load. The first save copies its bytes to the backup and
// clears the error. The backup is then overwritten by hand, and "marca" surviving the second save
// shows that save made no new backup.
TEST_F(PersistConfig, OnlyTheFirstSaveAfterARejectionMakesTheBackup) {
    const std::string rejected = "";
    start(&rejected);
    ASSERT_TRUE(state().config_error.get().has_value());

    ASSERT_TRUE(persist_config(state(), named_config("Um")).ok());
    EXPECT_EQ(test::read_file(backup), rejected);
    EXPECT_EQ(state().config_error.get(), std::nullopt);

    test::write_file(backup, "marca");
    ASSERT_TRUE(persist_config(state(), named_config("Dois")).ok());
    EXPECT_EQ(test::read_file(backup), "marca");
    EXPECT_EQ(test::read_file(path), config_to_pretty_json(named_config("Dois")));
}

// The rejected file is deleted before saving: with nothing to copy, the save goes ahead without a
// backup and still clears the load error.
TEST_F(PersistConfig, VanishedRejectedFileIsSavedWithoutBackup) {
    const std::string rejected = "{";
    start(&rejected);
    fs::remove(path);
    auto saved = persist_config(state(), named_config("Um"));
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(test::read_file(path), config_to_pretty_json(named_config("Um")));
    EXPECT_EQ(state().config_error.get(), std::nullopt);
    EXPECT_EQ(engine_configs().size(), 1u);
}

TEST_F(PersistConfig, RejectedFileThatCannotBeCopiedFailsTheSave) {
    // A folder in place of config.json: rejected at load, and not a file to copy.
    fs::create_directories(path);
    start(nullptr);
    Config running = state().config.get();
    auto error_before = state().config_error.get();
    ASSERT_TRUE(error_before.has_value());

    // The copy fails, so the save returns an issue tied to no page, key or pot, whose message is
    // the backup prefix followed by a cause. State, error, engine queue and the folder all stay as
    // they were.
    auto saved = persist_config(state(), named_config("Um"));
    ASSERT_FALSE(saved.ok());
    const ConfigIssue& issue = saved.error();
    EXPECT_EQ(issue.page, std::nullopt);
    EXPECT_EQ(issue.key, std::nullopt);
    EXPECT_EQ(issue.pot, std::nullopt);
    EXPECT_EQ(issue.message.rfind("erro ao fazer backup: ", 0), 0u) << issue.message;
    EXPECT_GT(issue.message.size(), std::string("erro ao fazer backup: ").size());
    EXPECT_EQ(state().config_error.get(), error_before);
    EXPECT_EQ(state().config.get(), running);
    EXPECT_TRUE(engine_configs().empty());
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(PersistConfig, FailedBackupChangesNothingAndTellsTheCause) {
    // An opening brace plus 8191 bytes makes 8192 bytes, twice the 4096-byte limit set below, so
    // copying it into the backup cannot complete.
    const std::string rejected = "{" + std::string(8191, 'x');
    start(&rejected);
    test::write_file(backup, "backup anterior");
    Config running = state().config.get();
    auto error_before = state().config_error.get();
    Result<void, ConfigIssue> saved;
    {
        // The limit holds only inside this block, so the retry further down runs without it.
        test::FileSizeLimit limit(4096);
        saved = persist_config(state(), named_config("Um"));
    }
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, "erro ao fazer backup: File too large");
    // The earlier backup is left untouched by the failed copy.
    EXPECT_EQ(test::read_file(backup), "backup anterior");
    EXPECT_EQ(test::read_file(path), rejected);
    EXPECT_EQ(state().config.get(), running);
    EXPECT_EQ(state().config_error.get(), error_before);
    EXPECT_TRUE(engine_configs().empty());

    // With the limit gone, the same save succeeds and replaces the older backup with the rejected
    // bytes, showing the failed attempt left the load error in place.
    ASSERT_TRUE(persist_config(state(), named_config("Um")).ok());
    EXPECT_EQ(test::read_file(backup), rejected);
}

TEST_F(PersistConfig, FailedWriteKeepsTheOldFileAndTheRunningState) {
    const std::string rejected = "[]";
    start(&rejected);
    Config running = state().config.get();
    auto error_before = state().config_error.get();
    // A folder where the temporary file must be created: root cannot write there either.
    fs::create_directories(temporary_path(path));

    // The write fails with the directory message and no page. Nothing moves: the rejected "[]"
    // stays in the file, and the state and engine queue are unchanged.
    auto saved = persist_config(state(), named_config("Um"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, "erro ao gravar: Is a directory");
    EXPECT_EQ(saved.error().page, std::nullopt);
    EXPECT_EQ(test::read_file(path), rejected);
    EXPECT_EQ(state().config.get(), running);
    EXPECT_EQ(state().config_error.get(), error_before);
    EXPECT_TRUE(engine_configs().empty());

    // The load error stays, so the next save backs up again.
    fs::remove(temporary_path(path));
    // Any backup left by the failed attempt is removed, so the check below sees a copy made by the
    // next save.
    fs::remove(backup);
    ASSERT_TRUE(persist_config(state(), named_config("Dois")).ok());
    EXPECT_EQ(test::read_file(backup), rejected);
    EXPECT_EQ(state().config_error.get(), std::nullopt);
}

// The program ignores SIGXFSZ from its start, so a save past the file size limit, which binds
// root too, fails with its own text instead of ending the process, and leaves no partial
// temporary file. Each save runs in a child that starts as the program does and then lowers
// its limit.
TEST_F(PersistConfig, AFileSizeLimitFailsTheSaveAndTheBackupWithoutEndingTheProcess) {
    struct Case {
        const char* label;
        std::optional<std::string> file;  // config.json at the start; none: missing
        rlim_t limit;
        std::string message;
        fs::path temporary;
    };
    // The first case has no file, so there is no load error and the 512-byte limit stops the write
    // of the configuration itself. The second has a rejected 8192-byte file, so under 4096 bytes
    // the backup copy fails; its temporary file is the backup path with ".tmp" appended.
    const Case cases[] = {
        {"save", std::nullopt, 512, "erro ao gravar: File too large", temporary_path(path)},
        {"backup of a rejected file", "{" + std::string(8191, 'x'), 4096,
         "erro ao fazer backup: File too large", fs::path(backup).concat(".tmp")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the folder, backup included, so each case starts from only its own file.
        fs::remove_all(path.parent_path());
        start(c.file ? &*c.file : nullptr);
        // Read in the parent before the child saves, to check afterwards that the file is
        // unchanged.
        const std::string before = test::read_file(path);
        int answer[2];
        ASSERT_EQ(::pipe(answer), 0);
        // The child works on its own copy of the fixture's state, so only files on disk and the
        // pipe carry its results back to the parent.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            prepare_process();
            // Only the soft limit is lowered; the hard limit stays unbounded.
            rlimit limit{c.limit, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            auto saved = persist_config(state(), named_config("Um"));
            // A success is reported as "ok", so a save that should have failed shows up as a
            // message mismatch.
            const std::string message = saved ? "ok" : saved.error().message;
            (void)!::write(answer[1], message.data(), message.size());
            ::_exit(0);
        }
        ::close(answer[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal such as SIGXFSZ fails this check instead of exiting with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        char buffer[256];
        // One read is enough: the child writes a single short message and exits, and the parent
        // has closed its write end, so the read returns at end of file instead of blocking.
        const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
        ::close(answer[0]);
        // A failed read (n below zero) compares as empty text.
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.message);
        EXPECT_EQ(test::read_file(path), before);
        // No temporary file from the failed step may remain.
        EXPECT_FALSE(fs::exists(c.temporary));
    }
}

// Nobody can hear the engine event now, yet the save still returns ok and updates the running
// configuration.
TEST_F(PersistConfig, SaveSucceedsWhenTheEngineIsGone) {
    start(nullptr);
    engine_rx.close();
    EXPECT_TRUE(persist_config(state(), named_config("Um")).ok());
    EXPECT_EQ(state().config.get(), named_config("Um"));
}

}  // namespace
}  // namespace fw
