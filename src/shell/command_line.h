// The program's command line: what a start asks for before anything else happens.
#pragma once

#include <string>
#include <vector>

namespace fw {

struct CommandLine {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    // What to print and where, for every action but Run.
    std::string text;
    bool to_stderr = false;
    int status = 0;
};

// Reads args (argv, the program path first). "--autostart" runs; "--help" and "--version"
// print to standard output and end with 0; anything else prints a short usage to standard
// error and ends with 2. --help or --version, wherever it stands, wins over the rest.
CommandLine read_command_line(const std::vector<std::string>& args, const std::string& version);

}  // namespace fw
