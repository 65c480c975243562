// What the page's bridge sends and gets back: its message {cmd, args} as JSON text, the
// arguments of the shell commands the window carries out itself, and the reply text. Every
// reader takes any shape and answers an error for the wrong one; none of them throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fw {

struct BridgeMessage {
    std::string cmd;
    nlohmann::json args;  // any value; an object when the page sends one
};

struct ListenArgs {
    std::string event;
    std::int64_t handler = 0;
};

struct EmitArgs {
    std::string event;
    nlohmann::ordered_json payload;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// What the bridge answers to a message it cannot read, alone or followed by ": " and why. The
// program answers the same to a command from the window that it cannot read.
inline constexpr std::string_view INVALID_MESSAGE = "mensagem inválida";

// The page's message, from the text the bridge sends.
Result<BridgeMessage> read_bridge_message(std::string_view text);

Result<ListenArgs> read_listen_args(const nlohmann::json& args);
// The listener number to remove.
Result<std::uint64_t> read_unlisten_args(const nlohmann::json& args);
Result<EmitArgs> read_emit_args(const nlohmann::json& args);
// The filters of the file-open dialog's options.
Result<std::vector<FileFilter>> read_dialog_args(const nlohmann::json& args);
// The link opener's URL, when it is a text.
std::optional<std::string> url_arg(const nlohmann::json& args);

// The text the bridge turns into the page's answer: {"ok": value} or {"err": value}, keys of
// value in their order. Text that is not valid UTF-8 is replaced, not thrown on.
std::string bridge_reply_text(bool ok, const nlohmann::ordered_json& value);

}  // namespace fw
