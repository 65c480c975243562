#include "core/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace fw {

namespace {
std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;

void write_all(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}
}  // namespace

void log_line(std::string_view text) {
    {
        std::lock_guard lock(g_sink_mutex);
        if (g_sink) {
            g_sink(text);
            return;
        }
    }
    std::string line = "ferrowave: ";
    line.append(text);
    line.push_back('\n');
    write_all(STDERR_FILENO, line);
}

void log_area(std::string_view area, std::string_view text) {
    std::string line(area);
    line.append(": ");
    line.append(text);
    log_line(line);
}

void set_log_sink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void flush_logs() { std::fflush(stderr); }

bool PrintOnce::print(std::string_view area, const std::string& text) {
    if (!m_printed.insert(text).second) return false;
    log_area(area, text);
    return true;
}

bool PrintOnce::print_line(const std::string& text) {
    if (!m_printed.insert(text).second) return false;
    log_line(text);
    return true;
}

}  // namespace fw
