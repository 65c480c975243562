// What the process does before anything else.
#pragma once

namespace fw {

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null, and ignores SIGPIPE
// and SIGXFSZ, so a write to a closed pipe or socket, or past the file size limit, fails
// instead of ending the process; large blocks of memory go back to the system once freed.
void prepare_process();

// Flushes the logs and ends the process at once, without static destructors: the detached
// worker threads may still be running.
[[noreturn]] void quit_process(int status);

}  // namespace fw
