/*
 * Turns the page's JSON text into a value without exceptions, with a depth cap enforced during
 * parsing. It then checks the {cmd, args} shape. The argument readers look up one key and return
 * nothing for a wrong type or a value out of range, so shell commands can test the result without
 * catching.
 */
#include "commands/page_message.h"

#include <limits>
#include <utility>

#include "core/concat.h"

namespace fw {

namespace {

constexpr const char* invalid_text = "mensagem inválida";

}  // namespace

Result<nlohmann::json> parse_bounded_json(std::string_view text) {
    // The parser itself does not recurse; refusing deep containers as they open means the deep
    // value is never built.
    bool too_deep = false;
    // Returning false from the parse callback drops the value being built. Once the depth is
    // exceeded, every later event is dropped as well.
    auto guard = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                           event == nlohmann::json::parse_event_t::array_start;
        // depth counts the containers already open around this one.
        if (opens && static_cast<std::size_t>(depth) >= PAGE_MESSAGE_DEPTH_LIMIT) {
            too_deep = true;
            return false;
        }
        return !too_deep;
    };
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), guard, false);
    // Checked before is_discarded so the depth reason is reported rather than the generic text.
    if (too_deep)
        return Error{concat(invalid_text, ": mais de ", PAGE_MESSAGE_DEPTH_LIMIT, " níveis")};
    if (value.is_discarded()) return Error{invalid_text};
    return value;
}

Result<PageMessage> parse_page_message(std::string_view text) {
    auto parsed = parse_bounded_json(text);
    if (!parsed) return parsed.error();
    nlohmann::json& message = *parsed;
    if (!message.is_object()) return Error{invalid_text};
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return Error{invalid_text};
    PageMessage out{cmd->get<std::string>(), nlohmann::json::object()};
    // Any type under "args" is kept as it came; only its absence gives the empty object.
    if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
    return out;
}

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = find_arg(args, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = find_arg(args, key);
    if (!value) return std::nullopt;
    // Non-negative numbers arrive as unsigned. 9223372036854775808, which is one above the int64
    // maximum, gives nothing.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    // Reached for negative integers; floating numbers fail both tests.
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_arg(const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* value = find_arg(args, key);
    // A negative number is not unsigned, so -1 gives nothing.
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

}  // namespace fw
