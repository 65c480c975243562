/*
 * Reads JSON text one value at a time under the caller's control. The caller peeks at the kind of
 * the next value and then takes it, opens a container and steps through its members or elements,
 * or skips the value. All state lives in the source: the position in the text, the container
 * depth, a scratch buffer for decoded strings, and the first error, after which every call returns
 * false. Error messages carry a line and column computed from where reading stopped, and mark and
 * reset let a caller go back to an earlier position and depth.
 */
#include "config/json_text_source.h"

#include <glib.h>

#include <charconv>
#include <cmath>

#include "config/config_debug.h"
#include "core/concat.h"

namespace fw::json {

namespace {

// Only the four blanks that JSON allows between tokens.
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// -1 marks a character that is not a hex digit.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence that starts at text[i] (a byte of 0x80 or above), or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    // Bytes past the end read as 0, which fails every continuation range, so a sequence cut short
    // by the end of the text gives 0.
    auto at = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    unsigned c = at(0);
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return at(k) >= lo && at(k) <= hi;
    };
    // The ranges leave out overlong forms (0xc0, 0xc1, 0xe0 below 0xa0, 0xf0 below 0x90), the
    // surrogates (0xed above 0x9f) and anything above U+10FFFF (0xf4 above 0x8f, and 0xf5 and up).
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Encodes one code point as 1 to 4 bytes; U+00E9 becomes 0xc3 0xa9. Callers pass values up to
// U+10FFFF, with surrogate pairs already combined.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

}  // namespace

