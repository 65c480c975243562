// Child processes: started with posix_spawn, reaped by their own pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace fw {

// The text the system gives for an errno value.
std::string errno_text(int error);

// Starts argv[0] (a path, or a name looked up on PATH) with the remaining arguments. The child
// inherits descriptors 0 to 2 only, the environment and the working folder, with every signal
// at its default disposition and an empty signal mask. The error is the system's text.
Result<pid_t> spawn_process(const std::vector<std::string>& argv);

// The same, with the child's standard output and standard error on out_fd and err_fd
// (-1 keeps the program's own).
Result<pid_t> spawn_process_with_output(const std::vector<std::string>& argv, int out_fd,
                                        int err_fd);

// The same, with channel_fd as the child's descriptor 3, the only one it gets beyond 2, and
// output_fd, when given, as its standard output and error.
Result<pid_t> spawn_process_with_channel(const std::vector<std::string>& argv, int channel_fd,
                                         int output_fd = -1);

// Waits for the child pid to end; gives its wait status.
Result<int> wait_process(pid_t pid);

// Starts the child and a detached thread that reaps it when it ends; returns at once.
// Its exit status is not kept.
Result<pid_t> spawn_unwatched(const std::vector<std::string>& argv);

// Starts the child and waits for it; gives its wait status.
Result<int> run_process(const std::vector<std::string>& argv);

}  // namespace fw
