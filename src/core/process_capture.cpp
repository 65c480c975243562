#include "core/process_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/concat.h"

extern char** environ;

namespace fw {

namespace {

std::string system_text(int error) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
    return strerror_r(error, buf, sizeof buf);
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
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

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawnattr_init(&m_attr);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&m_attr);
        posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int prepare(int out_fd, int err_fd) {
        if (int rc = posix_spawn_file_actions_adddup2(&m_actions, out_fd, 1)) return rc;
        if (int rc = posix_spawn_file_actions_adddup2(&m_actions, err_fd, 2)) return rc;
        // Descriptors opened by libraries without O_CLOEXEC must not leak into the child.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, 3)) return rc;
        // The program ignores SIGPIPE and threads may block signals; neither is for the child.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        if (int rc = posix_spawnattr_setsigdefault(&m_attr, &all)) return rc;
        if (int rc = posix_spawnattr_setsigmask(&m_attr, &none)) return rc;
        return posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    const posix_spawnattr_t* attr() const { return &m_attr; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attr;
};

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
    if (argv.empty()) return Error{system_text(EINVAL)};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Pipe out;
    Pipe err;
    if (int rc = open_pipe(out)) return Error{system_text(rc)};
    if (int rc = open_pipe(err)) return Error{system_text(rc)};
    SpawnSetup setup;
    if (int rc = setup.prepare(out.write.get(), err.write.get())) return Error{system_text(rc)};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
    if (rc != 0) return Error{system_text(rc)};
    out.write.reset();
    err.write.reset();

    ProcessOutput result;
    drain(out.read, err.read, result.out, result.err);
    while (::waitpid(pid, &result.status, 0) < 0) {
        if (errno != EINTR) return Error{system_text(errno)};
    }
    return result;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string exit_status_text(int status) {
    if (WIFSIGNALED(status)) return concat("o programa terminou pelo sinal ", WTERMSIG(status));
    return concat("o programa terminou com o código ", WEXITSTATUS(status));
}

}  // namespace fw
