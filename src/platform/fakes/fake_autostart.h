// Launch at login for tests: records each requested state.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace fw {

class FakeAutostart final : public Autostart {
public:
    Result<void> set_autostart(bool enabled) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(enabled);
        if (m_refusal) return Error{*m_refusal};
        return {};
    }

    // Every later call fails with text.
    void refuse(std::string text) {
        std::lock_guard lock(m_mutex);
        m_refusal = std::move(text);
    }

    std::vector<bool> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_calls;
    std::optional<std::string> m_refusal;
};

}  // namespace fw
