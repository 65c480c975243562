#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/concat.h"
#include "core/thread.h"

namespace fw {

namespace {

// Room for a few hundred lines; past it a slow or stuck standard error loses lines, never time.
constexpr std::size_t queue_limit_bytes = 64 * 1024;
constexpr auto flush_limit = std::chrono::seconds(2);

std::mutex g_sink_mutex;
std::function<void(std::string_view)> g_sink;

// Gives up on a descriptor that fails; the lines are lost, the program goes on.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class LogWriter {
public:
    // Never waits on standard error.
    void post(std::string line) {
        if (!started()) {
            // Without its thread the line is written here, as a last resort.
            write_all(STDERR_FILENO, line);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_bytes + line.size() > queue_limit_bytes) {
                ++m_dropped_total;
                // Consecutive losses make one notice, at the place where they happened.
                if (m_queue.empty() || m_queue.back().dropped == 0) m_queue.push_back({});
                ++m_queue.back().dropped;
                return;
            }
            m_bytes += line.size();
            m_queue.push_back({std::move(line), 0});
        }
        m_changed.notify_all();
    }

    void flush() {
        if (!started()) return;
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, flush_limit, [&] { return m_queue.empty() && !m_writing; });
    }

    std::uint64_t dropped() {
        std::lock_guard lock(m_mutex);
        return m_dropped_total;
    }

private:
    struct Entry {
        std::string line;
        std::uint64_t dropped = 0;  // a notice of lost lines instead of a line
    };

    bool started() {
        std::call_once(m_start_once, [&] {
            m_started = spawn_detached("ferrowave-log", [this] { run(); }).ok();
            // Lines queued when the program leaves through exit() still come out.
            if (m_started) std::atexit([] { flush_logs(); });
        });
        return m_started;
    }

    void run() {
        std::string batch;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_writing = false;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return !m_queue.empty(); });
                batch.clear();
                for (Entry& entry : m_queue) {
                    if (entry.dropped > 0) {
                        batch += concat("ferrowave: log: ", entry.dropped, " linhas descartadas\n");
                    } else {
                        batch += entry.line;
                    }
                }
                m_queue.clear();
                m_bytes = 0;
                m_writing = true;
            }
            write_all(STDERR_FILENO, batch);
        }
    }

    std::once_flag m_start_once;
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_queue;
    std::size_t m_bytes = 0;
    bool m_writing = false;
    std::uint64_t m_dropped_total = 0;
};

// Never destroyed: detached threads may log while the process ends.
LogWriter& writer() {
    static LogWriter* instance = new LogWriter;
    return *instance;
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
    writer().post(std::move(line));
}

void log_foreign_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    writer().post(std::move(text));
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

void flush_logs() {
    writer().flush();
    std::fflush(stderr);
}

std::uint64_t dropped_log_lines() { return writer().dropped(); }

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
