#include "platform/linux/keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace fw {

namespace {

std::uint32_t named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::Command: return XKB_KEY_Super_L;
        case NamedKey::Control: return XKB_KEY_Control_L;
        case NamedKey::Option: return XKB_KEY_Alt_L;
        case NamedKey::Shift: return XKB_KEY_Shift_L;
        case NamedKey::Return: return XKB_KEY_Return;
        case NamedKey::Escape: return XKB_KEY_Escape;
        case NamedKey::Tab: return XKB_KEY_Tab;
        case NamedKey::Space: return XKB_KEY_space;
        case NamedKey::Backspace: return XKB_KEY_BackSpace;
        case NamedKey::ForwardDelete: return XKB_KEY_Delete;
        case NamedKey::UpArrow: return XKB_KEY_Up;
        case NamedKey::DownArrow: return XKB_KEY_Down;
        case NamedKey::LeftArrow: return XKB_KEY_Left;
        case NamedKey::RightArrow: return XKB_KEY_Right;
        case NamedKey::Home: return XKB_KEY_Home;
        case NamedKey::End: return XKB_KEY_End;
        case NamedKey::PageUp: return XKB_KEY_Prior;
        case NamedKey::PageDown: return XKB_KEY_Next;
    }
    return no_keysym;
}

}  // namespace

std::uint32_t key_keysym(const KeyboardKey& key) {
    struct Visitor {
        std::uint32_t operator()(NamedKey k) const { return named_keysym(k); }
        std::uint32_t operator()(FunctionKey k) const {
            if (k.number < 1 || k.number > 20) return no_keysym;
            return XKB_KEY_F1 + (k.number - 1u);
        }
        std::uint32_t operator()(CharKey k) const { return unicode_keysym(k.ch); }
    };
    return std::visit(Visitor{}, key);
}

std::uint32_t media_keysym(MediaKey key) {
    switch (key) {
        case MediaKey::PlayPause: return XKB_KEY_XF86AudioPlay;
        case MediaKey::Next: return XKB_KEY_XF86AudioNext;
        case MediaKey::Previous: return XKB_KEY_XF86AudioPrev;
        case MediaKey::VolumeUp: return XKB_KEY_XF86AudioRaiseVolume;
        case MediaKey::VolumeDown: return XKB_KEY_XF86AudioLowerVolume;
        case MediaKey::Mute: return XKB_KEY_XF86AudioMute;
    }
    return no_keysym;
}

std::uint32_t unicode_keysym(char32_t c) {
    if (c == '\n' || c == '\r') return XKB_KEY_Return;
    if (c == '\t') return XKB_KEY_Tab;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return no_keysym;
    return 0x01000000 | c;
}

}  // namespace fw
