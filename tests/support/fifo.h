// Named pipes for tests: a child writes into one, the test reads with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace fw::test {

// Creates a named pipe at path; false on failure.
bool make_fifo(const std::filesystem::path& path);

// Everything writers put into the pipe until the last one closes it, or what came before the
// time is up.
std::string read_fifo(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// Writes an executable script at script that puts its arguments, each in brackets, into the
// named pipe fifo: "[-lc][true]".
void write_argument_recorder(const std::filesystem::path& script, const std::filesystem::path& fifo);

}  // namespace fw::test
