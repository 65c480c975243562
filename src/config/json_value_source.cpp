/*
 * Reads a parsed nlohmann JSON tree through one cursor, m_current: the getters examine the value
 * under it, and next_member and next_element move it onto a child. Every call first checks m_error
 * and returns false once an error is recorded, so a chain of calls stops at the first failure.
 * Container walks keep their position in the caller's Object or Array, not in the source. The
 * cursor is not moved back when a walk ends, so a caller that needs the container again saves it
 * with mark() and restores it with reset(). Error texts pair what was expected with describe()'s
 * account of what was found.
 */
#include "config/json_value_source.h"

#include "config/config_debug.h"
#include "core/concat.h"

namespace fw::json {

using nlohmann::json;

// Keeps only the first message, so the reported error is the earliest cause. It returns false so
// callers can write return fail(...).
bool ValueSource::fail(std::string message) {
    if (!m_error) m_error = std::move(message);
    return false;
}

bool ValueSource::peek(Kind& kind) {
    if (m_error) return false;
    // All three nlohmann number types map to Number. Binary and discarded have no Kind and fall
    // through to the type error.
    switch (m_current->type()) {
        case json::value_t::null:
            kind = Kind::Null;
            return true;
        case json::value_t::boolean:
            kind = Kind::Bool;
            return true;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            kind = Kind::Number;
            return true;
        case json::value_t::string:
            kind = Kind::String;
            return true;
        case json::value_t::array:
            kind = Kind::Array;
            return true;
        case json::value_t::object:
            kind = Kind::Object;
            return true;
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return invalid_type("a JSON value");
}

// Builds the "found" half of an error text. An unsigned 300 gives "integer `300`", and a string
// gets debug_quote's escaped form. Containers are named only by kind, never by content.
std::string ValueSource::describe() const {
    const json& v = *m_current;
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer:
            return concat("integer `", v.get<std::int64_t>(), "`");
        case json::value_t::number_unsigned:
            return concat("integer `", v.get<std::uint64_t>(), "`");
        case json::value_t::number_float:
            return concat("floating point `", float_text(v.get<double>()), "`");
        case json::value_t::string:
            return "string " + debug_quote(v.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::binary:
            return "byte array";
        case json::value_t::discarded:
            break;
    }
    return "unit value";
}

bool ValueSource::invalid_type(std::string_view expecting) {
    return fail(invalid_type_text(describe(), expecting));
}

bool ValueSource::get_bool(bool& out, std::string_view expecting) {
    if (m_error) return false;
    if (!m_current->is_boolean()) return invalid_type(expecting);
    out = m_current->get<bool>();
    return true;
}

bool ValueSource::get_string_view(std::string_view& out, std::string_view expecting) {
    if (m_error) return false;
    if (!m_current->is_string()) return invalid_type(expecting);
    // The view points into the string held by the JSON value, so it stays valid only while that
    // value lives unchanged.
    out = m_current->get_ref<const std::string&>();
    return true;
}

bool ValueSource::get_string(std::string& out, std::string_view expecting) {
    std::string_view view;
    if (!get_string_view(view, expecting)) return false;
    out.assign(view);
    return true;
}

// Accepts either integer representation, answers a float or non-number with a type error, and
// answers an out-of-range integer with a value error. With max 255, an unsigned 300 fails as a
// value.
bool ValueSource::get_uint(std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
    if (m_error) return false;
    const json& v = *m_current;
    if (v.is_number_unsigned()) {
        std::uint64_t value = v.get<std::uint64_t>();
        if (value > max) return fail(invalid_value_text(describe(), type_name));
        out = value;
        return true;
    }
    if (v.is_number_integer()) {
        std::int64_t value = v.get<std::int64_t>();
        // The sign test must come first: casting -1 would give 18446744073709551615 and be judged
        // against max instead.
        if (value < 0 || static_cast<std::uint64_t>(value) > max) {
            return fail(invalid_value_text(describe(), type_name));
        }
        out = static_cast<std::uint64_t>(value);
        return true;
    }
    return invalid_type(type_name);
}

// Records the object and its first member; the cursor stays on the object until next_member moves
// it.
bool ValueSource::begin_object(Object& it) {
    if (m_error) return false;
    it.object = m_current;
    it.it = m_current->begin();
    return true;
}

bool ValueSource::next_member(Object& it, std::string_view& key, bool& has) {
    if (m_error) return false;
    has = it.it != it.object->end();
    if (!has) return true;
    key = it.it.key();
    // The cursor moves onto the member's value so the next getter reads it. The iterator advances
    // only after the key is taken, so key names the member just handed out.
    m_current = &it.it.value();
    ++it.it;
    return true;
}

bool ValueSource::begin_array(Array& it) {
    if (m_error) return false;
    it.array = m_current;
    it.count = 0;
    return true;
}

// Walks by index: for a three-element array, has is true at counts 0, 1 and 2 and false on the
// fourth call.
bool ValueSource::next_element(Array& it, bool& has) {
    if (m_error) return false;
    has = it.count < it.array->size();
    if (!has) return true;
    m_current = &(*it.array)[it.count];
    ++it.count;
    return true;
}

// Fails when the caller stopped early: with 3 elements and only 2 taken, the error reports length
// 3 against "fewer elements in array".
bool ValueSource::finish_array(Array& it) {
    if (m_error) return false;
    if (it.count < it.array->size()) {
        return fail(invalid_length_text(it.array->size(), "fewer elements in array"));
    }
    return true;
}

}  // namespace fw::json
