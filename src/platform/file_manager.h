// Shows a file in the desktop's file manager, selected inside its folder.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace fw {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Called on the thread that delivers commands; never waits for the file manager.
    // item is a canonical absolute path of an existing file.
    virtual Result<void> reveal(const std::filesystem::path& item) = 0;
};

}  // namespace fw
