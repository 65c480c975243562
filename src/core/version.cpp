#include "core/version.h"

namespace fw {

// FW_VERSION comes from the project's version, for this file alone.
std::string_view program_version() { return FW_VERSION; }

}  // namespace fw
