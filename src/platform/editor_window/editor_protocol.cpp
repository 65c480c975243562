/*
 * Encodes and decodes the line protocol between the program and the window process. Messages to
 * the window (answer, event, show, evaluate) and from it (command, evaluated) are each one JSON
 * object, tagged by a string "type", written on a single line. Decoders parse with the bounded
 * parsers and turn any wrong shape into an Error without throwing. When a line from the window
 * fails to decode, read_window_line_id makes a separate SAX pass that recovers only the top-level
 * "type" and "id", so the caller can still answer the command or evaluation it names.
 */
#include "platform/editor_window/editor_protocol.h"

#include "core/json_bounded.h"
#include "core/overloaded.h"
#include "platform/editor_window/bridge_message.h"

namespace fw {

namespace {

using ordered_json = nlohmann::ordered_json;

// With an indent of -1 no newlines are written and control characters in strings are escaped, so
// each message fits on one line; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Errors toward the window give no parser reason; those from it reuse the bridge's text for
// unreadable messages.
const Error bad_line{"linha inválida da janela do editor"};
const Error bad_message{std::string(INVALID_MESSAGE)};

// Shared by both decoders, which parse into nlohmann::json and nlohmann::ordered_json
// respectively.
template <class Json>
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

template <class Json>
bool read_id(const Json& object, std::uint64_t& id) {
    const Json* value = member(object, "id");
    // Only a non-negative integer counts as an id.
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

// A missing key yields a null value; a found one is moved out, leaving its member in root
// moved-from.
template <class Json>
Json take(Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? Json() : std::move(*found);
}

}  // namespace

std::string encode_line(const ToWindow& message) {
    return dump(std::visit(
        Overloaded{
            [](const WindowAnswer& m) {
                // ordered_json keeps "type" first and the members in the order written here.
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
    // Unlike decode_from_window, the parser's reason is not kept.
    if (!parsed) return bad_line;
    ordered_json& root = *parsed;
    std::string type;
    if (!read_text(root, "type", type)) return bad_line;
    if (type == "answer") {
        WindowAnswer answer;
        if (!read_id(root, answer.id) || !read_flag(root, "ok", answer.ok)) return bad_line;
        // A missing value becomes null, and the same holds for a missing payload below.
        answer.value = take(root, "value");
        return ToWindow(std::move(answer));
    }
    if (type == "event") {
        WindowEvent event;
        if (!read_text(root, "event", event.event)) return bad_line;
        event.payload = take(root, "payload");
        return ToWindow(std::move(event));
    }
    // Any other members of a show line are ignored.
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
    if (!parsed) return Error{bad_message.text + ": " + parsed.error().text};
    nlohmann::json& root = *parsed;
    std::string type;
    if (!read_text(root, "type", type)) return bad_message;
    if (type == "command") {
        PageCommand command;
        if (!read_id(root, command.id) || !read_text(root, "cmd", command.cmd)) return bad_message;
        // member() is checked first because take() would turn a missing args into null instead of
        // an empty object.
        command.args = member(root, "args") ? take(root, "args") : nlohmann::json::object();
        return FromWindow(std::move(command));
    }
    if (type == "evaluated") {
        PageEvaluated evaluated;
        if (!read_id(root, evaluated.id) || !read_flag(root, "ok", evaluated.ok) ||
            !read_text(root, "text", evaluated.text)) {
            return bad_message;
        }
        return FromWindow(std::move(evaluated));
    }
    // Unknown types, including the ones that only go to the window, are rejected.
    return bad_message;
}

namespace {

// Reads the members "type" and "id" of the top-level object and skips everything else; the
// parser keeps one bit per level of nesting, however deep the line goes.
class TopLevelIdReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<WindowLineId> found() const {
        if (!m_type || !m_id) return std::nullopt;
        return WindowLineId{*m_type, *m_id};
    }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    // An unsigned number is the only value that makes a top-level "id" readable.
    bool number_unsigned(number_unsigned_t value) override {
        Member member = take_member();
        if (member == Member::Id) m_id = value;
        return true;
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& value) override {
        Member member = take_member();
        if (member == Member::Type) m_type = value;
        // A string given for "id" clears any earlier id, just as scalar() does for other values.
        if (member == Member::Id) m_id.reset();
        return true;
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // Only keys at depth 1, the members of the top-level object, are tracked; keys inside nested
    // values are ignored.
    bool key(string_t& name) override {
        if (m_depth == 1) {
            m_member = name == "type" ? Member::Type : name == "id" ? Member::Id : Member::Other;
        }
        return true;
    }
    // Returning false stops the parse, keeping whatever was found before the error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Member { None, Type, Id, Other };

    // The member of the top-level object the value just read belongs to.
    Member take_member() {
        // For example, in {"id":7} the key sets Id, then the number takes Id and resets the
        // pending member to None.
        Member member = m_depth == 1 ? m_member : Member::None;
        if (m_depth == 1) m_member = Member::None;
        return member;
    }
    // Any other value makes the member it belongs to unreadable; the last one given counts.
    bool scalar() {
        Member member = take_member();
        if (member == Member::Type) m_type.reset();
        if (member == Member::Id) m_id.reset();
        return true;
    }
    bool open() {
        // An object or array as a top-level member's value clears type or id before the depth
        // grows.
        scalar();
        ++m_depth;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    Member m_member = Member::None;
    std::optional<std::string> m_type;
    std::optional<std::uint64_t> m_id;
};

}  // namespace

std::optional<WindowLineId> read_window_line_id(std::string_view line) {
    TopLevelIdReader reader;
    try {
        nlohmann::json::sax_parse(line.begin(), line.end(), &reader);
    } catch (const std::exception&) {
        // What was read before the text went wrong still counts.
    }
    // For example, a line cut off after {"type":"command","id":3,"args":[ still yields type
    // "command" with id 3.
    return reader.found();
}

}  // namespace fw
