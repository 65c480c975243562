// Opening files that must be regular files (the configuration, sounds). A named pipe or a
// device is refused before it is opened, so that nothing ever waits on it.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace fw {

// The text for a path that names something other than a file or a folder.
inline constexpr const char* not_regular_file_text = "não é um arquivo comum";

struct FileError {
    int error = 0;  // errno, or 0 for something that is not a regular file
    std::string text;
};

// Opens path for reading, close-on-exec; the caller closes the descriptor. The error text is
// the system's ("Is a directory" for a folder), or not_regular_file_text.
Result<int, FileError> open_regular_file(const std::filesystem::path& path);

}  // namespace fw
