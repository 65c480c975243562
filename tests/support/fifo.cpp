/*
 * Helpers for named pipes. read_fifo opens the pipe without blocking and collects data until the
 * deadline, until no data arrives, or until end of file. PipeOutput keeps its own read end open
 * from construction. fill() stuffs the pipe through a separate write end and counts those bytes in
 * m_filler. read_until and the destructor read through read_past_filler, which drops that many
 * leading bytes and keeps the rest.
 */
#include "support/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/temp_dir.h"

namespace fw::test {

bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::string read_fifo(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "open failed";
    std::string out;
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or fails ends the collection, and so does a deadline that has
        // already passed.
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of 0 bytes (no writer left) or an error stops the loop, so anything written after
        // that point is not included.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

PipeOutput::PipeOutput(std::filesystem::path path) : m_path(std::move(path)) {
    make_fifo(m_path);
    // Opened for reading first, so that a writer's open does not wait for a reader.
    m_read = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

PipeOutput::~PipeOutput() {
    while (read_past_filler(m_read, 200, m_filler, m_out)) {
    }
    if (m_read >= 0) ::close(m_read);
}

void PipeOutput::fill() {
    int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // The write end is non-blocking, so the loop runs until write fails on a full pipe. Every
    // count the pipe accepts, including a partial one, is added to m_filler so that exactly that
    // many '#' bytes are skipped later.
    const std::string filler(4096, '#');
    for (;;) {
        const ssize_t n = ::write(fd, filler.data(), filler.size());
        if (n <= 0) break;
        m_filler += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

bool read_past_filler(int fd, int timeout_ms, std::size_t& filler, std::string& out) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    // Example: with 65536 filler bytes still owed and a read of 70000 bytes, 65536 bytes are
    // skipped, filler drops to 0, and the last 4464 bytes go to out.
    const std::size_t skip = std::min(filler, static_cast<std::size_t>(n));
    filler -= skip;
    out.append(buf + skip, static_cast<std::size_t>(n) - skip);
    return true;
}

std::string PipeOutput::read_until(const std::string& text, std::chrono::milliseconds timeout) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    while (m_out.find(text) == std::string::npos) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) break;
        // With no writer yet or any more, poll gives at once: wait a little then.
        const int wait_ms = static_cast<int>(std::min<long>(left.count(), 100));
        // Sleeping 10 ms when nothing came keeps an immediate poll return from spinning the loop
        // until the deadline.
        if (!read_past_filler(m_read, wait_ms, m_filler, m_out)) ::usleep(10'000);
    }
    return m_out;
}

void write_argument_recorder(const std::filesystem::path& script, const std::filesystem::path& fifo) {
    write_file(script, "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + fifo.string() + "'\n");
    ::chmod(script.c_str(), 0755);
}

}  // namespace fw::test
