/*
 * Tests read_command_line, which maps an argument list to an action, an exit status, an output
 * stream and a text. "--help" wins wherever it appears, even after the login flag or an unknown
 * option. Any other unknown, short, empty or extra argument gives Usage with status 2 on stderr.
 * The version string is passed in and shows up in the version text.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace fw {
namespace {

using Action = CommandLine::Action;

// Only Run has an empty text; every other action comes with something to print.
TEST(CommandLineTest, EachStartIsReadAsItsAction) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        Action action;
        int status;
        bool to_stderr;
    };
    const Case cases[] = {
        {"no argument", {"ferrowave"}, Action::Run, 0, false},
        {"at login", {"ferrowave", "--autostart"}, Action::Run, 0, false},
        {"help", {"ferrowave", "--help"}, Action::Help, 0, false},
        {"version", {"ferrowave", "--version"}, Action::Version, 0, false},
        {"help after the login flag", {"ferrowave", "--autostart", "--help"}, Action::Help, 0,
         false},
        {"help after an unknown option", {"ferrowave", "-x", "--help"}, Action::Help, 0, false},
        {"unknown option", {"ferrowave", "--bogus"}, Action::Usage, 2, true},
        {"short help is not ours", {"ferrowave", "-h"}, Action::Usage, 2, true},
        {"a word", {"ferrowave", "arquivo.json"}, Action::Usage, 2, true},
        {"the login flag with more", {"ferrowave", "--autostart=1"}, Action::Usage, 2, true},
        {"an empty argument", {"ferrowave", ""}, Action::Usage, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandLine line = read_command_line(c.args, "9.8.7");
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.status, c.status);
        EXPECT_EQ(line.to_stderr, c.to_stderr);
        // An empty text is expected exactly when the action is Run.
        EXPECT_EQ(line.text.empty(), c.action == Action::Run);
    }
}

// In the message for an unknown argument, the escape byte is printed as "?" and the rest of the
// argument is kept. The message then gives the usage line and points to --help.
TEST(CommandLineTest, TextsNameTheVersionTheOptionsAndTheMistake) {
    EXPECT_EQ(read_command_line({"ferrowave", "--version"}, "9.8.7").text, "ferrowave 9.8.7\n");
    const std::string help = read_command_line({"ferrowave", "--help"}, "9.8.7").text;
    EXPECT_TRUE(help.starts_with("uso: ferrowave [--autostart] [--help] [--version]\n")) << help;
    for (const char* option : {"--autostart", "--help", "--version", "ferrowave(1)"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // What a terminal would take as control sequences is shown as "?".
    EXPECT_EQ(read_command_line({"ferrowave", "--x\x1b[2J"}, "1").text,
              "ferrowave: argumento desconhecido: --x?[2J\n"
              "uso: ferrowave [--autostart] [--help] [--version]\n"
              "Veja ferrowave --help.\n");
}

}  // namespace
}  // namespace fw
