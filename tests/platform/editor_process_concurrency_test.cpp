// Answers to the window process given from many threads at once: each reaches the window once.
#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/concat.h"
#include "platform/editor_process.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

TEST(EditorProcessConcurrency, AnswersFromManyThreadsEachReachTheWindowOnce) {
    constexpr int commands = 37;
    test::TempDir dir;
    const std::string out = (dir / "answers").string();
    // The window asks commands times, then records every line it gets.
    std::string script =
        "i=0; while [ $i -lt " + std::to_string(commands) +
        " ]; do printf '{\"type\":\"command\",\"id\":%d,\"cmd\":\"x\"}\\n' $i >&3; "
        "i=$((i+1)); done; cat <&3 > " +
        out;

    std::mutex mutex;  // guards the dispatch queue shared with the answering threads
    std::vector<std::function<void()>> queued;
    std::vector<std::thread> answering;
    EditorProcess editor(
        {"/bin/sh", "-c", script},
        [&](CommandRequest&& request) {
            // Each command is answered on a thread of its own, two answers racing for one.
            answering.emplace_back([responder = std::move(request.responder)]() mutable {
                Responder copy = responder;
                std::thread other([copy]() mutable { copy.success("second"); });
                responder.success("first");
                other.join();
            });
            return true;
        },
        [&](std::function<void()> fn) {
            std::lock_guard lock(mutex);
            queued.push_back(std::move(fn));
        });
    editor.show();
    auto run_queued = [&] {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            work.swap(queued);
        }
        for (auto& fn : work) fn();
    };
    auto answered_ids = [&] {
        std::set<std::string> ids;
        std::istringstream lines(test::read_file(out));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("\"type\":\"answer\"") != std::string::npos) ids.insert(line);
        }
        return ids;
    };
    ASSERT_TRUE(test::pump_until([&] {
        run_queued();
        return answering.size() == static_cast<std::size_t>(commands) &&
               answered_ids().size() == static_cast<std::size_t>(commands);
    }));
    for (std::thread& t : answering) t.join();
    run_queued();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    // One answer per command: the second of each is dropped.
    std::istringstream lines(test::read_file(out));
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        count += line.find("\"type\":\"answer\"") != std::string::npos;
    EXPECT_EQ(count, commands);
}

}  // namespace
}  // namespace fw
