/*
 * Finds the resource folder from the executable's location, read from the Linux /proc/self/exe
 * link.
 */
#include "platform/resource_dir.h"

#include <system_error>

namespace fw {

std::filesystem::path resource_dir_of(const std::filesystem::path& executable) {
    std::filesystem::path dir = executable.parent_path();
    if (dir.filename() == "bin") {
        std::filesystem::path installed = dir.parent_path() / "lib" / "ferrowave";
        std::error_code ec;
        // A failed check sets ec and counts as absent, so the executable's own folder is used.
        if (std::filesystem::is_directory(installed, ec)) return installed;
    }
    return dir;
}

Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec.message()};
    return resource_dir_of(exe) / relative;
}

}  // namespace fw
