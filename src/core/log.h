// Diagnostic lines on standard error: "ferrowave: " + text. Any thread may log; the lines are
// written by a thread of their own ("ferrowave-log"), so a standard error that nobody reads
// never holds up the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace fw {

// Queues "ferrowave: <text>\n" for standard error (or hands the text to the test sink when one
// is set) and returns at once. A line that finds the queue full is dropped and counted; the
// count is written as "ferrowave: log: <n> linhas descartadas" where the lines went missing.
void log_line(std::string_view text);

// Writes "ferrowave: <area>: <text>\n".
void log_area(std::string_view area, std::string_view text);

// Queues a line another process wrote (the editor window's process or its helpers), as it
// stands, with a line feed. It bypasses the test sink: it is not one of the program's texts.
void log_foreign_line(std::string_view line);

// Tests replace the output; the sink gets the text after "ferrowave: ", without the line feed.
// An empty function restores standard error.
void set_log_sink(std::function<void(std::string_view)> sink);

// Waits, for a bounded time, until the queued lines are written, then flushes standard error
// (before _exit).
void flush_logs();

// Lines dropped since the start because standard error did not take them.
std::uint64_t dropped_log_lines();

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
