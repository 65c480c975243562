/*
 * stop() sets a mutex-guarded flag and wakes every waiter; wait() sleeps until its deadline or
 * that flag, and returns false once stopped.
 */
#include "device/retry_pause.h"

namespace fw {

bool SteadyPause::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + delay;
    m_stopped_changed.wait_until(lock, deadline, [&] { return m_stopped; });
    return !m_stopped;
}

void SteadyPause::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_stopped_changed.notify_all();
}

}  // namespace fw
