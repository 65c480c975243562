// The lines between the program and its editor window's process: one JSON object per line,
// told apart by "type". The program sends answers, events, "show" and evaluations; the window
// sends the page's commands and the results of evaluations.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace fw {

// The window process's end of the channel.
inline constexpr int EDITOR_CHANNEL_FD = 3;
// The argument that starts the program as its editor window's process.
inline constexpr std::string_view EDITOR_WINDOW_ARG = "--editor-window";
// Exit status of a window process that could not make its window; nothing is logged for it.
inline constexpr int EDITOR_WINDOW_UNAVAILABLE = 3;
// Exit status of a window process whose module is missing or of another version than the
// program (the package was removed or upgraded under it): only a restart brings the window back.
inline constexpr int EDITOR_WINDOW_RESTART = 4;

// To the window.
struct WindowAnswer {
    std::uint64_t id = 0;
    bool ok = false;
    nlohmann::ordered_json value;
};
struct WindowEvent {
    std::string event;
    nlohmann::ordered_json payload;
};
struct WindowShow {};
struct WindowEvaluate {
    std::uint64_t id = 0;
    std::string code;
};
using ToWindow = std::variant<WindowAnswer, WindowEvent, WindowShow, WindowEvaluate>;

// From the window.
struct PageCommand {
    std::uint64_t id = 0;
    std::string cmd;
    nlohmann::json args;
};
struct PageEvaluated {
    std::uint64_t id = 0;
    bool ok = false;
    std::string text;  // the result as JSON text, or the error text
};
using FromWindow = std::variant<PageCommand, PageEvaluated>;

// One line, without its line feed. Text that is not valid UTF-8 is replaced.
std::string encode_line(const ToWindow& message);
std::string encode_line(const FromWindow& message);

// Any line gives a message or an error; none throws. The error of a line from the window is
// the page's bridge's own: "mensagem inválida", with the reason when the JSON cannot be read.
Result<ToWindow> decode_to_window(std::string_view line);
Result<FromWindow> decode_from_window(std::string_view line);

// The type and id of a line from the window that does not decode, as far as they can be read
// at its top level without building its value: so that the command or evaluation it carries
// can still be answered. Nothing when either is missing or not of its form.
struct WindowLineId {
    std::string type;
    std::uint64_t id = 0;
};
std::optional<WindowLineId> read_window_line_id(std::string_view line);

}  // namespace fw
