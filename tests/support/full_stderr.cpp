#include "support/full_stderr.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "support/fifo.h"

namespace fw::test {

FullStderr::FullStderr() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // A write still under way when the pipe goes must fail, not end the test, as in the program.
    ::signal(SIGPIPE, SIG_IGN);
    m_read = fds[0];
    m_saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // Fill it without blocking, then make writes block again, as an inherited pipe does.
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '#');
    for (;;) {
        const ssize_t n = ::write(STDERR_FILENO, filler.data(), filler.size());
        if (n <= 0) break;
        m_filler += static_cast<std::size_t>(n);
    }
    ::fcntl(STDERR_FILENO, F_SETFL, flags);
}

FullStderr::~FullStderr() {
    // Whatever still blocks in a write to the pipe gets through before it goes away.
    while (read_once(200)) {
    }
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    ::close(m_read);
}

bool FullStderr::read_once(int timeout_ms) {
    return read_past_filler(m_read, timeout_ms, m_filler, m_out);
}

std::string FullStderr::read_until(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_once(static_cast<int>(left.count()))) break;
    }
    return m_out;
}

std::string FullStderr::read_available() {
    while (read_once(0)) {
    }
    return m_out;
}

}  // namespace fw::test
