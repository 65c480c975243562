/*
 * Checks the queue that make_queue returns as a sender and receiver pair: messages arrive in send
 * order, the receiver reads disconnected only after every Sender is gone and everything sent has
 * been taken, sends fail once the receiver is closed or from a default-built Sender, and deadline
 * receives time out. Concurrent producers lose nothing, and a Waker ends one wait without keeping
 * the queue connected. Each test builds its own pair, so the tests share no state.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fw {
namespace {

using namespace std::chrono_literals;

TEST(Queue, DeliversInOrderAndReportsSendersGone) {
    auto [tx, rx] = make_queue<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.receive_for(0ms), 2);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_FALSE(rx.disconnected());
    {
        // Copying and then resetting tx leaves copy as the only live sender, so disconnection has
        // to wait for the end of this block.
        auto copy = tx;
        tx = Sender<int>();
        EXPECT_TRUE(copy.send(3));
    }
    // The last sender is gone, but what it sent is still delivered.
    EXPECT_FALSE(rx.disconnected());
    EXPECT_EQ(rx.receive(), 3);
    EXPECT_TRUE(rx.disconnected());
    EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Queue, SendToGoneReceiverFailsSilently) {
    auto [tx, rx] = make_queue<std::string>();
    rx.close();
    EXPECT_FALSE(tx.send("dropped"));
    Sender<std::string> empty;
    EXPECT_FALSE(empty.send("nowhere"));
}

TEST(Queue, DeadlineReceiveTimesOutWithoutMessage) {
    auto [tx, rx] = make_queue<int>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.receive_until(start + 20ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_FALSE(rx.disconnected());
}

TEST(Queue, ManyProducersLoseNothing) {
    constexpr int producers = 7;
    constexpr int per_producer = 3001;
    auto [tx, rx] = make_queue<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread owns its own copy of the sender, so the receive loop below ends only after
        // all seven copies are destroyed.
        threads.emplace_back([p, sender = tx] {
            for (int i = 0; i < per_producer; ++i) sender.send({p, i});
        });
    }
    // Without dropping this last outside sender, receive would never return nullopt and the loop
    // would block forever.
    tx = Sender<std::pair<int, int>>();
    std::vector<int> next(producers, 0);
    int total = 0;
    while (auto item = rx.receive()) {
        auto [p, i] = *item;
        // Order is checked only within one producer; next[p] holds the index that producer p must
        // send next.
        ASSERT_EQ(i, next[p]) << "producer " << p << " reordered";
        ++next[p];
        ++total;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, producers * per_producer);
}

TEST(Queue, BlockedReceiverWakesWhenLastSenderLeaves) {
    auto [tx, rx] = make_queue<int>();
    std::thread dropper([sender = std::move(tx)]() mutable { sender = Sender<int>(); });
    EXPECT_EQ(rx.receive(), std::nullopt);
    dropper.join();
}

TEST(Queue, WakerEndsAWaitWithoutCountingAsASender) {
    auto [tx, rx] = make_queue<int>();
    const Waker<int> waker = rx.waker();
    // A wake before the wait ends the next one, once.
    waker.wake();
    // The stored wake makes this return nullopt at once instead of after an hour.
    EXPECT_EQ(rx.receive_for(1h), std::nullopt);
    EXPECT_FALSE(rx.disconnected());
    waker.wake();
    EXPECT_EQ(rx.receive(), std::nullopt);
    EXPECT_FALSE(rx.disconnected());
    // A wake from another thread ends a wait in progress; a queued message still comes first.
    std::thread other([&] { waker.wake(); });
    EXPECT_EQ(rx.receive_for(1h), std::nullopt);
    other.join();
    tx.send(5);
    waker.wake();
    EXPECT_EQ(rx.receive_for(1h), 5);
    // The waker keeps nothing alive: with the last sender gone the queue reads disconnected.
    tx = Sender<int>();
    EXPECT_TRUE(rx.disconnected());
    rx.close();
    // Waking after close is still exercised, so wake has to cope with a receiver that is gone.
    waker.wake();
}

}  // namespace
}  // namespace fw
