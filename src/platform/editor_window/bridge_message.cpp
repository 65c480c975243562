/*
 * Turns the page bridge's JSON text into a command name and its arguments, checks the argument
 * shapes of the commands the window handles itself, and wraps replies as {"ok": value} or {"err":
 * value}. Every reader looks members up through member(), so a value of the wrong type, including
 * a non-object, reads as a missing member and ends in an Error instead of an exception.
 */
#include "platform/editor_window/bridge_message.h"

#include "core/json_bounded.h"

namespace fw {

namespace {

const Error invalid_message{std::string(INVALID_MESSAGE)};
const Error invalid_args{"argumentos inválidos"};

// Null both when object is not a JSON object and when key is absent, so callers treat a non-object
// the same as a missing member.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

Result<BridgeMessage> read_bridge_message(std::string_view text) {
    auto parsed = parse_json_bounded(text);
    // The parser's reason follows the shared text after ": ", as the header describes.
    if (!parsed) return Error{invalid_message.text + ": " + parsed.error().text};
    nlohmann::json& root = *parsed;
    const nlohmann::json* cmd = member(root, "cmd");
    // A root that is not an object also ends here, since member() gives null for it; the root is
    // therefore an object below.
    if (!cmd || !cmd->is_string()) return invalid_message;
    BridgeMessage message;
    message.cmd = cmd->get<std::string>();
    // Absent args become an empty object, while present args of any type (array, null, number) are
    // moved out of root as they are.
    if (auto args = root.find("args"); args != root.end())
        message.args = std::move(*args);
    else
        message.args = nlohmann::json::object();
    return message;
}

Result<ListenArgs> read_listen_args(const nlohmann::json& args) {
    const nlohmann::json* event = member(args, "event");
    const nlohmann::json* handler = member(args, "handler");
    // is_number_integer holds for both signed and unsigned integers, so fractional numbers and
    // numeric strings are rejected here.
    if (!event || !event->is_string() || !handler || !handler->is_number_integer()) {
        return invalid_args;
    }
    // A handler number past the signed range arrives unsigned; the page's numbers are small.
    if (handler->is_number_unsigned() && handler->get<std::uint64_t>() > INT64_MAX) {
        return invalid_args;
    }
    return ListenArgs{event->get<std::string>(), handler->get<std::int64_t>()};
}

Result<std::uint64_t> read_unlisten_args(const nlohmann::json& args) {
    const nlohmann::json* id = member(args, "eventId");
    // Only an unsigned integer passes, so a negative or fractional id is rejected.
    if (!id || !id->is_number_unsigned()) return invalid_args;
    return id->get<std::uint64_t>();
}

Result<EmitArgs> read_emit_args(const nlohmann::json& args) {
    const nlohmann::json* event = member(args, "event");
    if (!event || !event->is_string()) return invalid_args;
    // A missing payload becomes a null ordered_json.
    const nlohmann::json* payload = member(args, "payload");
    // The arguments are bounded in depth, so this copy cannot recurse without limit.
    return EmitArgs{event->get<std::string>(),
                    payload ? nlohmann::ordered_json(*payload) : nlohmann::ordered_json()};
}

Result<std::vector<FileFilter>> read_dialog_args(const nlohmann::json& args) {
    std::vector<FileFilter> filters;
    const nlohmann::json* options = member(args, "options");
    // No options, or null options, means no filters rather than an error.
    if (!options || options->is_null()) return filters;
    if (!options->is_object()) return invalid_args;
    const nlohmann::json* list = member(*options, "filters");
    if (!list || list->is_null()) return filters;
    if (!list->is_array()) return invalid_args;
    for (const nlohmann::json& entry : *list) {
        const nlohmann::json* name = member(entry, "name");
        const nlohmann::json* extensions = member(entry, "extensions");
        // The name may be missing but must be a string when given; extensions must always be an
        // array.
        if (!entry.is_object() || (name && !name->is_string()) || !extensions ||
            !extensions->is_array()) {
            return invalid_args;
        }
        FileFilter filter;
        if (name) filter.name = name->get<std::string>();
        for (const nlohmann::json& extension : *extensions) {
            // One non-string extension rejects the whole argument set, not just its filter.
            if (!extension.is_string()) return invalid_args;
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

std::optional<std::string> url_arg(const nlohmann::json& args) {
    const nlohmann::json* url = member(args, "url");
    // Missing and non-string URLs both give nullopt, with nothing to tell them apart.
    if (!url || !url->is_string()) return std::nullopt;
    return url->get<std::string>();
}

std::string bridge_reply_text(bool ok, const nlohmann::ordered_json& value) {
    nlohmann::ordered_json wrapped = nlohmann::ordered_json::object();
    // For example, ok false with value "x" yields {"err":"x"}.
    wrapped[ok ? "ok" : "err"] = value;
    // An indent of -1 writes no newlines, and false keeps non-ASCII text unescaped.
    return wrapped.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fw
