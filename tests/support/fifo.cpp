#include "support/fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void write_argument_recorder(const std::filesystem::path& script, const std::filesystem::path& fifo) {
    write_file(script, "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + fifo.string() + "'\n");
    ::chmod(script.c_str(), 0755);
}

}  // namespace fw::test
