// An opener for tests: records each target and answers with a scripted error, if any.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace fw {

class FakeOpener final : public Opener {
public:
    Result<void> open(const std::string& target) override {
        std::lock_guard lock(m_mutex);
        m_targets.push_back(target);
        if (m_error) return Error{*m_error};
        return {};
    }

    void fail_with(std::string text) {
        std::lock_guard lock(m_mutex);
        m_error = std::move(text);
    }

    std::vector<std::string> targets() const {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_error;
    std::vector<std::string> m_targets;
};

}  // namespace fw
