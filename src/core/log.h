// Diagnostic lines on standard error: "ferrowave: " + text, one write per line.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace fw {

// Writes "ferrowave: <text>\n" (or hands the text to the test sink when one is set).
void log_line(std::string_view text);

// Writes "ferrowave: <area>: <text>\n".
void log_area(std::string_view area, std::string_view text);

// Tests replace the output; the sink gets the text after "ferrowave: ", without the line feed.
// An empty function restores standard error.
void set_log_sink(std::function<void(std::string_view)> sink);

// Flushes standard error (before _exit).
void flush_logs();

// Remembers the texts already printed by one thread; each distinct text prints once per run.
class PrintOnce {
public:
    // Logs "<area>: <text>" the first time text is seen; returns whether it printed.
    bool print(std::string_view area, const std::string& text);
    // Logs text as a whole line the first time it is seen.
    bool print_line(const std::string& text);

private:
    std::set<std::string> m_printed;
};

}  // namespace fw
