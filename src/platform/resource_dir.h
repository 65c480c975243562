// The program's resource folder: the window module and the plug-in bundle. In a build tree it
// is the folder of the executable; installed as bin/ferrowave, it is ../lib/ferrowave.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace fw {

// The resource folder of the executable at path: ../lib/ferrowave when the executable lies in a
// folder named "bin" beside which that folder exists, else the executable's own folder.
std::filesystem::path resource_dir_of(const std::filesystem::path& executable);

// The absolute path of relative inside the running program's resource folder; the error is
// the system's text.
Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative);

}  // namespace fw
