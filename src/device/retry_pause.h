// The serial reader's pause between connection attempts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fw {

class RetryPause {
public:
    virtual ~RetryPause() = default;
    // Waits for delay; false when the reader must stop instead (tests only).
    virtual bool wait(std::chrono::milliseconds delay) = 0;
};

// Waits on the steady clock. stop() ends the current and every later wait at once.
class SteadyPause final : public RetryPause {
public:
    bool wait(std::chrono::milliseconds delay) override;
    void stop();

private:
    std::mutex m_mutex;
    std::condition_variable m_stopped_changed;
    bool m_stopped = false;
};

}  // namespace fw
