// A file manager for tests: records each revealed item and answers at once, as scripted.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_manager.h"

namespace fw {

class FakeFileManager final : public FileManager {
public:
    void reveal(const std::filesystem::path& item, Done done) override {
        std::optional<std::string> failure;
        {
            std::lock_guard lock(m_mutex);
            m_revealed.push_back(item);
            failure = m_failure;
        }
        if (failure) {
            done(Error{*failure});
        } else {
            done(Result<void>{});
        }
    }

    // Every later reveal fails with text.
    void fail_with(std::string text) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(text);
    }

    std::vector<std::filesystem::path> revealed() const {
        std::lock_guard lock(m_mutex);
        return m_revealed;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_revealed;
    std::optional<std::string> m_failure;
};

}  // namespace fw
