// String building without <format>: fw::concat("a", 1, 'b', std::string_view{...}).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace fw {

namespace detail {
// Overload resolution on the argument's type picks the form: 'b' appends one character and true
// appends "true", not a number.
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
// The constraint keeps char and bool out of this template, so they reach their own overloads
// above.
template <std::integral I>
    requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append(std::string& out, I value) {
    // 24 bytes hold any 64-bit integer in decimal (at most 20 digits plus a sign), so to_chars
    // always has room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}
}  // namespace detail

// The fold appends the parts left to right into one string.
template <class... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    (detail::append(out, parts), ...);
    return out;
}

// "0x" followed by the lower-case hexadecimal digits of value.
inline std::string hex(unsigned long long value) {
    // to_chars writes base 16 without a prefix, so 255 gives "0xff".
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
    return "0x" + std::string(buf, end);
}

}  // namespace fw
