/*
 * Encodes and decodes the JSON lines exchanged with the editor window process. Each message is an
 * object whose "type" field selects one variant alternative. encode_line writes the fields in a
 * fixed order as compact JSON. The decoders check the JSON type of every required field and return
 * one shared error for any malformed, unknown or incomplete line. Lines sent to the window parse
 * as ordered JSON, lines from it as plain JSON, both through the bounded parser.
 */
#include "platform/editor_protocol.h"

#include "core/json_bounded.h"
#include "core/overloaded.h"

namespace fw {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string dump(const ordered_json& value) {
    // Compact output that replaces invalid UTF-8 instead of throwing, and escapes newlines inside
    // strings, so each message fits on one line.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// One error serves every rejection, so the caller cannot tell which field failed.
const Error bad_line{"linha inválida da janela do editor"};

template <class Json>
const Json* member(const Json& object, const char* key) {
    // A non-object, such as a line holding an array or a number, yields null, which every reader
    // treats as a missing field.
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

template <class Json>
bool read_id(const Json& object, std::uint64_t& id) {
    const Json* value = member(object, "id");
    // Only unsigned integers are accepted as ids: -1 or 1.5 reject the line.
    if (!value || !value->is_number_unsigned()) return false;
    id = value->template get<std::uint64_t>();
    return true;
}

template <class Json>
bool read_text(const Json& object, const char* key, std::string& out) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return false;
    out = value->template get<std::string>();
    return true;
}

template <class Json>
bool read_flag(const Json& object, const char* key, bool& out) {
    const Json* value = member(object, key);
    if (!value || !value->is_boolean()) return false;
    out = value->template get<bool>();
    return true;
}

template <class Json>
Json take(Json& object, const char* key) {
    auto found = object.find(key);
    // A missing key yields null JSON; a present member is moved out of the parsed tree instead of
    // being copied.
    return found == object.end() ? Json() : std::move(*found);
}

}  // namespace

std::string encode_line(const ToWindow& message) {
    return dump(std::visit(
        Overloaded{
            [](const WindowAnswer& m) {
                return ordered_json{
                    {"type", "answer"}, {"id", m.id}, {"ok", m.ok}, {"value", m.value}};
            },
            [](const WindowEvent& m) {
                return ordered_json{{"type", "event"}, {"event", m.event}, {"payload", m.payload}};
            },
            [](const WindowShow&) {
                return ordered_json{{"type", "show"}};
            },
            [](const WindowEvaluate& m) {
                return ordered_json{{"type", "evaluate"}, {"id", m.id}, {"code", m.code}};
            },
        },
        message));
}

std::string encode_line(const FromWindow& message) {
    return dump(
        std::visit(Overloaded{
                       [](const PageCommand& m) {
                           // args is converted from plain JSON to ordered JSON so it can sit
                           // inside the ordered message.
                           return ordered_json{{"type", "command"},
                                               {"id", m.id},
                                               {"cmd", m.cmd},
                                               {"args", ordered_json(m.args)}};
                       },
                       [](const PageEvaluated& m) {
                           return ordered_json{
                               {"type", "evaluated"}, {"id", m.id}, {"ok", m.ok}, {"text", m.text}};
                       },
                   },
                   message));
}

Result<ToWindow> decode_to_window(std::string_view line) {
    auto parsed = parse_ordered_json_bounded(line);
    if (!parsed) return bad_line;
    ordered_json& root = *parsed;
    std::string type;
    if (!read_text(root, "type", type)) return bad_line;
    if (type == "answer") {
        WindowAnswer answer;
        if (!read_id(root, answer.id) || !read_flag(root, "ok", answer.ok)) return bad_line;
        // value and payload are optional and decode as null when absent.
        answer.value = take(root, "value");
        return ToWindow(std::move(answer));
    }
    if (type == "event") {
        WindowEvent event;
        if (!read_text(root, "event", event.event)) return bad_line;
        event.payload = take(root, "payload");
        return ToWindow(std::move(event));
    }
    if (type == "show") return ToWindow(WindowShow{});
    if (type == "evaluate") {
        WindowEvaluate evaluate;
        if (!read_id(root, evaluate.id) || !read_text(root, "code", evaluate.code)) return bad_line;
        return ToWindow(std::move(evaluate));
    }
    return bad_line;
}

Result<FromWindow> decode_from_window(std::string_view line) {
    auto parsed = parse_json_bounded(line);
    if (!parsed) return bad_line;
    nlohmann::json& root = *parsed;
    std::string type;
    if (!read_text(root, "type", type)) return bad_line;
    if (type == "command") {
        PageCommand command;
        if (!read_id(root, command.id) || !read_text(root, "cmd", command.cmd)) return bad_line;
        // Missing args become an empty object, while args of any other JSON type, such as an
        // array, pass through unchanged.
        command.args = member(root, "args") ? take(root, "args") : nlohmann::json::object();
        return FromWindow(std::move(command));
    }
    if (type == "evaluated") {
        PageEvaluated evaluated;
        if (!read_id(root, evaluated.id) || !read_flag(root, "ok", evaluated.ok) ||
            !read_text(root, "text", evaluated.text)) {
            return bad_line;
        }
        return FromWindow(std::move(evaluated));
    }
    return bad_line;
}

}  // namespace fw
