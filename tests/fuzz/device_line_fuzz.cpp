// Deck lines and screen text from arbitrary bytes: parsing, re-encoding and folding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/concat.h"
#include "core/unicode.h"
#include "protocol/device_line.h"
#include "protocol/oled_text.h"

namespace {

// Any failed property aborts, which the fuzzer reports as a crash; the message names the property.
void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

// Counts one scalar per decode_utf8 call. The loop ends only because each call moves pos forward.
std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) fw::decode_utf8(text, pos);
    return count;
}

// Plain char may be signed, so bytes from 0x80 upward are negative and fail the c < 0x20 test too.
bool printable(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// The plainest line that carries message; it must parse back to the same message.
std::string canonical_line(const fw::DeviceMessage& message) {
    // One visitor case per message kind, each writing the simplest line for it.
    struct Line {
        std::string operator()(const fw::device_message::Hello& m) const {
            return fw::concat("HELLO ferrowave ", m.version, '\n');
        }
        std::string operator()(const fw::device_message::Key& m) const {
            return fw::concat("K ", m.key, ' ', m.down ? 'D' : 'U', '\n');
        }
        std::string operator()(const fw::device_message::Pot& m) const {
            return fw::concat("P ", m.pot, ' ', m.value, '\n');
        }
        std::string operator()(const fw::device_message::Error& m) const {
            return "ERR " + m.text + "\n";
        }
    };
    return std::visit(Line{}, message);
}

// Expects line to be prefix, then at most width printable characters, then '\n'. The size check
// runs first so that the view below cannot underflow.
void check_encoded(const std::string& line, std::string_view prefix, std::size_t width) {
    check(line.size() >= prefix.size() + 1, "encoded line too short");
    check(line.compare(0, prefix.size(), prefix) == 0, "encoded line prefix");
    check(line.back() == '\n', "encoded line ends with a line feed");
    const std::string_view text(line.data() + prefix.size(), line.size() - prefix.size() - 1);
    check(text.size() <= width, "encoded text within the screen width");
    check(printable(text), "encoded text is printable ASCII");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    if (const auto parsed = fw::parse_device_line(input)) {
        if (const auto* error = std::get_if<fw::device_message::Error>(&*parsed)) {
            check(fw::trim_white_space(error->text) == error->text, "error text is trimmed");
        }
        const auto again = fw::parse_device_line(canonical_line(*parsed));
        check(again.has_value() && *again == *parsed, "canonical line parses back the same");
    }

    // The first byte picks the fold width, 0 to 23; e.g. 0x41 (65) gives 17. Empty input uses 0.
    const std::size_t max_chars = size == 0 ? 0 : data[0] % 24;
    const std::string folded = fw::fold_oled_text(input, max_chars);
    check(printable(folded), "fold gives printable ASCII");
    // One output character per decoded scalar, cut at max_chars: five scalars with max_chars 3
    // give exactly three bytes.
    check(folded.size() == std::min(max_chars, count_scalars(input)),
          "fold gives one character per scalar value up to max_chars");
    check(fw::fold_oled_text(folded, max_chars) == folded, "folding twice changes nothing");

    // The last byte picks the line number, 0 to 255, so out-of-range lines are fed to the encoder
    // too.
    const std::uint8_t line_number = size == 0 ? 0 : data[size - 1];
    check_encoded(fw::format_device_command(fw::device_command::Line{line_number, input}),
                  fw::concat("T ", line_number, ' '), fw::OLED_LINE_CHARS);
    check_encoded(fw::format_device_command(fw::device_command::Big{input}), "B ",
                  fw::OLED_BIG_CHARS);
    return 0;
}
