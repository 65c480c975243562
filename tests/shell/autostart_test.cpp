/*
 * Tests the autostart desktop entry that XdgAutostart writes. The file is read back the way a
 * desktop reads it, through a GLib key file and then shell-like splitting, to prove each program
 * path runs with exactly one argument. Control characters and paths that are not UTF-8 are refused
 * before anything is written. Write failures reach the log through set_autostart. A fake LoginItem
 * records the calls that set_autostart makes for each setting. The last tests cover matching the
 * command-line flag and where the entry file goes.
 */
#include "shell/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

TEST(Autostart, ExecLineQuotesThePath) {
    struct Case {
        const char* program;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/ferrowave", R"("/usr/bin/ferrowave" --autostart)"},
        {"/opt/my apps/ferrowave", R"("/opt/my apps/ferrowave" --autostart)"},
        {R"(/a"b/f)", R"("/a\\"b/f" --autostart)"},
        {"/a$b`c/f", R"("/a\\$b\\`c/f" --autostart)"},
        {R"(/a\b/f)", R"("/a\\\\b/f" --autostart)"},
        {"/100%/f", R"("/100%%/f" --autostart)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(desktop_exec_line(c.program), c.exec);
    }
}

// is_registered returns a Result, which is dereferenced here as a bool. Registering twice succeeds
// and leaves one entry, and the file starts with the "[Desktop Entry]" header.
TEST(Autostart, RegistersOverwritesAndRemoves) {
    test::TempDir dir;
    auto entry = dir / "autostart/com.ferrowave.desktop.desktop";
    XdgAutostart item(entry, "/usr/bin/ferrowave");
    // Before the first registration there is no file, and that reads as not registered rather than
    // as an error.
    EXPECT_FALSE(*item.is_registered());
    ASSERT_TRUE(item.register_item().ok());
    ASSERT_TRUE(item.register_item().ok());  // a second registration overwrites
    EXPECT_TRUE(*item.is_registered());
    std::string text = test::read_file(entry);
    EXPECT_NE(text.find("Exec=\"/usr/bin/ferrowave\" --autostart\n"), std::string::npos);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    ASSERT_TRUE(item.unregister_item().ok());
    EXPECT_FALSE(*item.is_registered());
}

// What a desktop reads from the entry: the Exec lines, and the argument list of the last one
// (unescaped as a key file string, then %% as %, then split by the shell-like quoting rules).
struct ReadEntry {
    // Counted on the raw text, so a path that broke the line and started its own Exec key would
    // show up as more than one.
    int exec_lines = 0;
    std::vector<std::string> argv;
    std::string try_exec;  // as a key file string, unescaped
};

// Counts the Exec lines in the raw file, then loads it as a key file. If loading fails, exec stays
// null and argv stays empty, so the caller's argument check fails.
ReadEntry read_entry(const std::filesystem::path& path) {
    ReadEntry read;
    const std::string text = test::read_file(path);
    // The last line may have no newline; end then falls back to the text size.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, 5, "Exec=") == 0) ++read.exec_lines;
        start = end + 1;
    }
    GKeyFile* file = g_key_file_new();
    gchar* exec = nullptr;
    if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        if (gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr)) {
            read.try_exec = try_exec;
            g_free(try_exec);
        }
    }
    if (exec) {
        std::string command;
        // Copies each character, and after a "%" that is followed by another "%" skips the second
        // one, so "/100%%/f" becomes "/100%/f" while a single % is kept.
        for (const char* p = exec; *p; ++p) {
            command.push_back(*p);
            if (p[0] == '%' && p[1] == '%') ++p;
        }
        gchar** argv = nullptr;
        // If the shell-like parse fails, argv stays empty and the comparison in the test fails.
        if (g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) read.argv.emplace_back(*a);
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return read;
}

// Each path must come back as exactly two arguments under a single Exec line, with TryExec equal
// to the raw path. "/a\\nExec=x/f" holds a backslash followed by the letter n, not a newline, so
// it must survive as plain text.
TEST(Autostart, EntryRunsTheProgramWithOneArgument) {
    const std::string programs[] = {
        "/usr/bin/ferrowave",
        "/opt/my apps/ferrowave",
        "/a\"b/f",
        "/a$b`c/f",
        "/a\\b/f",
        "/100%/f",
        "/x=1;y#z/[g]/f",
        "/ação/ünï/f",
        "/a\\nExec=x/f",
        "/'q'/f",
        " /lead/f",
    };
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        test::TempDir dir;
        auto entry = dir / "autostart/com.ferrowave.desktop.desktop";
        XdgAutostart item(entry, program);
        ASSERT_TRUE(item.register_item().ok());
        ReadEntry read = read_entry(entry);
        EXPECT_EQ(read.exec_lines, 1);
        EXPECT_EQ(read.argv, (std::vector<std::string>{program, "--autostart"}));
        // Once the program is gone (the package purged), the desktop skips the entry.
        EXPECT_EQ(read.try_exec, program);
    }
}

// Registering program logs why, once, and writes no entry.
void expect_refused(const std::string& program, const std::string& why) {
    // Each call uses a fresh folder, so no entry from an earlier case can make it look registered.
    test::TempDir dir;
    auto entry = dir / "autostart/com.ferrowave.desktop.desktop";
    XdgAutostart item(entry, program);
    // The capture starts after the item is built, so only the lines that set_autostart logs are
    // seen.
    test::LogCapture log;
    (void)set_autostart(item, true);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"iniciar com o sistema: " + why});
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(*item.is_registered());
}

