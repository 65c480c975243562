// Which of the shell's own commands a window's page may call. The program's own commands are
// not in the table: every window may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// Shell commands, as the page's bridge names them.
inline constexpr std::string_view CMD_LISTEN = "plugin:event|listen";
inline constexpr std::string_view CMD_UNLISTEN = "plugin:event|unlisten";
inline constexpr std::string_view CMD_EMIT = "plugin:event|emit";
inline constexpr std::string_view CMD_EMIT_TO = "plugin:event|emit_to";
inline constexpr std::string_view CMD_DIALOG_OPEN = "plugin:dialog|open";
inline constexpr std::string_view CMD_OPEN_URL = "plugin:opener|open_url";
inline constexpr std::string_view CMD_REVEAL_ITEM = "plugin:opener|reveal_item_in_dir";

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
