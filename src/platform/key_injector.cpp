/*
 * Turns keyboard keys and media keys into the short text names used in logs and test records.
 * Named keys and media keys map through switches to fixed strings. A function key becomes "F"
 * joined with its number, and a character key wraps its character in "Char(" and ")".
 */
#include "platform/key_injector.h"

#include "core/concat.h"
#include "core/unicode.h"

namespace fw {

namespace {

std::string_view named_key_name(NamedKey key) {
    switch (key) {
        case NamedKey::Command: return "Command";
        case NamedKey::Control: return "Control";
        case NamedKey::Option: return "Option";
        case NamedKey::Shift: return "Shift";
        case NamedKey::Return: return "Return";
        case NamedKey::Escape: return "Escape";
        case NamedKey::Tab: return "Tab";
        case NamedKey::Space: return "Space";
        case NamedKey::Backspace: return "Backspace";
        case NamedKey::ForwardDelete: return "ForwardDelete";
        case NamedKey::UpArrow: return "UpArrow";
        case NamedKey::DownArrow: return "DownArrow";
        case NamedKey::LeftArrow: return "LeftArrow";
        case NamedKey::RightArrow: return "RightArrow";
        case NamedKey::Home: return "Home";
        case NamedKey::End: return "End";
        case NamedKey::PageUp: return "PageUp";
        case NamedKey::PageDown: return "PageDown";
    }
    // Reached only for a value outside the enumerators, such as one cast from a raw number; the
    // switch above covers all 18 named keys.
    return "?";
}

}  // namespace

// std::visit calls the overload for whichever alternative the variant holds, so each key kind gets
// its own format; a CharKey holding 'k' gives "Char(k)".
std::string key_name(const KeyboardKey& key) {
    struct Visitor {
        std::string operator()(NamedKey k) const { return std::string(named_key_name(k)); }
        std::string operator()(FunctionKey k) const { return concat("F", k.number); }
        std::string operator()(CharKey k) const {
            std::string out = "Char(";
            append_utf8(out, k.ch);
            out.push_back(')');
            return out;
        }
    };
    return std::visit(Visitor{}, key);
}

std::string_view media_key_name(MediaKey key) {
    switch (key) {
        case MediaKey::PlayPause: return "playPause";
        case MediaKey::Next: return "next";
        case MediaKey::Previous: return "previous";
        case MediaKey::VolumeUp: return "volumeUp";
        case MediaKey::VolumeDown: return "volumeDown";
        case MediaKey::Mute: return "mute";
    }
    // Same fallback as for named keys: only a value outside the six media enumerators ends up
    // here.
    return "?";
}

}  // namespace fw
