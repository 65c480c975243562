// The program's resource folder: on Linux, the folder of the executable.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace fw {

// The absolute path of relative inside the resource folder; the error is the system's text.
Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative);

}  // namespace fw
