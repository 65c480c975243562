// Log lines to a standard error that nobody reads: the caller never waits, and what cannot be
// written is dropped and counted.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/concat.h"
#include "core/log.h"
#include "support/full_stderr.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
constexpr auto log_patience = 20s;

TEST(LogThread, LinesToAFullPipeNeverBlockTheCaller) {
    test::FullStderr stderr_pipe;
    const std::uint64_t dropped_before = dropped_log_lines();
    constexpr int count = 2000;
    const std::string padding(100, '.');
    auto logger = std::async(std::launch::async, [&] {
        for (int i = 0; i < count; ++i) log_line(concat("linha ", i, ' ', padding));
    });
    const bool returned = logger.wait_for(log_patience) == std::future_status::ready;
    // Drain the pipe either way, so that a blocked logger can end with the test; once the queue
    // is written, a last line gets through.
    std::string out;
    std::thread reader([&] { out = stderr_pipe.read_until("ferrowave: fim\n", log_patience); });
    flush_logs();
    log_line("fim");
    reader.join();
    ASSERT_TRUE(returned) << "log_line waited on the full pipe";
    const std::uint64_t dropped = dropped_log_lines() - dropped_before;
    EXPECT_GT(dropped, 0u);

    // What came out: whole lines in order, with the gap told where it happened.
    std::vector<std::string> lines;
    for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(out.substr(pos, end - pos));
    int next = 0;
    std::uint64_t told = 0;
    for (const std::string& line : lines) {
        const std::string dropped_prefix = "ferrowave: log: ";
        if (line.rfind(dropped_prefix, 0) == 0) {
            std::uint64_t n = std::stoull(line.substr(dropped_prefix.size()));
            EXPECT_EQ(line, concat(dropped_prefix, n, " linhas descartadas"));
            told += n;
            next += static_cast<int>(n);
            continue;
        }
        if (line == "ferrowave: fim") break;
        ASSERT_EQ(line, concat("ferrowave: linha ", next, ' ', padding));
        ++next;
    }
    EXPECT_EQ(next, count);
    EXPECT_EQ(told, dropped);
}

TEST(LogThread, FlushWaitsUntilQueuedLinesAreWritten) {
    test::FullStderr stderr_pipe;
    (void)stderr_pipe.read_available();  // room again
    for (int i = 0; i < 100; ++i) log_line(concat("antes de sair ", i));
    flush_logs();
    const std::string out = stderr_pipe.read_available();
    EXPECT_NE(out.find("ferrowave: antes de sair 99\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace fw
