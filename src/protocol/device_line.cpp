/*
 * Parses deck lines into DeviceMessage values and formats DeviceCommand values as lines.
 * parse_device_line splits a line into at most four tokens separated by Unicode white space,
 * treats ERR as a free-text error, and hands lines of exactly three tokens to parse_three, which
 * checks each keyword's ranges; anything else yields nothing. format_device_command visits the
 * command variant and folds screen text to the OLED widths.
 */
#include "protocol/device_line.h"

#include <array>

#include "core/concat.h"
#include "core/number.h"
#include "core/unicode.h"
#include "protocol/oled_text.h"

namespace fw {

namespace {

constexpr std::uint8_t key_count = 12;
constexpr std::uint16_t pot_value_limit = 1024;

// The next run of non-white-space characters at or after pos; empty at the end of text.
std::string_view next_token(std::string_view text, std::size_t& pos) {
    // Skips white space one UTF-8 scalar at a time, then collects up to the next white space; pos
    // ends just after the token so the next call continues there.
    std::size_t start = pos;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(decode_utf8(text, next))) break;
        start = next;
    }
    std::size_t end = start;
    while (end < text.size()) {
        std::size_t next = end;
        if (is_white_space(decode_utf8(text, next))) break;
        end = next;
    }
    pos = end;
    return text.substr(start, end - start);
}

std::optional<DeviceMessage> parse_three(std::string_view keyword, std::string_view first,
                                         std::string_view second) {
    if (keyword == "HELLO") {
        if (first != "ferrowave") return std::nullopt;
        const auto version = parse_unsigned<std::uint32_t>(second);
        if (!version) return std::nullopt;
        return device_message::Hello{*version};
    }
    if (keyword == "K") {
        const auto key = parse_unsigned<std::uint8_t>(first);
        // Keys are 0 to 11 and the state must be D or U: "K 3 D" gives Key{3, true}, "K 12 D"
        // gives nothing.
        if (!key || *key >= key_count) return std::nullopt;
        if (second != "D" && second != "U") return std::nullopt;
        return device_message::Key{*key, second == "D"};
    }
    if (keyword == "P") {
        const auto pot = parse_unsigned<std::uint8_t>(first);
        if (!pot || *pot > 1) return std::nullopt;
        const auto value = parse_unsigned<std::uint16_t>(second);
        // Pots are 0 or 1 with values 0 to 1023, so "P 1 1024" is rejected.
        if (!value || *value >= pot_value_limit) return std::nullopt;
        return device_message::Pot{*pot, *value};
    }
    return std::nullopt;
}

}  // namespace

std::optional<DeviceMessage> parse_device_line(std::string_view line) {
    const std::string_view trimmed = trim_white_space_end(line);
    // Four slots are enough: only "3 tokens" and "more than 3" matter.
    std::array<std::string_view, 4> tokens;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < tokens.size()) {
        const std::string_view token = next_token(trimmed, pos);
        if (token.empty()) break;
        tokens[count++] = token;
    }
    if (count == 0) return std::nullopt;
    if (tokens[0] == "ERR") {
        // ERR is the first token, so dropping three bytes from the left-trimmed line keeps the
        // text's inner spacing: "ERR  no  card " gives "no  card".
        const std::string_view rest = trim_white_space_start(trimmed).substr(3);
        return device_message::Error{std::string(trim_white_space(rest))};
    }
    // A fourth token leaves count at 4, so any extra word makes the line no message.
    if (count == 3) return parse_three(tokens[0], tokens[1], tokens[2]);
    return std::nullopt;
}

std::string format_device_command(const DeviceCommand& command) {
    struct Encode {
        std::string operator()(const device_command::Query&) const { return "?\n"; }
        std::string operator()(const device_command::Clear&) const { return "C\n"; }
        std::string operator()(const device_command::Line& c) const {
            // Line text is folded and cut to OLED_LINE_CHARS, big text below to OLED_BIG_CHARS.
            return concat("T ", c.line, ' ', fold_oled_text(c.text, OLED_LINE_CHARS), '\n');
        }
        std::string operator()(const device_command::Big& c) const {
            return concat("B ", fold_oled_text(c.text, OLED_BIG_CHARS), '\n');
        }
    };
    return std::visit(Encode{}, command);
}

}  // namespace fw
