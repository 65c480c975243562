// Runs a child process to its end with its standard output and standard error captured.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace fw {

struct ProcessOutput {
    int status = 0;  // wait status
    std::string out;
    std::string err;
};

// Starts argv[0] (a path, or a name looked up on PATH) with the remaining arguments, reads
// both output streams to their end and waits for the child by its pid. The child inherits
// descriptors 0 to 2 only (1 and 2 are the capture pipes), with every signal at its default
// disposition and an empty signal mask. The error is the system's text.
Result<ProcessOutput> run_captured(const std::vector<std::string>& argv);

// True when the wait status is a normal exit with code 0.
bool exited_ok(int status);

// "o programa terminou com o código 3" or "o programa terminou pelo sinal 9".
std::string exit_status_text(int status);

}  // namespace fw
