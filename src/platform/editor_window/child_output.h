// What a child process writes to its standard output and error, taken from a pipe on the main
// loop so that the child never blocks on its diagnostics, and passed on to the program's log.
// Thread: the one that runs the default main context.
#pragma once

#include <cstddef>

namespace fw {

// Longer lines are cut into pieces of this length.
inline constexpr std::size_t CHILD_OUTPUT_LINE_LIMIT = 4096;

// Takes fd, the read end of a pipe, and reads it whenever the main loop finds data there, until
// every writer has closed it; each line goes to the log as the child wrote it (see
// log_foreign_line), and fd is closed at the end.
void forward_child_output(int fd);

}  // namespace fw
