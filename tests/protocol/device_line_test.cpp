/*
 * Table-driven tests pin down parse_device_line and format_device_command. Each parsing case pairs
 * an input line with the message it must give, or with nullopt when the line must be rejected.
 * expect_parses turns both sides into text through describe before comparing them, so a failed
 * case prints two readable messages and names the input. The parsing cases cover the HELLO
 * greeting, K key events, P pot readings, ERR with its free text, and how tokens are split. The
 * encoding cases cover each command, including how its text is folded to plain letters and cut to
 * length.
 */
#include "protocol/device_line.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/concat.h"

namespace fw {
namespace {

using device_message::Error;
using device_message::Hello;
using device_message::Key;
using device_message::Pot;

// One parsing case; an empty expected means parse_device_line must give nullopt for this line.
struct LineCase {
    std::string line;
    std::optional<DeviceMessage> expected;
};

// A readable form, so a failed case shows both messages.
std::string describe(const std::optional<DeviceMessage>& message) {
    // A rejected line becomes the word "nothing", so a rejection is compared as text like any
    // other result.
    if (!message) return "nothing";
    struct Describe {
        std::string operator()(const Hello& m) const { return concat("Hello ", m.version); }
        std::string operator()(const Key& m) const { return concat("Key ", m.key, ' ', m.down); }
        std::string operator()(const Pot& m) const { return concat("Pot ", m.pot, ' ', m.value); }
        std::string operator()(const Error& m) const {
            // PrintToString quotes and escapes the text, so inner spacing, tabs and odd bytes stay
            // visible when a case fails.
            return "Error " + testing::PrintToString(m.text);
        }
    };
    // std::visit needs an overload for each alternative of DeviceMessage, so a new message kind
    // needs a new operator() here before this compiles.
    return std::visit(Describe{}, *message);
}

void expect_parses(const LineCase& c) {
    // The trace shows the line escaped, so a case with invisible white space or raw bytes can
    // still be told apart.
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(describe(parse_device_line(c.line)), describe(c.expected));
}

// The version is read as an unsigned 32-bit number: "+1" and "0001" both give 1, 4294967295 is the
// largest accepted, and 4294967296 overflows and is rejected. The keyword and the product word
// must match exactly, in case, and there must be exactly three tokens.
TEST(DeviceLine, ParsesGreeting) {
    const LineCase cases[] = {
        {"HELLO ferrowave 1", Hello{1}},
        {"HELLO ferrowave +1\n", Hello{1}},
        {"HELLO ferrowave 0001", Hello{1}},
        {"HELLO ferrowave 4294967295", Hello{4294967295u}},
        {"HELLO ferrowave 4294967296", std::nullopt},
        {"hello ferrowave 1", std::nullopt},
        {"HELLO Ferrowave 1", std::nullopt},
        {"HELLO ferrowave2 1", std::nullopt},
        {"HELLO ferrowave", std::nullopt},
        {"HELLO ferrowave 1 x", std::nullopt},
        {"HELLO ferrowave ++1", std::nullopt},
        {"HELLO ferrowave +", std::nullopt},
        {"HELLO ferrowave -1", std::nullopt},
        {"HELLO ferrowave 1.0", std::nullopt},
        {"HELLO ferrowave \xEF\xBC\x91", std::nullopt},  // a full-width digit
    };
    for (const LineCase& c : cases) expect_parses(c);
}

// Key indexes 0 to 11 are accepted, with leading zeros or one plus sign, so 12 is rejected; the
// state must be exactly "D" or "U" in upper case.
TEST(DeviceLine, ParsesKeys) {
    const LineCase cases[] = {
        {"K 11 D", Key{11, true}}, {"K 03 U", Key{3, false}},  {"K 0 D\n", Key{0, true}},
        {"K +7 U", Key{7, false}}, {"K 12 D", std::nullopt},   {"K 256 D", std::nullopt},
        {"K 3 d", std::nullopt},   {"K 3 DOWN", std::nullopt}, {"K -1 D", std::nullopt},
        {"K 3", std::nullopt},     {"k 3 D", std::nullopt},    {"K 3 D U", std::nullopt},
    };
    for (const LineCase& c : cases) expect_parses(c);
}

// Only pots 0 and 1 exist, and values run from 0 to 1023; 1024 and 65535 are rejected even though
// they fit in 16 bits.
TEST(DeviceLine, ParsesPots) {
    const LineCase cases[] = {
        {"P 1 1023", Pot{1, 1023}},  {"P 0 0", Pot{0, 0}},    {"P 00 +0512", Pot{0, 512}},
        {"P 1 1024", std::nullopt},  {"P 2 5", std::nullopt}, {"P 1 70000", std::nullopt},
        {"P 1 65535", std::nullopt}, {"P 1", std::nullopt},   {"P 1 x", std::nullopt},
    };
    for (const LineCase& c : cases) expect_parses(c);
}

// Tokens split at Unicode white space of any byte length, and leading or trailing white space is
// dropped. A character that is not white space sticks to its token and makes it invalid. A line
// with no tokens gives nothing.
TEST(DeviceLine, SplitsAtAnyUnicodeWhiteSpace) {
    const LineCase cases[] = {
        {"  K 5 D\r\n", Key{5, true}},
        {"\tK\t5\tD\t", Key{5, true}},
        {"K \xC2\xA0 5 D", Key{5, true}},  // no-break space
        {"K\xE2\x80\x83"
         "5\xE3\x80\x80"
         "D",
         Key{5, true}},                    // em space, ideographic space
        {"P 1 7\xE2\x80\xA8", Pot{1, 7}},  // line separator at the end
        {"K\xE2\x80\x8B"
         "5 D",
         std::nullopt},  // zero-width space is not white space
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"   \r\n", std::nullopt},
        {"\xC2\x85", std::nullopt},
        {"NOPE 1 2", std::nullopt},
        {"K 5 D\xEF\xBF\xBD", std::nullopt},  // replacement character glued to a token
    };
    for (const LineCase& c : cases) expect_parses(c);
}

// After the ERR keyword, white space at both ends is trimmed and the inner spacing is kept as it
// is, tabs included. The keyword must stand as a whole token, so "ERRX" and "XERR" are rejected.
TEST(DeviceLine, ErrorKeepsInnerSpacing) {
    const LineCase cases[] = {
        {"ERR", Error{""}},
        {"ERR\r\n", Error{""}},
        {"ERR   motor  parado  \n", Error{"motor  parado"}},
        {"ERR a b c d", Error{"a b c d"}},
        {"  ERR\tx\ty", Error{"x\ty"}},
        {"ERR 1 2", Error{"1 2"}},
        {"ERR \xEF\xBF\xBD quebrado", Error{"\xEF\xBF\xBD quebrado"}},
        {"ERR\xC2\xA0"
         "falha\xC2\xA0",
         Error{"falha"}},
        {"ERRX 1", std::nullopt},
        {"err x", std::nullopt},
        {"XERR", std::nullopt},
    };
    for (const LineCase& c : cases) expect_parses(c);
}

// Every command ends in "\n". Line text is folded to plain letters, each newline or carriage
// return becomes "?", and the text is cut to 16 characters: "um texto bem mais longo\n" keeps "um
// texto bem mai". Big text is cut to 8, so "12345678901234567890" gives "12345678".
TEST(DeviceLine, EncodesCommands) {
    struct Case {
        DeviceCommand command;
        std::string expected;
    };
    const Case cases[] = {
        {device_command::Query{}, "?\n"},
        {device_command::Clear{}, "C\n"},
        {device_command::Line{3, "Próxima página"}, "T 3 Proxima pagina\n"},
        {device_command::Line{3, "Ação rápida"}, "T 3 Acao rapida\n"},
        {device_command::Line{2, ""}, "T 2 \n"},
        {device_command::Line{255, "x"}, "T 255 x\n"},
        {device_command::Line{0, "um texto bem mais longo\n"}, "T 0 um texto bem mai\n"},
        {device_command::Line{2, "\n\r"}, "T 2 ??\n"},
        {device_command::Big{"Início"}, "B Inicio\n"},
        {device_command::Big{"12345678901234567890"}, "B 12345678\n"},
        {device_command::Big{""}, "B \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_device_command(c.command), c.expected);
    }
}

}  // namespace
}  // namespace fw
