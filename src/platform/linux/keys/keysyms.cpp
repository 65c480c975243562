#include "platform/linux/keys/keysyms.h"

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

std::uint32_t standard_evdev_code(std::uint32_t keysym) {
    if (keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F10) return 59 + (keysym - XKB_KEY_F1);
    if (keysym >= XKB_KEY_F13 && keysym <= XKB_KEY_F20) return 183 + (keysym - XKB_KEY_F13);
    struct Entry {
        std::uint32_t keysym;
        std::uint32_t code;
    };
    static constexpr Entry table[] = {
        {XKB_KEY_F11, 87},           {XKB_KEY_F12, 88},
        {XKB_KEY_Super_L, 125},      {XKB_KEY_Control_L, 29},
        {XKB_KEY_Alt_L, 56},         {XKB_KEY_Shift_L, 42},
        {XKB_KEY_Return, 28},        {XKB_KEY_Escape, 1},
        {XKB_KEY_Tab, 15},           {XKB_KEY_space, 57},
        {XKB_KEY_BackSpace, 14},     {XKB_KEY_Delete, 111},
        {XKB_KEY_Up, 103},           {XKB_KEY_Down, 108},
        {XKB_KEY_Left, 105},         {XKB_KEY_Right, 106},
        {XKB_KEY_Home, 102},         {XKB_KEY_End, 107},
        {XKB_KEY_Prior, 104},        {XKB_KEY_Next, 109},
        {XKB_KEY_XF86AudioPlay, 164}, {XKB_KEY_XF86AudioNext, 163},
        {XKB_KEY_XF86AudioPrev, 165}, {XKB_KEY_XF86AudioRaiseVolume, 115},
        {XKB_KEY_XF86AudioLowerVolume, 114}, {XKB_KEY_XF86AudioMute, 113},
    };
    for (const Entry& entry : table) {
        if (entry.keysym == keysym) return entry.code;
    }
    return 0;
}

}  // namespace fw
