#include "shell/process_start.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/log.h"

namespace fw {

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Past a file size limit a write then fails with EFBIG, which each path reports, instead
    // of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    // Blocks from 1 MiB on, such as a long line from the window, are mapped on their own and
    // go back to the system as soon as they are freed; by default the threshold rises with
    // each such block freed, and later ones stay in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void quit_process(int status) {
    flush_logs();
    std::fflush(stdout);
    ::_exit(status);
}

}  // namespace fw
