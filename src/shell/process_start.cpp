#include "shell/process_start.h"

#include <fcntl.h>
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
}

void quit_process(int status) {
    flush_logs();
    std::fflush(stdout);
    ::_exit(status);
}

}  // namespace fw
