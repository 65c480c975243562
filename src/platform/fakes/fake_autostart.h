// Launch at login for tests: records each requested state.
#pragma once

#include <mutex>
#include <vector>

#include "platform/autostart.h"

namespace fw {

class FakeAutostart final : public Autostart {
public:
    void set_autostart(bool enabled) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(enabled);
    }

    std::vector<bool> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_calls;
};

}  // namespace fw
