#include "core/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace fw {

namespace {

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

    // out_fd and err_fd become the child's standard output and error; -1 keeps ours. A
    // channel_fd becomes the child's descriptor 3.
    int prepare(int out_fd, int err_fd, int channel_fd = -1) {
        if (out_fd >= 0) {
            if (int rc = posix_spawn_file_actions_adddup2(&m_actions, out_fd, 1)) return rc;
        }
        if (err_fd >= 0) {
            if (int rc = posix_spawn_file_actions_adddup2(&m_actions, err_fd, 2)) return rc;
        }
        int first_closed = 3;
        if (channel_fd >= 0) {
            if (int rc = posix_spawn_file_actions_adddup2(&m_actions, channel_fd, 3)) return rc;
            first_closed = 4;
        }
        // Descriptors opened by libraries without O_CLOEXEC must not leak into the child.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, first_closed)) {
            return rc;
        }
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

Result<pid_t> spawn_with(const std::vector<std::string>& argv, int out_fd, int err_fd,
                         int channel_fd) {
    if (argv.empty()) return Error{errno_text(EINVAL)};
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    SpawnSetup setup;
    if (int rc = setup.prepare(out_fd, err_fd, channel_fd)) return Error{errno_text(rc)};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
    if (rc != 0) return Error{errno_text(rc)};
    return pid;
}

}  // namespace

std::string errno_text(int error) {
    char buf[256];
    // The GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(error, buf, sizeof buf);
    return text;
}

Result<pid_t> spawn_process(const std::vector<std::string>& argv) {
    return spawn_process_with_output(argv, -1, -1);
}

Result<pid_t> spawn_process_with_output(const std::vector<std::string>& argv, int out_fd,
                                        int err_fd) {
    return spawn_with(argv, out_fd, err_fd, -1);
}

Result<pid_t> spawn_process_with_channel(const std::vector<std::string>& argv, int channel_fd,
                                         int output_fd) {
    if (channel_fd < 0) return Error{errno_text(EBADF)};
    return spawn_with(argv, output_fd, output_fd, channel_fd);
}

Result<int> wait_process(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error{errno_text(errno)};
    }
    return status;
}

Result<pid_t> spawn_unwatched(const std::vector<std::string>& argv) {
    auto pid = spawn_process(argv);
    if (!pid) return pid;
    pid_t child = *pid;
    try {
        std::thread([child] { (void)wait_process(child); }).detach();
    } catch (const std::system_error&) {
        // NOTE: the child already runs; without a waiter it stays a zombie after it ends,
        // which costs one process slot but never stops the caller.
    }
    return pid;
}

Result<int> run_process(const std::vector<std::string>& argv) {
    auto pid = spawn_process(argv);
    if (!pid) return pid.error();
    return wait_process(*pid);
}

}  // namespace fw
