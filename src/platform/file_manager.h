// Shows a file in the desktop's file manager, selected inside its folder.
#pragma once

#include <filesystem>
#include <functional>

#include "core/result.h"

namespace fw {

class FileManager {
public:
    using Done = std::function<void(Result<void>)>;

    virtual ~FileManager() = default;
    // Called on the thread that delivers commands; never waits for the file manager. done gets
    // the outcome once, from any thread: an error when no file manager could show the item.
    // item is a canonical absolute path of an existing file.
    virtual void reveal(const std::filesystem::path& item, Done done) = 0;
};

}  // namespace fw
