// Which of the shell's own commands a window's page may call. The program's own commands are
// not in the table: every window may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/editor_page.h"

namespace fw {

struct AllowedCommand {
    std::string command;
    std::string window;  // exact label, no wildcard
};

struct PermissionTable {
    std::vector<AllowedCommand> allowed;
    std::vector<std::string> url_scope;  // glob patterns over the whole URL, for the opener

    // Whether window may call command; the opener's URL must also match the scope.
    bool allows(std::string_view window, std::string_view command,
                std::optional<std::string_view> url = std::nullopt) const;
};

PermissionTable default_permissions();

// Glob match where "*" stands for any run of characters and "?" for one.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace fw