// A newline in the path would end the Exec line and start keys of its own.
TEST(Autostart, ControlCharactersInTheProgramPathAreRefused) {
    // Tab, escape and delete are refused as well as line breaks, not only the characters that end
    // a line.
    const std::string programs[] = {
        "/tmp/x\nExec=echo INJECTED\n/ferrowave",
        "/tmp/x\rExec=echo/f",
        "/tmp/a\tb/f",
        "/tmp/a\x1b/f",
        "/tmp/a\x7f/f",
    };
    for (const std::string& program : programs) {
        SCOPED_TRACE(testing::PrintToString(program));
        expect_refused(program, "caminho do programa com caractere de controle");
    }
}

// Desktop entries are UTF-8 text: a reader refuses the whole entry over one stray byte.
TEST(Autostart, ProgramPathsThatAreNotUtf8AreRefused) {
    // Each path holds a byte sequence that is not well-formed UTF-8.
    const std::string programs[] = {
        "/home/u/bin\xff/ferrowave",
        "/opt/a\xc3/f",
        "/opt/\xc0\xaf/f",
        "/opt/\xed\xa0\x80/f",
    };
    for (const std::string& program : programs) {
        SCOPED_TRACE(testing::PrintToString(program));
        expect_refused(program, "caminho do programa não é UTF-8 válido");
    }
}

// A folder standing where the entry or its ".tmp" temporary file would go makes registration fail.
// The log must carry the system's own error text, the folder must be left in place, and a blocked
// entry must leave no temporary file behind.
TEST(Autostart, FailedRegistrationLogsTheRealError) {
    struct Case {
        const char* label;
        const char* blocked;  // a folder in the way of this file
    };
    const Case cases[] = {
        {"entry", "com.ferrowave.desktop.desktop"},
        {"temporary file", "com.ferrowave.desktop.desktop.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        auto entry = dir / "autostart/com.ferrowave.desktop.desktop";
        // The inner folder keeps the blocking folder non-empty, and it is checked afterwards to
        // show that nothing was removed.
        std::filesystem::create_directories(dir / "autostart" / c.blocked / "inside");
        XdgAutostart item(entry, "/usr/bin/ferrowave");
        test::LogCapture log;
        (void)set_autostart(item, true);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"iniciar com o sistema: Is a directory"});
        EXPECT_TRUE(std::filesystem::is_directory(dir / "autostart" / c.blocked / "inside"));
        if (std::string(c.label) == "entry") {
            EXPECT_FALSE(
                std::filesystem::exists(dir / "autostart/com.ferrowave.desktop.desktop.tmp"));
        }
    }
}

// Counts every call, and its flags make registering or querying fail with an error whose text
// set_autostart may log.
class FakeLoginItem final : public LoginItem {
public:
    bool registered = false;
    bool fail_register = false;
    bool fail_query = false;
    int calls = 0;
    Result<void> register_item() override {
        ++calls;
        if (fail_register) return Error{"sem permissão"};
        registered = true;
        return {};
    }
    Result<bool> is_registered() override {
        ++calls;
        if (fail_query) return Error{"consulta falhou"};
        return registered;
    }
    Result<void> unregister_item() override {
        ++calls;
        registered = false;
        return {};
    }
};

// Turning autostart off when nothing is registered only queries, so calls ends at 1. A failed
// query while turning it off leaves the item registered and logs nothing. A failed registration
// logs its error text once.
TEST(Autostart, SetAutostartFollowsTheSetting) {
    test::LogCapture log;
    FakeLoginItem item;
    (void)set_autostart(item, true);
    EXPECT_TRUE(item.registered);
    (void)set_autostart(item, false);
    EXPECT_FALSE(item.registered);
    // The counter is reset so that only the next set_autostart call is counted.
    item.calls = 0;
    (void)set_autostart(item, false);  // nothing registered: nothing to do, nothing printed
    EXPECT_EQ(item.calls, 1);
    item.fail_query = true;
    item.registered = true;
    (void)set_autostart(item, false);
    EXPECT_TRUE(item.registered);
    EXPECT_TRUE(log.lines().empty());
    item.fail_register = true;
    (void)set_autostart(item, true);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"iniciar com o sistema: sem permissão"});
}

// Only a whole argument equal to "--autostart" counts, at any position, including the first.
TEST(Autostart, FlagMatchesWholeArgumentsOnly) {
    EXPECT_TRUE(has_autostart_flag({"ferrowave", "--autostart"}));
    EXPECT_TRUE(has_autostart_flag({"--autostart"}));
    EXPECT_TRUE(has_autostart_flag({"ferrowave", "x", "--autostart", "y"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave", "--autostart=1"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave", "-autostart"}));
    EXPECT_FALSE(has_autostart_flag({"ferrowave", "--autostartx"}));
}

// XDG_CONFIG_HOME is used as it is given; when it is unset, the entry goes under HOME/.config.
TEST(Autostart, EntryPathFollowsXdgConfigHome) {
    test::EnvGuard xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(*autostart_entry_path(), "/tmp/cfg/autostart/com.ferrowave.desktop.desktop");
    test::EnvGuard unset("XDG_CONFIG_HOME", std::nullopt);
    test::EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(*autostart_entry_path(), "/home/u/.config/autostart/com.ferrowave.desktop.desktop");
}

}  // namespace
}  // namespace fw
