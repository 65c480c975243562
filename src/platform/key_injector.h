// The keyboard event injector: key presses, typed text and media keys sent to the desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/media_key.h"
#include "core/result.h"

namespace fw {

// Keys the injector knows by name. Command stands for both cmd and win.
enum class NamedKey : std::uint8_t {
    Command,
    Control,
    Option,
    Shift,
    Return,
    Escape,
    Tab,
    Space,
    Backspace,
    ForwardDelete,
    UpArrow,
    DownArrow,
    LeftArrow,
    RightArrow,
    Home,
    End,
    PageUp,
    PageDown,
};

// F1 to F20.
struct FunctionKey {
    std::uint8_t number = 1;
    bool operator==(const FunctionKey&) const = default;
};

// The key that types this character in the current keyboard layout.
struct CharKey {
    char32_t ch = 0;
    bool operator==(const CharKey&) const = default;
};

using KeyboardKey = std::variant<NamedKey, FunctionKey, CharKey>;

// "Command", "F5", "Char(k)": for logs and test records.
std::string key_name(const KeyboardKey& key);
// "playPause", "volumeUp", ...
std::string_view media_key_name(MediaKey key);

// One injector serves one action and is dropped at its end; it is never shared between threads.
class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    virtual Result<void> press(const KeyboardKey& key) = 0;
    virtual Result<void> release(const KeyboardKey& key) = 0;
    // Press, then release.
    virtual Result<void> click(const KeyboardKey& key) = 0;
    virtual Result<void> type_text(std::string_view utf8) = 0;
    virtual Result<void> click_media(MediaKey key) = 0;
};

// Whether making an injector may ask the person. Allow: a key that needs the permission may
// ask (where the desktop asks once per start, the key waits for the answer). Request: the
// person asked for the prompt, which shows again even after a refusal; no wait. Never: no
// prompt.
enum class TrustPrompt { Allow, Never, Request };

// Makes injectors; called from the engine thread and from command threads.
class KeyInjectorFactory {
public:
    virtual ~KeyInjectorFactory() = default;
    // Fails with the injector's own text when the desktop refuses simulated keys.
    virtual Result<std::unique_ptr<KeyInjector>> create(TrustPrompt prompt) = 0;
    // Undoes what injectors changed in the keyboard map; called as the program ends.
    virtual void give_back_keys() {}
    // As the program ends (from the main thread; an injector may still be at work): lets go
    // of every key injectors hold down, refuses further keys and ends what the desktop
    // granted.
    virtual void stop_keys() {}
    // The program's configuration folder, where a backend may keep what the desktop granted;
    // called once during setup, before any injector is made.
    virtual void keep_state_in(const std::filesystem::path& /*folder*/) {}
};

}  // namespace fw