bool TextSource::fail_at(std::size_t index, std::string_view message) {
    // The first error is kept; later failures only return false.
    if (m_error) return false;
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index && i < m_text.size(); ++i) {
        if (m_text[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    m_error = concat(message, " at line ", line, " column ", index - start_of_line);
    return false;
}

// Position of the character looked at but not taken.
bool TextSource::fail_peek(std::string_view message) {
    // m_pos + 1 turns the peeked character's index into a column counted from 1; at the end of the
    // text, the text's length is used instead.
    return fail_at(m_pos < m_text.size() ? m_pos + 1 : m_text.size(), message);
}

// Position after the last character taken.
bool TextSource::fail_here(std::string_view message) { return fail_at(m_pos, message); }

// The public entry for messages made by the caller, placed the same way as fail_here.
bool TextSource::fail(std::string message) { return fail_here(message); }

// Moves past blanks only; the character found is reported but not taken. A false result means the
// text ended.
bool TextSource::skip_blanks_peek(unsigned char& c) {
    while (m_pos < m_text.size() && is_blank(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
    if (m_pos >= m_text.size()) return false;
    c = static_cast<unsigned char>(m_text[m_pos]);
    return true;
}

// The kind is judged from the first character alone, and the rest of the value is checked when it
// is taken. m_pos stays on that first character.
bool TextSource::peek(Kind& kind) {
    if (m_error) return false;
    unsigned char c = 0;
    if (!skip_blanks_peek(c)) return fail_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            kind = Kind::Null;
            return true;
        case 't':
        case 'f':
            kind = Kind::Bool;
            return true;
        case '"':
            kind = Kind::String;
            return true;
        case '[':
            kind = Kind::Array;
            return true;
        case '{':
            kind = Kind::Object;
            return true;
        default:
            // A leading '+' or '.' does not start a JSON number, so it gives "expected value".
            if (c == '-' || is_digit(c)) {
                kind = Kind::Number;
                return true;
            }
            return fail_peek("expected value");
    }
}

bool TextSource::scan_literal(std::string_view word) {
    for (char expected : word) {
        // "nul" at the end of the text fails with EOF; "nulx" fails with "expected ident" at the
        // x.
        if (m_pos >= m_text.size()) return fail_here("EOF while parsing a value");
        if (m_text[m_pos] != expected) return fail_peek("expected ident");
        ++m_pos;
    }
    return true;
}

bool TextSource::take_null() { return scan_literal("null"); }

bool TextSource::get_bool(bool& out, std::string_view expecting) {
    Kind kind;
    if (!peek(kind)) return false;
    // invalid_type consumes the value it describes, so the error is placed after that value.
    if (kind != Kind::Bool) return invalid_type(expecting);
    out = m_text[m_pos] == 't';
    return scan_literal(out ? "true" : "false");
}

bool TextSource::scan_hex4(std::uint32_t& code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
        if (m_pos >= m_text.size()) return fail_here("EOF while parsing a string");
        int v = hex_value(static_cast<unsigned char>(m_text[m_pos]));
        // The position moves past a bad digit before failing, so the error column names that
        // digit.
        ++m_pos;
        if (v < 0) return fail_here("invalid escape");
        code = code * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
}

// At the character after a backslash; appends the decoded character to m_scratch.
bool TextSource::scan_escape() {
    if (m_pos >= m_text.size()) return fail_here("EOF while parsing a string");
    // The character is taken before the switch, so an unknown escape letter is reported at its own
    // column.
    char c = m_text[m_pos++];
    switch (c) {
        case '"':
            m_scratch += '"';
            return true;
        case '\\':
            m_scratch += '\\';
            return true;
        case '/':
            m_scratch += '/';
            return true;
        case 'b':
            m_scratch += '\b';
            return true;
        case 'f':
            m_scratch += '\f';
            return true;
        case 'n':
            m_scratch += '\n';
            return true;
        case 'r':
            m_scratch += '\r';
            return true;
        case 't':
            m_scratch += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail_here("invalid escape");
    }
    std::uint32_t code;
    if (!scan_hex4(code)) return false;
    // A low surrogate cannot start a pair.
    if (code >= 0xdc00 && code <= 0xdfff) return fail_here("lone leading surrogate in hex escape");
    if (code >= 0xd800 && code <= 0xdbff) {
        if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u') {
            if (m_pos >= m_text.size()) return fail_here("EOF while parsing a string");
            return fail_here("unexpected end of hex escape");
        }
        m_pos += 2;
        std::uint32_t low;
        if (!scan_hex4(low)) return false;
        if (low < 0xdc00 || low > 0xdfff) return fail_here("lone leading surrogate in hex escape");
        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(m_scratch, code);
    return true;
}

// At the opening quote. Plain strings are views into the text, others are decoded into m_scratch.
bool TextSource::scan_string(std::string_view& out) {
    ++m_pos;
    const std::size_t start = m_pos;
    const std::size_t size = m_text.size();
    // Fast path: a run of printable ASCII up to the closing quote is returned as a view into the
    // text, with no copy.
    while (m_pos < size) {
        unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
        if (c == '"') {
            out = m_text.substr(start, m_pos - start);
            ++m_pos;
            return true;
        }
        // A backslash, control byte or non-ASCII byte needs decoding or UTF-8 checking, so reading
        // moves to the slow path.
        if (c == '\\' || c < 0x20 || c >= 0x80) break;
        ++m_pos;
    }
    // The bytes already scanned start the scratch buffer. A view of m_scratch lasts only until the
    // next string replaces it.
    m_scratch.assign(m_text.data() + start, m_pos - start);
    while (true) {
        if (m_pos >= size) return fail_here("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
        if (c == '"') {
            ++m_pos;
            out = m_scratch;
            return true;
        }
        if (c == '\\') {
            ++m_pos;
            if (!scan_escape()) return false;
        } else if (c < 0x20) {
            // The byte is taken before failing, so the column names the control byte.
            ++m_pos;
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (c >= 0x80) {
            // Valid sequences are copied as they are; any invalid lead or continuation byte stops
            // reading.
            std::size_t length = utf8_length(m_text, m_pos);
            if (length == 0) {
                ++m_pos;
                return fail_here("invalid unicode code point");
            }
            m_scratch.append(m_text.data() + m_pos, length);
            m_pos += length;
        } else {
            m_scratch += static_cast<char>(c);
            ++m_pos;
        }
    }
}

bool TextSource::get_string_view(std::string_view& out, std::string_view expecting) {
    Kind kind;
    if (!peek(kind)) return false;
    if (kind != Kind::String) return invalid_type(expecting);
    return scan_string(out);
}

bool TextSource::get_string(std::string& out, std::string_view expecting) {
    std::string_view view;
    if (!get_string_view(view, expecting)) return false;
    // Copied, so the result survives later string reads that reuse m_scratch.
    out.assign(view);
    return true;
}

bool TextSource::scan_number(Number& number) {
    const std::size_t start = m_pos;
    const std::size_t size = m_text.size();
    auto at = [&](std::size_t i) -> unsigned char {
        return i < size ? static_cast<unsigned char>(m_text[i]) : 0;
    };
    // Follows the JSON grammar: an optional minus, then 0 or digits not starting with 0, then an
    // optional fraction and an optional exponent.
    number.negative = at(m_pos) == '-';
    if (number.negative) ++m_pos;
    if (at(m_pos) == '0') {
        ++m_pos;
        // "01" is rejected, while "0" and "0.5" are not.
        if (is_digit(at(m_pos))) return fail_peek("invalid number");
    } else if (is_digit(at(m_pos))) {
        while (is_digit(at(m_pos))) ++m_pos;
    } else {
        return m_pos >= size ? fail_here("EOF while parsing a value") : fail_peek("invalid number");
    }
    // integer stays true only when there is no fraction or exponent, so "1e2" and "1.0" count as
    // floating point.
    number.integer = true;
    if (at(m_pos) == '.') {
        number.integer = false;
        ++m_pos;
        if (!is_digit(at(m_pos))) {
            return m_pos >= size ? fail_here("EOF while parsing a value")
                                 : fail_peek("invalid number");
        }
        while (is_digit(at(m_pos))) ++m_pos;
    }
    if (at(m_pos) == 'e' || at(m_pos) == 'E') {
        number.integer = false;
        ++m_pos;
        if (at(m_pos) == '+' || at(m_pos) == '-') ++m_pos;
        if (!is_digit(at(m_pos))) {
            return m_pos >= size ? fail_here("EOF while parsing a value")
                                 : fail_peek("invalid number");
        }
        while (is_digit(at(m_pos))) ++m_pos;
    }
    // Only the spelling is kept; the range is checked later by get_uint or describe_number.
    number.literal = m_text.substr(start, m_pos - start);
    return true;
}

// "integer `5`" or "floating point `5.5`"; a number too large for a double is a syntax error.
bool TextSource::describe_number(const Number& number, std::string& out) {
    if (number.integer) {
        // Integers are shown with their digits as written, and a zero loses its sign, so "-0"
        // becomes integer `0`.
        std::string_view digits = number.literal.substr(number.negative ? 1 : 0);
        bool zero = digits.find_first_not_of('0') == std::string_view::npos;
        out = concat("integer `", number.negative && !zero ? "-" : "", digits, "`");
        return true;
    }
    // The locale-free strtod tells overflow from underflow, which from_chars does not.
    std::string literal(number.literal);
    // An overflow gives infinity and fails; an underflow gives zero or a tiny value and is
    // accepted.
    double value = g_ascii_strtod(literal.c_str(), nullptr);
    if (std::isinf(value)) return fail_here("number out of range");
    // "5.50" becomes floating point `5.5`.
    out = concat("floating point `", float_text(value), "`");
    return true;
}

bool TextSource::get_uint(std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
    Kind kind;
    if (!peek(kind)) return false;
    if (kind != Kind::Number) return invalid_type(type_name);
    Number number;
    if (!scan_number(number)) return false;
    std::string described;
    // A fraction or exponent is a type error: "5.5" read as u8 gives invalid type: floating point
    // `5.5`, expected u8.
    if (!number.integer) {
        if (!describe_number(number, described)) return false;
        return fail_here(invalid_type_text(described, type_name));
    }
    std::string_view digits = number.literal.substr(number.negative ? 1 : 0);
    std::uint64_t value = 0;
    // For values above the u64 range, from_chars reports an error, which counts as out of range
    // just like a value above max.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A minus sign is allowed only on zero, so "-0" reads as 0 while "-1" is rejected.
    bool in_range = ec == std::errc{} && value <= max && (!number.negative || value == 0);
    if (!in_range) {
        if (!describe_number(number, described)) return false;
        // 300 with max 255 and type u8 gives invalid value: integer `300`, expected u8, placed
        // after the number.
        return fail_here(invalid_value_text(described, type_name));
    }
    out = value;
    return true;
}

bool TextSource::enter() {
    // Depth counts open containers and starts at 0, so at most 127 can be nested; opening the
    // 128th fails.
    if (++m_depth >= MAX_DEPTH) return fail_peek("recursion limit exceeded");
    return true;
}

bool TextSource::begin_object(Object& it) {
    if (!enter()) return false;
    // Takes the opening brace without checking it, so callers must have peeked Kind::Object first.
    ++m_pos;
    it.first = true;
    return true;
}

bool TextSource::step_item(bool& first, char close, std::string_view eof,
                           std::string_view eof_after_comma, std::string_view expected,
                           bool& has) {
    if (m_error) return false;
    unsigned char c = 0;
    if (!skip_blanks_peek(c)) return fail_peek(eof);
    // The closing bracket ends the container, including an empty one on the first call, and lowers
    // the depth that enter raised.
    if (c == close) {
        ++m_pos;
        --m_depth;
        has = false;
        return true;
    }
    // After the first item a comma is required, and a comma followed by the closing bracket is a
    // trailing comma: "[1 2]" gives expected `,` or `]`, and "[1,]" gives trailing comma.
    if (!first) {
        if (c != ',') return fail_peek(expected);
        ++m_pos;
        if (!skip_blanks_peek(c)) return fail_peek(eof_after_comma);
        if (c == close) return fail_peek("trailing comma");
    }
    first = false;
    has = true;
    return true;
}

bool TextSource::next_member(Object& it, std::string_view& key, bool& has) {
    if (!step_item(it.first, '}', "EOF while parsing an object", "EOF while parsing an object",
                   "expected `,` or `}`", has)) {
        return false;
    }
    if (!has) return true;
    unsigned char c = 0;
    skip_blanks_peek(c);
    // The key may be a view into m_scratch; the member's value is left for the caller to read
    // after the colon.
    if (c != '"') return fail_peek("key must be a string");
    if (!scan_string(key)) return false;
    if (!skip_blanks_peek(c)) return fail_peek("EOF while parsing an object");
    if (c != ':') return fail_peek("expected `:`");
    ++m_pos;
    return true;
}

bool TextSource::begin_array(Array& it) {
    if (!enter()) return false;
    // Same precondition as begin_object: the caller has peeked Kind::Array.
    ++m_pos;
    it.first = true;
    it.count = 0;
    return true;
}

bool TextSource::next_element(Array& it, bool& has) {
    if (!step_item(it.first, ']', "EOF while parsing a list", "EOF while parsing a value",
                   "expected `,` or `]`", has)) {
        return false;
    }
    if (has) ++it.count;
    return true;
}

bool TextSource::finish_array(Array& it) {
    if (m_error) return false;
    unsigned char c = 0;
    if (!skip_blanks_peek(c)) return fail_peek("EOF while parsing a list");
    // Closes the array at the point where a fixed number of values was expected.
    if (c == ']') {
        ++m_pos;
        --m_depth;
        return true;
    }
    // A comma after at least one value leads to a more specific message. With two values expected,
    // "[1,2,]" gives trailing comma, and "[1,2,3]" gives trailing characters at the 3.
    if (c == ',' && !it.first) {
        ++m_pos;
        if (!skip_blanks_peek(c)) return fail_peek("EOF while parsing a value");
        if (c == ']') return fail_peek("trailing comma");
    }
    return fail_peek("trailing characters");
}

bool TextSource::finish() {
    if (m_error) return false;
    unsigned char c = 0;
    // Any non-blank character after the top-level value is an error.
    if (skip_blanks_peek(c)) return fail_peek("trailing characters");
    return true;
}

bool TextSource::skip() {
    Kind kind;
    if (!peek(kind)) return false;
    switch (kind) {
        case Kind::Null:
            return scan_literal("null");
        case Kind::Bool:
            return scan_literal(m_text[m_pos] == 't' ? "true" : "false");
        case Kind::String: {
            std::string_view ignored;
            return scan_string(ignored);
        }
        // Non-integer numbers still go through describe_number, so an overflowing one fails here
        // just as it would when read.
        case Kind::Number: {
            Number number;
            std::string ignored;
            return scan_number(number) && (number.integer || describe_number(number, ignored));
        }
        case Kind::Array: {
            Array it;
            if (!begin_array(it)) return false;
            // Containers recurse once per element or member, bounded by the depth limit in enter.
            while (true) {
                bool has = false;
                if (!next_element(it, has)) return false;
                if (!has) return true;
                if (!skip()) return false;
            }
        }
        case Kind::Object: {
            Object it;
            if (!begin_object(it)) return false;
            while (true) {
                bool has = false;
                std::string_view key;
                if (!next_member(it, key, has)) return false;
                if (!has) return true;
                if (!skip()) return false;
            }
        }
    }
    return false;
}

bool TextSource::invalid_type(std::string_view expecting) {
    // Scalars are consumed so that the message is placed after them; arrays and objects are not
    // read, and the message points at their opening bracket.
    Kind kind;
    if (!peek(kind)) return false;
    std::string described;
    switch (kind) {
        case Kind::Null:
            if (!take_null()) return false;
            described = "null";
            break;
        case Kind::Bool: {
            bool value = m_text[m_pos] == 't';
            if (!scan_literal(value ? "true" : "false")) return false;
            described = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case Kind::String: {
            std::string_view value;
            if (!scan_string(value)) return false;
            described = "string " + debug_quote(value);
            break;
        }
        case Kind::Number: {
            Number number;
            if (!scan_number(number) || !describe_number(number, described)) return false;
            break;
        }
        case Kind::Array:
            return fail_peek(invalid_type_text("sequence", expecting));
        case Kind::Object:
            return fail_peek(invalid_type_text("map", expecting));
    }
    // For example, true where a u8 is expected gives invalid type: boolean `true`, expected u8.
    return fail_here(invalid_type_text(described, expecting));
}

}  // namespace fw::json
