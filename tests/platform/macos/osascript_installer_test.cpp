/*
 * Tests the macOS virtual-mic installer: shell quoting, AppleScript escaping, the install and
 * uninstall command lines, and how osascript is run and its failures reported. A FakeProgram named
 * osascript records the arguments it was started with, or answers with a preset error text and
 * exit code. LogCapture collects the log lines written while it exists, so each test can check
 * what a call logged.
 */
#include "platform/macos/osascript_installer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process_capture.h"
#include "support/fake_program.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using test::FakeProgram;
using test::LogCapture;

// The destination bundle, already shell-quoted, as it appears in every expected command line.
const std::string DST = "'/Library/Audio/Plug-Ins/HAL/ferrowave-mic.driver'";

TEST(Installer, ShellQuoteGivesTheTextBackThroughTheShell) {
    // A single quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'; empty text still yields a pair of quotes.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote(""), "''");
    const std::vector<std::string> texts = {"plain",       "it's",         "''",         "a\"b",
                                            "back\\slash", "$HOME `id` *", "two\nlines", " -n"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // Each text is sent through a real /bin/sh and printf '%s', so any dollar sign, backtick,
        // glob, newline or leading dash that escapes the quoting changes the output.
        auto ran = run_captured({"/bin/sh", "-c", "printf '%s' " + shell_quote(text)});
        ASSERT_TRUE(ran) << ran.error().text;
        EXPECT_EQ(ran->out, text);
    }
}

TEST(Installer, AdminScriptEscapesBackslashesBeforeQuotes) {
    // Backslashes must be doubled before quotes are escaped: echo "a\b" becomes echo \"a\\b\". In
    // the other order, the backslash added before each quote would be doubled as well.
    EXPECT_EQ(applescript_admin_script("echo \"a\\b\"", "Pode?"),
              "do shell script \"echo \\\"a\\\\b\\\"\" with prompt \"Pode?\" with administrator "
              "privileges");
    // The prompt text is escaped the same way as the command.
    EXPECT_EQ(applescript_admin_script("x", "diz \"oi\""),
              "do shell script \"x\" with prompt \"diz \\\"oi\\\"\" with administrator privileges");
}

TEST(Installer, CommandLinesRemoveFirstAndRestartTheAudioServer) {
    // The old bundle is removed first so no stale files remain after cp -R. The quarantine
    // attribute is cleared, and || true keeps a failed killall from failing the whole chain.
    EXPECT_EQ(install_command_line("/opt/My App/drivers/ferrowave-mic.driver"),
              "rm -rf " + DST +
                  " && cp -R '/opt/My App/drivers/ferrowave-mic.driver' "
                  "'/Library/Audio/Plug-Ins/HAL/' && xattr -dr com.apple.quarantine " +
                  DST + " && (killall coreaudiod || true)");
    EXPECT_EQ(uninstall_command_line(), "rm -rf " + DST + " && (killall coreaudiod || true)");
    EXPECT_EQ(virtual_mic_resource_path(), "drivers/ferrowave-mic.driver");
}

TEST(Installer, InstallHandsOsascriptTheScriptForAQuotedPath) {
    FakeProgram osascript("osascript");
    LogCapture log;
    const std::string src = "/Apps/Bob's \"mix\\er\"/drivers/ferrowave-mic.driver";
    // The path holds a single quote, double quotes and a backslash, so both layers of escaping are
    // exercised.
    ASSERT_TRUE(osascript_install(std::filesystem::path(src)));

    // The quote becomes '\'' for the shell, whose backslash the script doubles.
    const std::string expected =
        "do shell script \"rm -rf " + DST +
        " && cp -R '/Apps/Bob'\\\\''s \\\"mix\\\\er\\\"/drivers/ferrowave-mic.driver' "
        "'/Library/Audio/Plug-Ins/HAL/' && xattr -dr com.apple.quarantine " +
        DST +
        " && (killall coreaudiod || true)\" with prompt \"O ferrowave quer instalar o mic "
        "virtual.\" with administrator privileges";
    EXPECT_EQ(osascript.last_args(), (std::vector<std::string>{"-e", expected}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(Installer, UninstallUsesTheRemovePrompt) {
    FakeProgram osascript("osascript");
    ASSERT_TRUE(osascript_uninstall());
    EXPECT_EQ(osascript.last_args(),
              (std::vector<std::string>{
                  "-e", "do shell script \"rm -rf " + DST +
                            " && (killall coreaudiod || true)\" with prompt \"O ferrowave quer "
                            "remover o mic virtual.\" with administrator privileges"}));
}

TEST(Installer, FailuresAnswerTheTrimmedErrorOrCancelled) {
    struct Case {
        const char* name;
        std::string err;
        int code;
        std::string answer;
        std::string logged;
    };
    // Error text is trimmed at both ends. The user-cancel error becomes "cancelado" while the log
    // keeps the raw text. An invalid byte is replaced by the UTF-8 replacement character. Empty
    // stderr with a nonzero code gives an empty answer and still one log line.
    const Case cases[] = {
        {"cancelled", "0:99: execution error: User canceled. (-128)\n", 1, "cancelado",
         "0:99: execution error: User canceled. (-128)"},
        {"copy failed", "  \n0:12: execution error: cp: no such file (1)\n\t", 1,
         "0:12: execution error: cp: no such file (1)",
         "0:12: execution error: cp: no such file (1)"},
        {"invalid utf-8", "erro \xff fim\n", 3, "erro \xEF\xBF\xBD fim", "erro \xEF\xBF\xBD fim"},
        {"silent failure", "", 2, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProgram osascript("osascript");
        // Sets the fake's stderr text and exit code.
        osascript.answer(c.err, c.code);
        LogCapture log;
        auto result = osascript_uninstall();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.answer);
        // Exactly one log line per failure, carrying the same text that was logged.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"mic virtual (osascript): " + c.logged}));
    }
}

TEST(Installer, MissingOsascriptAnswersTheSystemErrorWithoutLogging) {
    test::TempDir empty;
    // An empty PATH means osascript cannot be found. The answer is the system error text, and
    // nothing is logged because no osascript output exists.
    test::EnvGuard path("PATH", empty.path().string());
    LogCapture log;
    auto result = osascript_uninstall();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "No such file or directory");
    EXPECT_TRUE(log.lines().empty());
}

TEST(Installer, UnresolvedResourceFolderRunsNothing) {
    FakeProgram osascript("osascript");
    // An error in place of the resource path is passed straight back, and osascript is never
    // started.
    auto result = osascript_install(Error{"sem pasta de recursos"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "sem pasta de recursos");
    EXPECT_FALSE(osascript.ran());
}

}  // namespace
}  // namespace fw
