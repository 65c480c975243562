#include "platform/resource_dir.h"

#include <system_error>

namespace fw {

Result<std::filesystem::path> resolve_resource(const std::filesystem::path& relative) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec.message()};
    return exe.parent_path() / relative;
}

}  // namespace fw
