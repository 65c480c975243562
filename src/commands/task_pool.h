// Worker threads for the asynchronous commands ("ferrowave-task"). Each task may block its
// worker (a 2 s query, a decode, an administrator prompt); the others go on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.h"

namespace fw {

class TaskPool {
public:
    static constexpr std::size_t MIN_WORKERS = 4;

    // Starts max(workers, MIN_WORKERS) threads; the error is the system's reason.
    static Result<std::unique_ptr<TaskPool>> start(std::size_t workers);

    // Runs the queued tasks to their end, then joins the workers.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Any thread. A task must not throw; the pool logs anything that escapes.
    void post(std::function<void()> task);

    std::size_t size() const { return m_threads.size(); }

private:
    TaskPool() = default;
    void work();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace fw
