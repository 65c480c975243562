#include "core/unicode.h"

#include <glib.h>

#include <memory>

namespace fw {

namespace {

bool is_continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return b >= low && b <= high;
}

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GlibText = std::unique_ptr<gchar, GFreeDeleter>;

using GlibCaseMap = gchar* (*)(const gchar*, gssize);

// Maps c itself into out, or returns false to leave it to GLib.
using OwnCaseMap = bool (*)(char32_t c, std::string& out);

// GLib follows the process locale for a few characters: the Turkic and Lithuanian rules. Those
// characters are mapped here as in every other locale, and GLib maps the rest, with the text
// around each character kept, so that context rules such as the final sigma still apply.
// Ill-formed input becomes U+FFFD first, and GLib sees no NUL byte, since it stops at one.
std::string map_case(std::string_view text, OwnCaseMap own, GlibCaseMap map) {
    std::string prepared;
    prepared.reserve(text.size());
    bool ours = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos);
        if (!own(c, prepared)) {
            ours = false;
            append_utf8(prepared, c);
        }
    }
    if (ours) return prepared;
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = prepared.find('\0', start);
        const std::size_t end = nul == std::string::npos ? prepared.size() : nul;
        if (end > start) {
            GlibText mapped(map(prepared.data() + start, static_cast<gssize>(end - start)));
            out += mapped.get();
        }
        if (nul == std::string::npos) return out;
        out.push_back('\0');
        start = nul + 1;
    }
}

// ASCII, and the capitals that the Turkic rules (I with dot above, fullwidth I) and the
// Lithuanian ones (I and J with accents or followed by one) lower differently.
bool own_lower(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        return true;
    }
    switch (c) {
        case 0x0130: out += "i\u0307"; return true;
        case 0x00CC: append_utf8(out, 0x00EC); return true;
        case 0x00CD: append_utf8(out, 0x00ED); return true;
        case 0x0128: append_utf8(out, 0x0129); return true;
        case 0x012E: append_utf8(out, 0x012F); return true;
        case 0xFF29: append_utf8(out, 0xFF49); return true;
        case 0xFF2A: append_utf8(out, 0xFF4A); return true;
        default: return false;
    }
}

// ASCII: the Turkic and Lithuanian upper-case rules only start at a small i.
bool own_upper(char32_t c, std::string& out) {
    if (c >= 0x80) return false;
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return true;
}

}  // namespace

char32_t decode_utf8_sequence(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length = 0;
    char32_t value = 0;
    // Bounds of the second byte per lead byte exclude overlong forms, surrogates and values
    // above U+10FFFF, so every completed sequence is a scalar value.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++pos;
        return replacement_character;
    }
    std::size_t i = pos + 1;
    for (std::size_t n = 1; n < length; ++n, ++i) {
        const bool ok = i < text.size() &&
                        (n == 1 ? is_continuation(byte(i), low, high) : is_continuation(byte(i)));
        if (!ok) {
            pos = i;
            return replacement_character;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    pos = i;
    return value;
}

void append_utf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_character;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) append_utf8(text, decode_utf8(bytes, pos));
    return text;
}

bool is_white_space_beyond_ascii(char32_t c) {
    switch (c) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_white_space(decode_utf8(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!is_white_space(decode_utf8(text, pos))) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_white_space_end(trim_white_space_start(text));
}

std::string to_lower(std::string_view text) { return map_case(text, own_lower, g_utf8_strdown); }

std::string to_upper(std::string_view text) { return map_case(text, own_upper, g_utf8_strup); }

}  // namespace fw
