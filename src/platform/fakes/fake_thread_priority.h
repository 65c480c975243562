// Thread priority for tests: records the name of each thread that asked, and grants nothing.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "platform/thread_priority.h"

namespace fw {

class FakeThreadPriority final : public ThreadPriority {
public:
    Result<void> raise_current_thread() override {
        std::lock_guard lock(m_mutex);
        m_threads.push_back(current_thread_name());
        return Error{"tempo real negado"};
    }

    std::vector<std::string> threads() const {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_threads;
};

}  // namespace fw
