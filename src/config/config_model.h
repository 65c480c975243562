// The configuration records: pages, keys, potentiometers, actions, sounds and settings.
// Plain values; every thread works on its own copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/media_key.h"

namespace fw {

// The length of Page::keys; the JSON reader requires exactly this many slots per page.
constexpr std::size_t KEYS_PER_PAGE = 12;
constexpr std::size_t POT_COUNT = 2;

// The order is the order of the JSON names, so 0, 1 and 2 are "toggle", "restart" and "overlap".
enum class SoundMode { Toggle, Restart, Overlap };

struct Sound {
    std::string file;
    SoundMode mode = SoundMode::Toggle;
    bool looped = false;  // JSON key "loop"
    bool hold = false;
    // The range 0 to 255 comes from the type. The default of 100 applies when the JSON omits
    // "volume".
    std::uint8_t volume = 100;
    bool operator==(const Sound&) const = default;
};

namespace action {
struct Hotkey {
    std::string keys;
    bool operator==(const Hotkey&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Open {
    std::string target;
    bool operator==(const Open&) const = default;
};
struct Media {
    MediaKey key = MediaKey::PlayPause;
    bool operator==(const Media&) const = default;
};
struct Script {
    std::string command;
    bool operator==(const Script&) const = default;
};
struct NextPage {
    bool operator==(const NextPage&) const = default;
};
struct PrevPage {
    bool operator==(const PrevPage&) const = default;
};
struct GotoPage {
    // It is read as any u64; nothing in this record bounds it against the number of pages.
    std::uint64_t index = 0;
    bool operator==(const GotoPage&) const = default;
};
struct MicMute {
    bool operator==(const MicMute&) const = default;
};
struct SetOutput {
    std::string id;
    std::string name;
    bool operator==(const SetOutput&) const = default;
};
struct PlaySound {
    Sound sound;
    bool operator==(const PlaySound&) const = default;
};
struct StopSounds {
    bool operator==(const StopSounds&) const = default;
};
struct ToggleVirtualMic {
    bool operator==(const ToggleVirtualMic&) const = default;
};
}  // namespace action

// The 13 action variants, in declaration order.
using Action = std::variant<action::Hotkey, action::Text, action::Open, action::Media,
                            action::Script, action::NextPage, action::PrevPage, action::GotoPage,
                            action::MicMute, action::SetOutput, action::PlaySound,
                            action::StopSounds, action::ToggleVirtualMic>;

namespace pot_target {
struct None {
    bool operator==(const None&) const = default;
};
struct Master {
    bool operator==(const Master&) const = default;
};
struct Mic {
    bool operator==(const Mic&) const = default;
};
struct App {
    std::string name;
    bool operator==(const App&) const = default;
};
struct Soundboard {
    bool operator==(const Soundboard&) const = default;
};
}  // namespace pot_target

using PotTarget = std::variant<pot_target::None, pot_target::Master, pot_target::Mic,
                               pot_target::App, pot_target::Soundboard>;

struct KeyConfig {
    std::string label;
    Action action;
    bool operator==(const KeyConfig&) const = default;
};

struct PotConfig {
    std::string label;
    // This default is kept when the JSON has no "target".
    PotTarget target = pot_target::None{};
    bool operator==(const PotConfig&) const = default;
};

struct Page {
    std::string name;
    std::array<std::optional<KeyConfig>, KEYS_PER_PAGE> keys;  // empty slot = empty key
    bool operator==(const Page&) const = default;
};

// The defaults below are what a read keeps for the optional JSON fields virtualMic, micDevice,
// autostart and setupDone when they are absent.
struct Config {
    std::uint32_t version = 1;
    std::vector<Page> pages;
    std::array<PotConfig, POT_COUNT> pots;
    bool virtual_mic = false;               // "virtualMic"
    std::optional<std::string> mic_device;  // "micDevice"; empty = system default input
    bool autostart = true;
    bool setup_done = true;  // "setupDone"
    bool operator==(const Config&) const = default;

    // An ordinary copy of every member.
    Config clone() const { return *this; }
};

// Carries the same three settings as Config, read as a record of its own in which virtualMic and
// autostart are required and micDevice may be absent or null.
struct Settings {
    bool virtual_mic = false;
    std::optional<std::string> mic_device;
    bool autostart = true;
    bool operator==(const Settings&) const = default;
};

}  // namespace fw
