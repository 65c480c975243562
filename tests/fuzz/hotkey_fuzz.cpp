// Hotkey texts from arbitrary bytes: the parser is deterministic and its answers well formed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actions/hotkey.h"
#include "core/concat.h"

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

// The size check keeps head and tail from overlapping, so a text shorter than both together never
// matches.
bool starts_ends(std::string_view text, std::string_view head, std::string_view tail) {
    return text.size() >= head.size() + tail.size() && text.substr(0, head.size()) == head &&
           text.substr(text.size() - tail.size()) == tail;
}

// The lower-case word for each key, as the parser accepts it back; a function key is 'f' with its
// number, e.g. "f12".
std::string key_word(const fw::HotkeyKey& key) {
    namespace k = fw::hotkey_key;
    struct Word {
        std::string operator()(const k::Char& c) const { return std::string(1, c.ch); }
        std::string operator()(const k::F& f) const { return fw::concat('f', f.number); }
        std::string operator()(const k::Enter&) const { return "enter"; }
        std::string operator()(const k::Escape&) const { return "esc"; }
        std::string operator()(const k::Tab&) const { return "tab"; }
        std::string operator()(const k::Space&) const { return "space"; }
        std::string operator()(const k::Backspace&) const { return "backspace"; }
        std::string operator()(const k::Delete&) const { return "delete"; }
        std::string operator()(const k::Up&) const { return "up"; }
        std::string operator()(const k::Down&) const { return "down"; }
        std::string operator()(const k::Left&) const { return "left"; }
        std::string operator()(const k::Right&) const { return "right"; }
        std::string operator()(const k::Home&) const { return "home"; }
        std::string operator()(const k::End&) const { return "end"; }
        std::string operator()(const k::PageUp&) const { return "pageup"; }
        std::string operator()(const k::PageDown&) const { return "pagedown"; }
    };
    return std::visit(Word{}, key);
}

// Written back in upper case with blanks around the separators; must parse to the same spec.
std::string canonical_text(const fw::HotkeySpec& spec) {
    // Indexed by the Modifier's integer value. This relies on check_spec having already confirmed
    // that every modifier is at most Win.
    constexpr const char* names[] = {"CMD", "CTRL", "ALT", "SHIFT", "WIN"};
    std::string out;
    // Each modifier is followed by " + ", e.g. "CTRL + SHIFT + a", which tests case-insensitive
    // names and blanks around the separator.
    for (const fw::Modifier m : spec.modifiers)
        out += fw::concat(names[static_cast<int>(m)], " + ");
    return out + key_word(spec.key);
}

void check_spec(const fw::HotkeySpec& spec) {
    for (std::size_t i = 0; i < spec.modifiers.size(); ++i) {
        // Each modifier must be at most Win and appear exactly once.
        check(static_cast<int>(spec.modifiers[i]) <= static_cast<int>(fw::Modifier::Win),
              "modifier in range");
        check(std::count(spec.modifiers.begin(), spec.modifiers.end(), spec.modifiers[i]) == 1,
              "modifiers without duplicates");
    }
    if (const auto* c = std::get_if<fw::hotkey_key::Char>(&spec.key)) {
        // 0x21 to 0x7E excludes the space, which has its own Space key.
        check(c->ch >= 0x21 && c->ch <= 0x7E, "character key is printable ASCII");
        check(c->ch < 'A' || c->ch > 'Z', "character key is lower case");
        // A '+' key would be read back as a separator, so canonical_text could not round-trip it.
        check(c->ch != '+', "character key is never the separator");
    }
    if (const auto* f = std::get_if<fw::hotkey_key::F>(&spec.key)) {
        check(f->number >= 1 && f->number <= 20, "function key from 1 to 20");
    }
}

// The parser has three possible error texts, each recognised by its fixed start and end.
void check_error(std::string_view input, const std::string& text) {
    // The empty-key message must quote the input in full, unchanged.
    if (starts_ends(text, "atalho \"", "\" sem tecla final")) {
        check(text == "atalho \"" + std::string(input) + "\" sem tecla final",
              "empty key error shows the whole input");
        return;
    }
    // A bad-modifier error can only arise when the input contains a separator.
    if (starts_ends(text, "\"", "\" não é modificador (cmd, ctrl, alt, shift, win)")) {
        check(input.find('+') != std::string_view::npos, "modifier error needs a separator");
        return;
    }
    // Anything else must be the unknown-key message.
    check(starts_ends(text, "tecla \"", "\" desconhecida"), "error is one of the three texts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Parsing twice catches answers that depend on hidden state.
    const auto first = fw::parse_hotkey(input);
    const auto second = fw::parse_hotkey(input);
    check(first.ok() == second.ok(), "parse is deterministic");
    if (!first) {
        check(first.error() == second.error(), "same error for the same text");
        // Errors are only checked for form; a failed parse has no spec to round-trip.
        check_error(input, first.error().text);
        return 0;
    }
    check(*first == *second, "same spec for the same text");
    check_spec(*first);
    // Rewriting the spec in upper case with blanks must still parse to the same spec.
    const auto again = fw::parse_hotkey(canonical_text(*first));
    check(again.ok() && *again == *first, "canonical text parses back the same");
    return 0;
}
