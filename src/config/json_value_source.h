// Walks a parsed JSON value for the configuration reader, with the same calls as TextSource;
// its errors carry no position.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_source.h"

namespace fw::json {

// m_current points into the tree given to the constructor, which must outlive the source and every
// view it hands out.
class ValueSource {
public:
    // Walk state for one object: the object itself and the next member to hand out.
    struct Object {
        const nlohmann::json* object = nullptr;
        nlohmann::json::const_iterator it;
    };
    // count is both the index of the next element and how many were taken, which finish_array
    // compares with the size.
    struct Array {
        const nlohmann::json* array = nullptr;
        std::size_t count = 0;
    };
    using Mark = const nlohmann::json*;

    explicit ValueSource(const nlohmann::json& value) : m_current(&value) {}

    bool peek(Kind& kind);
    // take_null, skip and finish neither check nor move the value; they only report whether an
    // earlier error stands.
    bool take_null() { return !m_error; }
    bool get_bool(bool& out, std::string_view expecting);
    bool get_string(std::string& out, std::string_view expecting);
    bool get_string_view(std::string_view& out, std::string_view expecting);
    bool get_uint(std::uint64_t max, std::string_view type_name, std::uint64_t& out);
    bool skip() { return !m_error; }

    bool begin_object(Object& it);
    bool next_member(Object& it, std::string_view& key, bool& has);
    bool begin_array(Array& it);
    bool next_element(Array& it, bool& has);
    bool finish_array(Array& it);
    bool finish() { return !m_error; }

    // A mark is just the cursor pointer, so reset() returns the cursor to the value that was
    // current at mark().
    Mark mark() const { return m_current; }
    void reset(Mark mark) { m_current = mark; }

    bool invalid_type(std::string_view expecting);
    bool fail(std::string message);

    // The first failure message, empty while every call has succeeded.
    const std::optional<std::string>& error() const { return m_error; }

private:
    std::string describe() const;

    const nlohmann::json* m_current;
    std::optional<std::string> m_error;
};

}  // namespace fw::json
