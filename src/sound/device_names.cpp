/*
 * Name tests for the virtual microphone devices: an exact-length ASCII comparison for the first
 * choice, and lower-cased substring and prefix checks for the second choice and for devices to
 * hide.
 */
#include "sound/device_names.h"

#include "core/unicode.h"

namespace fw {

namespace {
// Only A to Z change, so bytes of multibyte characters never equal the ASCII target.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
}  // namespace

bool is_first_choice_sink_name(std::string_view name) {
    constexpr std::string_view target = "ferrowave mic";
    if (name.size() != target.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != target[i]) return false;
    }
    return true;
}

bool is_second_choice_sink_name(std::string_view name) {
    const std::string lower = to_lower(name);
    return lower.find("driftwell") != std::string::npos || starts_with(lower, "cable input");
}

bool is_virtual_device_name(std::string_view name) {
    const std::string lower = to_lower(name);
    return lower == "ferrowave mic" || lower.find("driftwell") != std::string::npos ||
           starts_with(lower, "cable output");
}

}  // namespace fw
