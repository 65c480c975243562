/*
 * Tests that blocking work does not stall command handling. The task pool must run four blocking
 * tasks at once, two concurrent audio_inputs queries must each get their own reply from the sound
 * thread, and synchronous commands must answer at once while a query still waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "commands/task_pool.h"
#include "config/config_validate.h"
#include "core/queue.h"
#include "support/command_harness.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using test::CommandHarness;

TEST(TaskPool, RunsAtLeastFourBlockingTasksAtOnce) {
    // Asking for one worker gives MIN_WORKERS, so a small request is raised to that floor.
    auto pool = TaskPool::start(1);
    ASSERT_TRUE(pool);
    EXPECT_EQ((*pool)->size(), TaskPool::MIN_WORKERS);
    std::mutex mutex;
    std::condition_variable all_in;
    int arrived = 0;
    auto [met_tx, met_rx] = make_queue<bool>();
    // Each task waits until four are running: that needs four workers at once.
    for (int i = 0; i < 4; ++i) {
        (*pool)->post([&, met_tx] {
            std::unique_lock lock(mutex);
            ++arrived;
            all_in.notify_all();
            met_tx.send(all_in.wait_for(lock, 10s, [&] { return arrived >= 4; }));
        });
    }
    for (int i = 0; i < 4; ++i) {
        auto met = met_rx.receive_for(20s);
        ASSERT_TRUE(met);
        EXPECT_TRUE(*met);
    }
}

// Answers list queries in arrival order, each with its own number, until stopped.
class CountingSoundThread {
public:
    // m_stop is declared before m_thread, so it is set up before the thread reads it. The 20 ms
    // poll lets the loop notice the destructor's stop flag within one wait before join returns.
    explicit CountingSoundThread(Receiver<SoundCommand>& inbox)
        : m_thread([this, &inbox] {
              int n = 0;
              while (!m_stop) {
                  auto command = inbox.receive_for(20ms);
                  if (!command) continue;
                  if (auto* list = std::get_if<sound_command::ListInputs>(&*command)) {
                      list->reply.send({"Mic " + std::to_string(++n)});
                  }
              }
          }) {}
    ~CountingSoundThread() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(CommandConcurrency, TwoQueriesAtOnceEachGetTheirOwnAnswer) {
    CommandHarness h(default_config());
    CountingSoundThread sound(h.sound_rx);
    ASSERT_TRUE(h.post("audio_inputs"));
    ASSERT_TRUE(h.post("audio_inputs"));
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        auto answer = h.answers().receive_for(10s);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->value.size(), 1u);
        names.insert(answer->value[0].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Mic 1", "Mic 2"}));
}

TEST(CommandConcurrency, SynchronousCommandsGoOnWhileAQueryWaits) {
    // With nothing on the sound queue, each synchronous answer is already waiting when try_receive
    // runs. The pending query later answers an empty array.
    CommandHarness h(default_config());  // nobody answers the sound queue
    ASSERT_TRUE(h.post("audio_inputs"));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(h.post("get_config"));
        auto answer = h.answers().try_receive();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->value.is_object());
        EXPECT_TRUE(h.post("device_status"));
        EXPECT_TRUE(h.answers().try_receive());
    }
    auto late = h.answers().receive_for(10s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->value, AnswerJson::array());
}

}  // namespace
}  // namespace fw
