/*
 * Runs a child with its standard output and error on two close-on-exec pipes, reads both at once
 * with poll until each ends, then reaps the child and returns both texts with its wait status. Fd
 * owns one descriptor and closes it when reset or destroyed, so every early return closes the open
 * pipe ends. Reading finishes before waiting, so a child blocked on a full pipe can still finish.
 */
#include "core/process_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/concat.h"
#include "core/process.h"

namespace fw {

namespace {

class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

int open_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return 0;
}

// Reads both pipes until each reports its end.
void drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
    char buf[4096];
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        Fd* ends[2] = {&out, &err};
        std::string* texts[2] = {&out_text, &err_text};
        for (int i = 0; i < 2; ++i) {
            // An end that is already closed is skipped; its pollfd holds -1, which poll ignores.
            if (ends[i]->get() < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(ends[i]->get(), buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ends[i]->reset();
            }
        }
    }
}

}  // namespace

Result<ProcessOutput> run_captured(const std::vector<std::string>& argv) {
    Pipe out;
    Pipe err;
    if (int rc = open_pipe(out)) return Error{errno_text(rc)};
    if (int rc = open_pipe(err)) return Error{errno_text(rc)};
    auto pid = spawn_process_with_output(argv, out.write.get(), err.write.get());
    // On this failure the Pipe destructors close all four ends.
    if (!pid) return pid.error();
    // Our copies of the write ends must go, or the reads below never see the end.
    out.write.reset();
    err.write.reset();

    ProcessOutput result;
    drain(out.read, err.read, result.out, result.err);
    auto status = wait_process(*pid);
    if (!status) return status.error();
    result.status = *status;
    return result;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string exit_status_text(int status) {
    if (WIFSIGNALED(status)) return concat("o programa terminou pelo sinal ", WTERMSIG(status));
    return concat("o programa terminou com o código ", WEXITSTATUS(status));
}

}  // namespace fw
