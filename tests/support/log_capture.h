// Captures the program's log lines (the text after "ferrowave: ") for the scope of a test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace fw::test {

class LogCapture {
public:
    LogCapture() {
        set_log_sink([this](std::string_view line) {
            {
                std::lock_guard lock(m_mutex);
                m_lines.emplace_back(line);
            }
            m_changed.notify_all();
        });
    }
    ~LogCapture() { set_log_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Waits until line has been logged; false when the time is up first.
    bool wait_for(const std::string& line, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
        });
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

}  // namespace fw::test
