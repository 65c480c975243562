/*
 * Runs posted tasks on a fixed set of worker threads sharing one mutex-guarded queue. Workers
 * sleep on the condition variable until a task or the stop flag arrives. The destructor sets the
 * flag and joins, and workers drain the queue before exiting.
 */
#include "commands/task_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/log.h"
#include "core/thread.h"

namespace fw {

Result<std::unique_ptr<TaskPool>> TaskPool::start(std::size_t workers) {
    std::unique_ptr<TaskPool> pool(new TaskPool());
    // A request below the minimum is raised, so start(0) still starts four workers.
    workers = std::max(workers, MIN_WORKERS);
    try {
        for (std::size_t i = 0; i < workers; ++i)
            pool->m_threads.emplace_back([p = pool.get()] {
                name_current_thread("ferrowave-task");
                p->work();
            });
    } catch (const std::system_error& e) {
        // On a partial start, returning the error destroys the pool, and its destructor joins the
        // workers already running.
        return Error{e.code().message()};
    }
    return pool;
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void TaskPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            // Only returns when stopping with an empty queue, so tasks still queued at shutdown
            // are run first.
            if (m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try {
            // Runs outside the lock so other workers and posters are not held up. Catching keeps
            // one bad task from ending its worker.
            task();
        } catch (const std::exception& e) {
            log_line(e.what());
        } catch (...) {
            log_line("tarefa falhou");
        }
    }
}

}  // namespace fw
