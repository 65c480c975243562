// What the editor window shows and allows: the page's files, the shell commands its bridge
// offers and the permission check for them, and the window's icon. Filled by the shell from
// the application context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/icon_pixels.h"

namespace fw {

// Shell commands, as the page's bridge names them.
inline constexpr std::string_view CMD_LISTEN = "plugin:event|listen";
inline constexpr std::string_view CMD_UNLISTEN = "plugin:event|unlisten";
inline constexpr std::string_view CMD_EMIT = "plugin:event|emit";
inline constexpr std::string_view CMD_EMIT_TO = "plugin:event|emit_to";
inline constexpr std::string_view CMD_DIALOG_OPEN = "plugin:dialog|open";
inline constexpr std::string_view CMD_OPEN_URL = "plugin:opener|open_url";
inline constexpr std::string_view CMD_REVEAL_ITEM = "plugin:opener|reveal_item_in_dir";

// The label of the program's only window.
inline constexpr std::string_view EDITOR_WINDOW = "editor";

struct PageFile {
    std::string bytes;
    std::string_view mime_type;
};

struct EditorPage {
    // The file at this path of the app scheme ("/" is already "/index.html"), or nothing.
    std::function<std::optional<PageFile>(std::string_view path)> file;
    // Whether the window may call this shell command; the link opener also needs its URL.
    std::function<bool(std::string_view command, std::optional<std::string_view> url)> allows;
    IconPixels icon;
};

}  // namespace fw
