// Readable one-line descriptions of engine outputs and a sample configuration, for the engine
// tests. Screen commands read as their lines on the wire.
#pragma once

#include <string>
#include <vector>

#include "core/concat.h"
#include "core/overloaded.h"
#include "engine/engine_event.h"
#include "protocol/device_line.h"

namespace fw::test {

// One word per pot target; an App target adds its name, e.g. "app " followed by the name.
inline std::string target_text(const PotTarget& target) {
    return std::visit(Overloaded{
                          [](const pot_target::None&) { return std::string("none"); },
                          [](const pot_target::Master&) { return std::string("master"); },
                          [](const pot_target::Mic&) { return std::string("mic"); },
                          [](const pot_target::App& a) { return "app " + a.name; },
                          [](const pot_target::Soundboard&) { return std::string("soundboard"); },
                      },
                      target);
}

// Actions the runner handles get their own text. The generic lambda answers for all the others,
// such as NextPage or PlaySound, with "not runnable".
inline std::string action_text(const Action& action) {
    return std::visit(
        Overloaded{
            [](const action::Hotkey& a) { return "hotkey " + a.keys; },
            [](const action::Text& a) { return "text " + a.text; },
            [](const action::Open& a) { return "open " + a.target; },
            [](const action::Media& a) { return concat("media ", static_cast<int>(a.key)); },
            [](const action::Script& a) { return "script " + a.command; },
            [](const auto&) { return std::string("not runnable"); },
        },
        action);
}

// The command as written to the deck, without its line feed.
inline std::string device_text(const DeviceCommand& command) {
    // format_device_command gives the encoded line as sent to the deck, with its screen text
    // already folded.
    std::string line = format_device_command(command);
    // A missing line feed is reported in the text rather than silently trimming a real character,
    // so an expectation comparing lines fails visibly.
    if (line.empty() || line.back() != '\n') return "no line feed: " + line;
    line.pop_back();
    return line;
}

// The command's own value, before encoding.
inline std::string raw_device_text(const DeviceCommand& command) {
    // Unlike device_text, the text is not encoded or folded, so accented labels show as
    // configured.
    return std::visit(
        Overloaded{
            [](const device_command::Query&) { return std::string("?"); },
            [](const device_command::Clear&) { return std::string("C"); },
            [](const device_command::Line& l) { return concat("T ", l.line, ' ', l.text); },
            [](const device_command::Big& b) { return "B " + b.text; },
        },
        command);
}

inline std::string sound_text(const SoundCommand& command) {
    using namespace sound_command;
    return std::visit(
        Overloaded{
            [](const Play& p) {
                // File, page and key, e.g. "sound Play a.mp3 0 2" for key 2 of page 0.
                return concat("sound Play ", p.sound.file, ' ', p.page, ' ', p.key);
            },
            [](const StopKey& s) { return concat("sound StopKey ", s.page, ' ', s.key); },
            [](const StopAll&) { return std::string("sound StopAll"); },
            [](const SetBoardVolume& v) { return concat("sound SetBoardVolume ", v.percent); },
            [](const Preview& p) { return "sound Preview " + p.sound.file; },
            [](const SetVirtualMic& v) { return concat("sound SetVirtualMic ", v.on); },
            [](const SetMicDevice& m) {
                // The name is quoted so that an empty name, written as "", cannot be confused with
                // none.
                return "sound SetMicDevice " + (m.name ? '"' + *m.name + '"' : "none");
            },
            [](const GetVirtualMicDevice&) { return std::string("sound GetVirtualMicDevice"); },
            [](const ListInputs&) { return std::string("sound ListInputs"); },
        },
        command);
}

inline std::string audio_text(const AudioCommand& command) {
    using namespace audio_command;
    return std::visit(
        Overloaded{
            [](const SetVolume& v) {
                // Target and percent, e.g. "audio SetVolume master 100".
                return concat("audio SetVolume ", target_text(v.target), ' ', v.percent);
            },
            [](const ToggleMicMute&) { return std::string("audio ToggleMicMute"); },
            [](const SetOutput& o) { return "audio SetOutput " + o.id; },
            [](const PropertyChanged&) { return std::string("audio PropertyChanged"); },
            [](const DevicesChanged&) { return std::string("audio DevicesChanged"); },
        },
        command);
}

// Device outputs use the encoded form with the line feed removed, matching what the deck receives.
inline std::string output_text(const EngineOutput& output) {
    return std::visit(
        Overloaded{
            [](const engine_output::Device& d) { return device_text(d.command); },
            [](const engine_output::Run& r) { return "run " + action_text(r.action); },
            [](const engine_output::Audio& a) { return audio_text(a.command); },
            [](const engine_output::Sound& s) { return sound_text(s.command); },
        },
        output);
}

// Keeps the order of outputs, one text each.
inline std::vector<std::string> outputs_text(const std::vector<EngineOutput>& outputs) {
    std::vector<std::string> texts;
    for (const auto& o : outputs) texts.push_back(output_text(o));
    return texts;
}

// A key slot's configuration: its label and the action it triggers.
inline KeyConfig key(std::string label, Action action) {
    return {std::move(label), std::move(action)};
}

// Only file and hold are set; every other field keeps its default.
inline Sound sound_file(std::string file, bool hold) {
    Sound s;
    s.file = std::move(file);
    s.hold = hold;
    return s;
}

// Three pages; pot 0 "Volume" on the master volume, pot 1 with a blank label on the soundboard.
inline Config sample_config() {
    // Page and key names with accented letters exercise the screen folding; e.g. "Início" reaches
    // the deck as "B INICIO" in the engine tests.
    Config c;
    Page first{"Início", {}};
    first.keys[0] = key("Copiar", action::Hotkey{"cmd+c"});
    first.keys[1] = key("Próx", action::NextPage{});
    // Key 2 plays with hold set; the engine tests expect its sound to stop with StopKey when the
    // deck disconnects.
    first.keys[2] = key("Buzina", action::PlaySound{sound_file("a.mp3", true)});
    first.keys[3] = key("Sino", action::PlaySound{sound_file("b.mp3", false)});
    first.keys[4] = key("Mudo", action::MicMute{});
    first.keys[5] = key("VM", action::ToggleVirtualMic{});
    first.keys[6] = key("Saída", action::SetOutput{"out-1", "Fones"});
    // A key whose label is empty.
    first.keys[7] = key("", action::PlaySound{sound_file("c.mp3", true)});
    first.keys[8] = key("Parar", action::StopSounds{});
    // Goes to page 5, though the configuration has only three pages (0 to 2).
    first.keys[9] = key("Ir", action::GotoPage{5});
    first.keys[10] = key("Volta", action::PrevPage{});
    Page second{"Straße", {}};
    second.keys[0] = key("Texto", action::Text{"olá"});
    second.keys[1] = key("Volta", action::PrevPage{});
    second.keys[2] = key("Site", action::Open{"https://example.com"});
    second.keys[3] = key("Play", action::Media{MediaKey::PlayPause});
    // A label padded with blanks on both sides.
    second.keys[4] = key("  Build ", action::Script{"make"});
    second.keys[5] = key("Início", action::GotoPage{0});
    Page third{"três páginas", {}};
    // The third page repeats the first page's keys 0 and 1.
    third.keys[0] = key("Copiar", action::Hotkey{"cmd+c"});
    third.keys[1] = key("Próx", action::NextPage{});
    c.pages = {first, second, third};
    c.pots[0] = PotConfig{"Volume", pot_target::Master{}};
    // A pot label made only of blanks.
    c.pots[1] = PotConfig{"  ", pot_target::Soundboard{}};
    return c;
}

}  // namespace fw::test
