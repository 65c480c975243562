// A streaming JSON reader over text for the configuration reader: it checks the syntax as it
// goes, and its errors end with the line and column where reading stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_source.h"

namespace fw::json {

class TextSource {
public:
    struct Object {
        bool first = true;
    };
    struct Array {
        bool first = true;
        std::size_t count = 0;
    };
    struct Mark {
        std::size_t pos;
        int depth;
    };

    explicit TextSource(std::string_view text) : m_text(text) {}

    // Every call returns false once an error is recorded; the first error is kept.
    bool peek(Kind& kind);
    bool take_null();
    bool get_bool(bool& out, std::string_view expecting);
    bool get_string(std::string& out, std::string_view expecting);
    // A string that stays valid until the next string is read.
    bool get_string_view(std::string_view& out, std::string_view expecting);
    // An integer from 0 to max; type_name is "u8", "u32" or "u64".
    bool get_uint(std::uint64_t max, std::string_view type_name, std::uint64_t& out);
    bool skip();

    bool begin_object(Object& it);
    // Sets has to false at the closing brace; otherwise key holds the member name (valid until
    // the next string is read) and the member's value is next.
    bool next_member(Object& it, std::string_view& key, bool& has);
    bool begin_array(Array& it);
    bool next_element(Array& it, bool& has);
    // After the values a record takes: the array must end here.
    bool finish_array(Array& it);
    // After the top-level value: nothing but blanks may follow.
    bool finish();

    Mark mark() const { return {m_pos, m_depth}; }
    void reset(Mark mark) {
        m_pos = mark.pos;
        m_depth = mark.depth;
    }

    // Errors about the value at hand; all return false.
    bool invalid_type(std::string_view expecting);
    bool fail(std::string message);

    const std::optional<std::string>& error() const { return m_error; }

private:
    bool skip_blanks_peek(unsigned char& c);
    // The separator before the next object member or array element: has is false at the
    // closing bracket, which ends the container.
    bool step_item(bool& first, char close, std::string_view eof, std::string_view eof_after_comma,
                   std::string_view expected, bool& has);
    bool fail_at(std::size_t index, std::string_view message);
    bool fail_peek(std::string_view message);
    bool fail_here(std::string_view message);
    bool scan_string(std::string_view& out);
    bool scan_escape();
    bool scan_hex4(std::uint32_t& code);
    struct Number {
        std::string_view literal;
        bool negative = false;
        bool integer = true;
    };
    bool scan_number(Number& number);
    bool scan_literal(std::string_view word);
    bool describe_number(const Number& number, std::string& out);
    bool enter();

    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_depth = 0;
    std::string m_scratch;
    std::optional<std::string> m_error;
};

}  // namespace fw::json
