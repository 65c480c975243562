// A file manager for tests: records each revealed item.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/file_manager.h"

namespace fw {

class FakeFileManager final : public FileManager {
public:
    Result<void> reveal(const std::filesystem::path& item) override {
        std::lock_guard lock(m_mutex);
        m_revealed.push_back(item);
        return {};
    }

    std::vector<std::filesystem::path> revealed() const {
        std::lock_guard lock(m_mutex);
        return m_revealed;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_revealed;
};

}  // namespace fw
