/*
 * Implements the sound and device commands. Previews and the virtual-mic event are fire-and-forget
 * sends. The queries go through ask_sound_thread, which gives each query its own reply queue and
 * waits up to a deadline, so a silent sound thread costs the caller at most the timeout.
 */
#include "commands/sound_commands.h"

#include "sound/sound_file.h"

namespace fw {

namespace {

template <class T, class Command>
std::optional<T> ask_sound_thread(const Sender<SoundCommand>& sound_tx,
                                  std::chrono::milliseconds timeout) {
    // A fresh queue per query means a late answer to an earlier query cannot be taken for this
    // one.
    auto [reply_tx, reply_rx] = make_queue<T>();
    // The reply sender travels inside the command for the sound thread to answer on. A failed send
    // returns nothing at once, with no wait.
    if (!sound_tx.send(Command{std::move(reply_tx)})) return std::nullopt;
    // The deadline counts from after the send, not from the call.
    return reply_rx.receive_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace

std::vector<AudioOutput> audio_outputs() { return {}; }
std::vector<AudioApp> audio_apps() { return {}; }

AnswerJson audio_outputs_to_json(const std::vector<AudioOutput>& outputs) {
    AnswerJson list = AnswerJson::array();
    for (const AudioOutput& o : outputs) list.push_back({{"id", o.id}, {"name", o.name}});
    return list;
}

AnswerJson audio_apps_to_json(const std::vector<AudioApp>& apps) {
    AnswerJson list = AnswerJson::array();
    for (const AudioApp& a : apps) {
        AnswerJson label = a.label ? AnswerJson(*a.label) : AnswerJson(nullptr);
        list.push_back({{"name", a.name}, {"label", label}});
    }
    return list;
}

void sound_preview(const Sender<SoundCommand>& sound_tx, Sound sound) {
    (void)sound_tx.send(sound_command::Preview{std::move(sound)});
}

void virtual_mic_ready(const Sender<EngineEvent>& engine_tx) {
    (void)engine_tx.send(engine_event::VirtualMicReady{});
}

std::vector<std::string> audio_inputs(const Sender<SoundCommand>& sound_tx,
                                      std::chrono::milliseconds timeout) {
    auto names =
        ask_sound_thread<std::vector<std::string>, sound_command::ListInputs>(sound_tx, timeout);
    return names ? std::move(*names) : std::vector<std::string>{};
}

std::optional<std::string> virtual_mic_device(const Sender<SoundCommand>& sound_tx,
                                              std::chrono::milliseconds timeout) {
    auto name = ask_sound_thread<std::optional<std::string>, sound_command::GetVirtualMicDevice>(
        sound_tx, timeout);
    // Flattens the two layers of optional: a timeout and "no device" both give nothing.
    return name ? std::move(*name) : std::nullopt;
}

std::optional<double> sound_duration(const std::string& path) { return sound_file_duration(path); }

}  // namespace fw
