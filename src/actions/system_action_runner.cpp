/*
 * Carries out engine actions on the system. SystemActionRunner::run hands each Action to perform,
 * whose visitor sends hotkeys, text and media keys to a keyboard injector, open targets to the
 * Opener, and scripts to a spawned shell. Page, sound, microphone and output actions return
 * success here with nothing done. Each keyboard action asks the factory for a new injector, so
 * keyboard access is checked every time. Errors and std::exceptions end in one log line instead of
 * reaching the caller.
 */
#include "actions/system_action_runner.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "actions/hotkey.h"
#include "config/config_debug.h"
#include "core/concat.h"
#include "core/log.h"
#include "core/process.h"
#include "core/utf8.h"

namespace fw {

namespace {

// Linux has no zsh by default; sh is always there.
constexpr const char* DEFAULT_SHELL = "/bin/sh";

// Cmd and Win both press the Command key, so 'win+k' and 'cmd+k' send the same keys. The return
// after the switch covers values outside the enum.
KeyboardKey modifier_key(Modifier m) {
    switch (m) {
        case Modifier::Cmd:
        case Modifier::Win: return NamedKey::Command;
        case Modifier::Ctrl: return NamedKey::Control;
        case Modifier::Alt: return NamedKey::Option;
        case Modifier::Shift: return NamedKey::Shift;
    }
    return NamedKey::Command;
}

KeyboardKey hotkey_target(const HotkeyKey& key) {
    struct Visitor {
        KeyboardKey operator()(hotkey_key::Char k) const {
            // The char passes through unsigned char first, so a byte above 0x7F would not become a
            // negative code point.
            return CharKey{static_cast<char32_t>(static_cast<unsigned char>(k.ch))};
        }
        KeyboardKey operator()(hotkey_key::F k) const { return FunctionKey{k.number}; }
        KeyboardKey operator()(hotkey_key::Enter) const { return NamedKey::Return; }
        KeyboardKey operator()(hotkey_key::Escape) const { return NamedKey::Escape; }
        KeyboardKey operator()(hotkey_key::Tab) const { return NamedKey::Tab; }
        KeyboardKey operator()(hotkey_key::Space) const { return NamedKey::Space; }
        KeyboardKey operator()(hotkey_key::Backspace) const { return NamedKey::Backspace; }
        KeyboardKey operator()(hotkey_key::Delete) const { return NamedKey::ForwardDelete; }
        KeyboardKey operator()(hotkey_key::Up) const { return NamedKey::UpArrow; }
        KeyboardKey operator()(hotkey_key::Down) const { return NamedKey::DownArrow; }
        KeyboardKey operator()(hotkey_key::Left) const { return NamedKey::LeftArrow; }
        KeyboardKey operator()(hotkey_key::Right) const { return NamedKey::RightArrow; }
        KeyboardKey operator()(hotkey_key::Home) const { return NamedKey::Home; }
        KeyboardKey operator()(hotkey_key::End) const { return NamedKey::End; }
        KeyboardKey operator()(hotkey_key::PageUp) const { return NamedKey::PageUp; }
        KeyboardKey operator()(hotkey_key::PageDown) const { return NamedKey::PageDown; }
    };
    return std::visit(Visitor{}, key);
}

// Modifiers are pressed in spec order, and the key is clicked only if every press worked. Only the
// first error is kept. For 'cmd+shift+k' the sequence is: press Command, press Shift, click k,
// release Shift, release Command. Release errors are ignored so one failed release cannot skip the
// rest.
Result<void> run_hotkey(KeyInjectorFactory& injectors, const std::string& keys) {
    auto spec = parse_hotkey(keys);
    if (!spec) return spec.error();
    auto injector = keyboard_injector(injectors);
    if (!injector) return injector.error();
    KeyInjector& keyboard = **injector;

    std::optional<Error> failure;
    for (Modifier m : spec->modifiers) {
        auto pressed = keyboard.press(modifier_key(m));
        if (!pressed && !failure) failure = pressed.error();
    }
    if (!failure) {
        auto clicked = keyboard.click(hotkey_target(spec->key));
        if (!clicked) failure = clicked.error();
    }
    // Every modifier goes up again, even after a failure, so none stays held.
    for (auto it = spec->modifiers.rbegin(); it != spec->modifiers.rend(); ++it) {
        (void)keyboard.release(modifier_key(*it));
    }
    if (failure) return *failure;
    return {};
}

Result<void> run_text(KeyInjectorFactory& injectors, const std::string& text) {
    auto injector = keyboard_injector(injectors);
    if (!injector) return injector.error();
    // The injector is created before the empty check, so empty text still reports missing keyboard
    // access. With access, empty text succeeds without typing.
    if (text.empty()) return {};
    return (*injector)->type_text(text);
}

Result<void> run_media(KeyInjectorFactory& injectors, MediaKey key) {
    auto injector = keyboard_injector(injectors);
    if (!injector) return injector.error();
    return (*injector)->click_media(key);
}

Result<void> run_script(const std::string& command) {
    // Success means only that the process started, and the command's exit status is not seen. The
    // command string is the argument of the shell's -c flag.
    auto started = spawn_unwatched({script_shell(), "-lc", command});
    if (!started) return started.error();
    return {};
}

}  // namespace

SystemActionRunner::SystemActionRunner(KeyInjectorFactory& injectors, Opener& opener)
    : m_injectors(injectors), m_opener(opener) {}

void SystemActionRunner::run(const Action& action) {
    // The engine thread must survive whatever an action meets, allocation failure included.
    std::string failure;
    // Only std::exception is caught, and a successful result returns before anything is logged.
    try {
        auto done = perform(action);
        if (done) return;
        failure = std::move(done.error().text);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    log_line(concat("ação ", debug_action(action), " falhou: ", failure));
}

Result<void> SystemActionRunner::perform(const Action& action) {
    // The visitor holds the runner by reference so it can reach the injector factory and opener.
    struct Visitor {
        SystemActionRunner& self;
        Result<void> operator()(const action::Hotkey& a) const {
            return run_hotkey(self.m_injectors, a.keys);
        }
        Result<void> operator()(const action::Text& a) const {
            return run_text(self.m_injectors, a.text);
        }
        Result<void> operator()(const action::Open& a) const { return self.m_opener.open(a.target); }
        Result<void> operator()(const action::Media& a) const {
            return run_media(self.m_injectors, a.key);
        }
        Result<void> operator()(const action::Script& a) const { return run_script(a.command); }
        // The engine carries these out itself or hands them to the sound and audio threads.
        Result<void> operator()(const action::NextPage&) const { return {}; }
        Result<void> operator()(const action::PrevPage&) const { return {}; }
        Result<void> operator()(const action::GotoPage&) const { return {}; }
        Result<void> operator()(const action::MicMute&) const { return {}; }
        Result<void> operator()(const action::SetOutput&) const { return {}; }
        Result<void> operator()(const action::PlaySound&) const { return {}; }
        Result<void> operator()(const action::StopSounds&) const { return {}; }
        Result<void> operator()(const action::ToggleVirtualMic&) const { return {}; }
    };
    return std::visit(Visitor{*this}, action);
}

Result<std::unique_ptr<KeyInjector>> keyboard_injector(KeyInjectorFactory& injectors) {
    // Always asks with TrustPrompt::Allow. The factory's error gets a prefix so the log names
    // keyboard access as the cause.
    auto made = injectors.create(TrustPrompt::Allow);
    if (!made) return Error{"sem acesso ao teclado: " + made.error().text};
    return made;
}

bool accessibility_granted(KeyInjectorFactory& injectors, TrustPrompt prompt) {
    // The injector is made only to test access and is dropped at once, and the caller chooses
    // whether the trust prompt may appear.
    auto made = injectors.create(prompt);
    return made.ok();
}

std::string script_shell() {
    // SHELL is used only when it is set and is valid UTF-8. An unset or invalid value falls back
    // to DEFAULT_SHELL.
    const char* shell = std::getenv("SHELL");
    if (shell && valid_utf8(shell)) return shell;
    return DEFAULT_SHELL;
}

}  // namespace fw
