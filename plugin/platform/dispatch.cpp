// The global dispatch queue and its worker thread ("fwmic-dispatch").
#include "platform/dispatch.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host_clock.h"

// Holds the state of the single process-wide queue, which the worker thread and every caller share
// under one mutex. Callers append to ready or delayed and notify wake. The worker, started on the
// first enqueue, moves due delayed items to ready and runs ready items one at a time, in order,
// with the lock released. It notifies idle whenever it finds nothing to run, which is what
// dispatch_flush waits on.
struct DispatchQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> ready;
    // A multimap keyed by due time keeps items with equal times in insertion order, and its first
    // entry is always the next one due.
    std::multimap<dispatch_time_t, std::function<void()>> delayed;
    // Set while an item runs outside the lock, so a flush also waits for work already taken off
    // ready.
    bool running = false;
    bool started = false;
};

namespace {

// Moves due delayed work to the ready list; returns the nanoseconds to the next one, or -1.
int64_t promote_due(DispatchQueue& q) {
    // Example: at now = 1000, with items due at 900 and 1500, the first moves to ready and 500 is
    // returned.
    if (q.delayed.empty()) return -1;
    const uint64_t now = fwp::host_nanoseconds();
    while (!q.delayed.empty() && q.delayed.begin()->first <= now) {
        q.ready.push_back(std::move(q.delayed.begin()->second));
        q.delayed.erase(q.delayed.begin());
    }
    return q.delayed.empty() ? -1 : static_cast<int64_t>(q.delayed.begin()->first - now);
}

void worker(DispatchQueue* q) {
    pthread_setname_np(pthread_self(), "fwmic-dispatch");
    std::unique_lock lock(q->mutex);
    for (;;) {
        const int64_t wait = promote_due(*q);
        if (q->ready.empty()) {
            // Waking flushers before sleeping lets dispatch_flush see the empty, non-running
            // state.
            q->idle.notify_all();
            if (wait < 0) {
                q->wake.wait(lock);
            } else {
                // A wake-up may come early, from new work or a clock change, and the loop then
                // recomputes what is due.
                q->wake.wait_for(lock, std::chrono::nanoseconds(wait));
            }
            continue;
        }
        std::function<void()> work = std::move(q->ready.front());
        q->ready.pop_front();
        q->running = true;
        // The lock is released while work runs, so the work can enqueue more work without
        // deadlock.
        lock.unlock();
        try {
            work();
        } catch (...) {
            // Work items are noexcept by contract; a throw must not end the worker.
        }
        // The callable and its captures are destroyed before relocking, so their destructors also
        // run outside the lock.
        work = nullptr;
        lock.lock();
        q->running = false;
    }
}

// The queue lives for the whole process; the worker is detached and never joined.
DispatchQueue& global() {
    static DispatchQueue* queue = new DispatchQueue;
    return *queue;
}

void start_locked(DispatchQueue& q) {
    if (q.started) return;
    q.started = true;
    std::thread(worker, &q).detach();
}

}  // namespace

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) { return &global(); }

void dispatch_async(dispatch_queue_t queue, std::function<void()> work) {
    if (queue == nullptr || !work) return;
    std::lock_guard lock(queue->mutex);
    start_locked(*queue);
    queue->ready.push_back(std::move(work));
    queue->wake.notify_one();
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_nanoseconds) {
    // Example: dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC) is the current host time plus
    // 2e9. A negative delta wraps through unsigned arithmetic to an earlier time.
    const uint64_t base = when == DISPATCH_TIME_NOW ? fwp::host_nanoseconds() : when;
    return base + static_cast<uint64_t>(delta_nanoseconds);
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, std::function<void()> work) {
    if (queue == nullptr || !work) return;
    std::lock_guard lock(queue->mutex);
    start_locked(*queue);
    queue->delayed.emplace(when, std::move(work));
    queue->wake.notify_one();
}

namespace fwp {

void dispatch_flush() {
    DispatchQueue& q = global();
    std::unique_lock lock(q.mutex);
    // Promoting first makes delayed work that is already due count as queued work to wait for.
    promote_due(q);
    q.idle.wait(lock, [&] { return q.ready.empty() && !q.running; });
}

int dispatch_discard_delayed() {
    DispatchQueue& q = global();
    std::lock_guard lock(q.mutex);
    const int dropped = static_cast<int>(q.delayed.size());
    q.delayed.clear();
    return dropped;
}

int dispatch_delayed_count() {
    DispatchQueue& q = global();
    std::lock_guard lock(q.mutex);
    return static_cast<int>(q.delayed.size());
}

void dispatch_clock_changed(const std::function<void()>& change) {
    DispatchQueue& q = global();
    std::lock_guard lock(q.mutex);
    if (change) change();
    // notify_all wakes the worker so it recomputes its timed wait against the new clock.
    q.wake.notify_all();
}

}  // namespace fwp
