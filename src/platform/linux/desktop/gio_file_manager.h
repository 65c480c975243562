// Reveals files through the desktop's FileManager1 D-Bus service, falling back to opening the
// folder with its default application (GIO, in-process).
#pragma once

#include <string>

#include "platform/file_manager.h"

namespace fw {

class GioFileManager final : public FileManager {
public:
    // Hands the work to a short-lived thread of its own and returns at once; that thread tells
    // done how it went.
    void reveal(const std::filesystem::path& item, Done done) override;
};

// Asks the file manager to show item selected; waits for its answer. The error is GIO's text.
Result<void> show_item_over_dbus(const std::filesystem::path& item);
// Opens the folder that holds item with its default application.
Result<void> open_containing_folder(const std::filesystem::path& item);

}  // namespace fw
