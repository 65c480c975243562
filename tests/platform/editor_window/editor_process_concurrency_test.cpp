// Answers to the window process given from many threads at once: each reaches the window once.
#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/concat.h"
#include "platform/editor_window/editor_process.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

// The main thread's queue of work that other threads post, run when the test says so.
class QueuedDispatch {
public:
    EditorProcess::Dispatch dispatch() {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(m_mutex);
            m_queued.push_back(std::move(fn));
        };
    }
    void run() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(m_mutex);
            work.swap(m_queued);
        }
        for (auto& fn : work) fn();
    }

private:
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_queued;
};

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

    QueuedDispatch main_thread;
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
        main_thread.dispatch());
    editor.show();
    auto answers = [&] {
        std::vector<std::string> lines = test::read_lines(out);
        std::erase_if(lines, [](const std::string& line) {
            return line.find("\"type\":\"answer\"") == std::string::npos;
        });
        return lines;
    };
    ASSERT_TRUE(test::pump_until([&] {
        main_thread.run();
        auto got = answers();
        return answering.size() == static_cast<std::size_t>(commands) &&
               std::set<std::string>(got.begin(), got.end()).size() ==
                   static_cast<std::size_t>(commands);
    }));
    for (std::thread& t : answering) t.join();
    main_thread.run();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    // One answer per command: the second of each is dropped.
    EXPECT_EQ(answers().size(), static_cast<std::size_t>(commands));
}

// Long lines are read on threads of their own while the main loop takes the short ones' turn
// after them: every command is answered once, in the order the window sent them.
TEST(EditorProcessConcurrency, LongLinesReadBesideTheMainLoopKeepTheirTurn) {
    test::TempDir dir;
    const std::string out = (dir / "answers").string();
    // Commands 1 to 6; the odd ones carry a string of 1.5 MB.
    std::string script =
        "{ for i in 1 2 3 4 5 6; do "
        "if [ $((i % 2)) -eq 1 ]; then "
        "printf '{\"type\":\"command\",\"id\":%d,\"cmd\":\"x\",\"args\":{\"s\":\"' $i; "
        "head -c 1500000 /dev/zero | tr '\\0' x; printf '\"}}\\n'; "
        "else printf '{\"type\":\"command\",\"id\":%d,\"cmd\":\"x\"}\\n' $i; fi; "
        "done; } >&3; head -n 7 <&3 > " +
        out;
    QueuedDispatch main_thread;
    std::vector<std::size_t> sizes;
    EditorProcess editor(
        {"/bin/sh", "-c", script},
        [&](CommandRequest&& request) {
            sizes.push_back(request.args.dump().size());
            request.responder.success(sizes.size());
            return true;
        },
        main_thread.dispatch());
    editor.show();
    auto lines = [&] { return test::read_lines(out); };
    ASSERT_TRUE(test::pump_until([&] {
        main_thread.run();
        return lines().size() == 7;
    }));
    std::vector<std::string> expected = {R"({"type":"show"})"};
    for (int id = 1; id <= 6; ++id) {
        expected.push_back(
            concat(R"({"type":"answer","id":)", id, R"(,"ok":true,"value":)", id, "}"));
    }
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1500008, 2, 1500008, 2, 1500008, 2}));
}

}  // namespace
}  // namespace fw
