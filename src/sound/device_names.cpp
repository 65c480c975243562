#include "sound/device_names.h"

#include <glib.h>

#include <memory>

namespace fw {

namespace {
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}
}  // namespace

std::string unicode_lower(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out(text);
        for (char& c : out) c = ascii_lower(c);
        return out;
    }
    std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return lowered ? std::string(lowered.get()) : std::string(text);
}

bool is_first_choice_sink_name(std::string_view name) {
    constexpr std::string_view target = "ferrowave mic";
    if (name.size() != target.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(name[i]) != target[i]) return false;
    }
    return true;
}

bool is_second_choice_sink_name(std::string_view name) {
    const std::string lower = unicode_lower(name);
    return lower.find("driftwell") != std::string::npos || starts_with(lower, "cable input");
}

bool is_virtual_device_name(std::string_view name) {
    const std::string lower = unicode_lower(name);
    return lower == "ferrowave mic" || lower.find("driftwell") != std::string::npos ||
           starts_with(lower, "cable output");
}

}  // namespace fw
