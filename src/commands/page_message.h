// One message from the editor page as a shell receives it: the JSON text of {cmd, args}.
// Reading a message never throws, and no value nested deeper than PAGE_MESSAGE_DEPTH_LIMIT is
// ever built, so whatever handles it later (copies, dumps, comparisons) cannot recurse without
// bound. Shared by every shell that carries page messages (the window's bridge, the test host).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fw {

// Levels of arrays and objects a message may hold; a real one holds about ten.
constexpr std::size_t PAGE_MESSAGE_DEPTH_LIMIT = 128;

struct PageMessage {
    std::string cmd;
    nlohmann::json args;  // what the page sent under "args" (any type); {} when absent
};

// JSON text into a value, refused when it is not JSON ("mensagem inválida") or nests deeper
// than the limit ("mensagem inválida: mais de 128 níveis").
Result<nlohmann::json> parse_bounded_json(std::string_view text);

// A message: an object whose "cmd" is a text. The error text is the answer for the page.
Result<PageMessage> parse_page_message(std::string_view text);

// One argument of a shell command, read without throwing: nothing when args is not an object,
// the key is missing or its value has another type.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
// A whole number that fits the type; 1.0, -1 (for unsigned_arg) and texts are not.
std::optional<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::uint64_t> unsigned_arg(const nlohmann::json& args, std::string_view key);

}  // namespace fw
