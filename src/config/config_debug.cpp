/*
 * Renders configuration values as single-line debug text for logs. debug_quote wraps a string in
 * quotes and escapes quotes, backslashes, control characters, invalid UTF-8 and code points that
 * would break or reorder a line. Other code points are copied as their UTF-8 bytes. debug_sound
 * and debug_action build on it to print each field, with enums shown by their enumerator names.
 */
#include "config/config_debug.h"

#include <glib.h>

#include <type_traits>

#include "core/concat.h"

namespace fw {

namespace {

void append_code_escape(std::string& out, std::uint32_t code) {
    char buf[12];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, code, 16);
    out += "\\u{";
    out.append(buf, end);
    out += '}';
}

// Printable, and neither a line or paragraph separator nor a format character: those would
// break a log record's line or change how the rest of it reads.
bool shows_as_itself(gunichar code) {
    // For example, U+2028 (line separator) and U+200E (a format character) are escaped even though
    // they are valid.
    switch (g_unichar_type(code)) {
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
        case G_UNICODE_FORMAT:
            return false;
        default:
            return g_unichar_isprint(code);
    }
}

// The fallback covers a value outside the enumerators and keeps every path returning.
std::string_view mode_name(SoundMode mode) {
    switch (mode) {
        case SoundMode::Toggle:
            return "Toggle";
        case SoundMode::Restart:
            return "Restart";
        case SoundMode::Overlap:
            return "Overlap";
    }
    return "Toggle";
}

std::string_view media_name(MediaKey key) {
    switch (key) {
        case MediaKey::PlayPause:
            return "PlayPause";
        case MediaKey::Next:
            return "Next";
        case MediaKey::Previous:
            return "Previous";
        case MediaKey::VolumeUp:
            return "VolumeUp";
        case MediaKey::VolumeDown:
            return "VolumeDown";
        case MediaKey::Mute:
            return "Mute";
    }
    return "PlayPause";
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII takes this branch byte by byte; only bytes of 0x80 and above go to the UTF-8
        // decoder below.
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\0':
                    out += "\\0";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        append_code_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const char* start = text.data() + i;
        // -1 means an invalid sequence and -2 means one cut off by the end of the text. The length
        // limit keeps decoding inside the view.
        gunichar code = g_utf8_get_char_validated(start, static_cast<gssize>(text.size() - i));
        if (code == static_cast<gunichar>(-1) || code == static_cast<gunichar>(-2)) {
            // Not UTF-8: each stray byte shows as the replacement character.
            append_code_escape(out, 0xfffd);
            ++i;
            continue;
        }
        // The length of the sequence just validated; é is copied as its two bytes.
        std::size_t length = static_cast<std::size_t>(g_utf8_next_char(start) - start);
        if (shows_as_itself(code)) {
            out.append(start, length);
        } else {
            append_code_escape(out, code);
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string debug_sound(const Sound& sound) {
    // The volume is cast to unsigned and printed as a number. The file path is quoted so that odd
    // characters in it are escaped.
    return concat("Sound { file: ", debug_quote(sound.file), ", mode: ", mode_name(sound.mode),
                  ", looped: ", sound.looped, ", hold: ", sound.hold,
                  ", volume: ", static_cast<unsigned>(sound.volume), " }");
}

std::string debug_action(const Action& action) {
    // Each alternative of the action variant prints its own name and fields.
    return std::visit(
        [](const auto& a) -> std::string {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::Hotkey>) {
                return concat("Hotkey { keys: ", debug_quote(a.keys), " }");
            } else if constexpr (std::is_same_v<T, action::Text>) {
                return concat("Text { text: ", debug_quote(a.text), " }");
            } else if constexpr (std::is_same_v<T, action::Open>) {
                return concat("Open { target: ", debug_quote(a.target), " }");
            } else if constexpr (std::is_same_v<T, action::Media>) {
                return concat("Media { key: ", media_name(a.key), " }");
            } else if constexpr (std::is_same_v<T, action::Script>) {
                return concat("Script { command: ", debug_quote(a.command), " }");
            } else if constexpr (std::is_same_v<T, action::NextPage>) {
                return "NextPage";
            } else if constexpr (std::is_same_v<T, action::PrevPage>) {
                return "PrevPage";
            } else if constexpr (std::is_same_v<T, action::GotoPage>) {
                return concat("GotoPage { index: ", a.index, " }");
            } else if constexpr (std::is_same_v<T, action::MicMute>) {
                return "MicMute";
            } else if constexpr (std::is_same_v<T, action::SetOutput>) {
                return concat("SetOutput { id: ", debug_quote(a.id),
                              ", name: ", debug_quote(a.name), " }");
            } else if constexpr (std::is_same_v<T, action::PlaySound>) {
                return concat("PlaySound(", debug_sound(a.sound), ")");
            } else if constexpr (std::is_same_v<T, action::StopSounds>) {
                return "StopSounds";
            } else {
                // The static_assert makes any new action alternative fail to compile until this
                // visitor handles it.
                static_assert(std::is_same_v<T, action::ToggleVirtualMic>);
                return "ToggleVirtualMic";
            }
        },
        action);
}

}  // namespace fw
