#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

// Runs the children with their standard output on a pipe; gives what they wrote.
// The output must fit in the pipe's buffer.
std::string output_of(const std::vector<std::vector<std::string>>& children) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // One after another, so their output does not interleave.
    std::string out;
    for (const auto& argv : children) {
        auto pid = spawn_process(argv);
        if (!pid) {
            out += "spawn failed: " + pid.error().text + "\n";
            continue;
        }
        auto status = wait_process(*pid);
        if (!status) out += "wait failed: " + status.error().text + "\n";
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    return out;
}

// True once pid is no longer a process (nor a zombie), i.e. someone reaped it.
bool reaped_before(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
        ::poll(nullptr, 0, 2);
    }
    return false;
}

std::string status_field(const std::string& status, const std::string& name) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    }
    return "missing";
}

TEST(Process, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
    // A descriptor of ours that would leak through exec, a SIGPIPE the program ignores and a
    // blocked signal: the child must see none of them.
    int leaky = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 50);
    ASSERT_EQ(leaky, 50);
    struct sigaction old_pipe {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // ls holds one descriptor of its own, 3, for the folder it lists.
    std::string out = output_of({{"ls", "/proc/self/fd"},
                                 {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}});

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaky);

    std::istringstream lines(out);
    std::string fds;
    for (std::string line; std::getline(lines, line) && line.rfind("Sig", 0) != 0;) {
        fds += line + " ";
    }
    EXPECT_EQ(fds, "0 1 2 3 ") << out;
    unsigned long long ignored = std::stoull(status_field(out, "SigIgn"), nullptr, 16);
    unsigned long long blocked = std::stoull(status_field(out, "SigBlk"), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
    EXPECT_EQ(blocked, 0u) << out;
}

TEST(Process, MissingProgramGivesTheSystemText) {
    auto pid = spawn_process({"/nonexistent/program", "x"});
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().text, "No such file or directory");
}

TEST(Process, UnwatchedChildIsReapedAndOtherChildrenAreLeftAlone) {
    // A sibling child that only this test may reap: a waiter using waitpid(-1) would take it.
    auto sibling = spawn_process({"/bin/true"});
    ASSERT_TRUE(sibling.ok());
    auto unwatched = spawn_unwatched({"/bin/true"});
    ASSERT_TRUE(unwatched.ok());
    EXPECT_TRUE(reaped_before(*unwatched, 10s));

    auto status = wait_process(*sibling);
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(Process, RunProcessGivesTheExitStatus) {
    auto status = run_process({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
}

}  // namespace
}  // namespace fw
