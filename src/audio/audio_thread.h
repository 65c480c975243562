// The audio thread: system volumes, the microphone mute and the default input's listeners.
// Thread: ferrowave-audio. Owns: the mute memory, the watched input, the printed errors.
// Inbox: AudioCommand (engine thread and its own property listeners). Sends: EngineEvent::MicMuted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_command.h"
#include "audio/property_access.h"
#include "core/log.h"
#include "core/queue.h"
#include "engine/engine_event.h"
#include "platform/property_host.h"

namespace fw {

// A microphone is live when it is not muted and its volume is at least this.
inline constexpr float mic_live_level = 0.005f;

struct MicMemory {
    std::optional<float> last_level;   // the last volume seen at or above mic_live_level
    std::optional<float> muted_level;  // the volume to restore after a mute made by volume 0
};

// Drops every SetVolume that a later SetVolume for the same target supersedes; the rest keep
// their order.
std::vector<AudioCommand> next_volume_command(std::vector<AudioCommand> batch);

// The property listener: posts DevicesChanged for 'dev#' or 'dIn ', else PropertyChanged, through
// the Sender<AudioCommand> in context. Runs on the host's notification thread; only enqueues.
std::int32_t on_audio_property_changed(AudioObjectId object, std::uint32_t count,
                                       const PropertyAddress* addresses, void* context) noexcept;

class AudioThread {
public:
    // listener_context is handed to the host with every listener and must outlive them all.
    AudioThread(PropertyHost& host, Sender<EngineEvent> engine_tx,
                Sender<AudioCommand>& listener_context);

    // Adds the system listeners, watches the default input and reports the mute state once.
    // False, after printing why, when the listeners could not be added: commands are then dropped.
    bool start();

    // One wake-up: blocks for a command, takes every command already waiting, carries out the
    // batch and refreshes the mute state. False once the queue has no sender left.
    bool step(Receiver<AudioCommand>& audio_rx);

    // Carries out one batch as step() does after receiving it.
    void run_batch(std::vector<AudioCommand> batch);

    std::optional<AudioObjectId> watched_input() const { return m_watched_input; }
    const std::map<std::string, MicMemory>& mic_memory() const { return m_mic_memory; }

private:
    std::optional<std::string> carry_out(const AudioCommand& command);
    std::optional<std::string> set_master_volume(std::uint8_t percent);
    std::optional<std::string> set_mic_volume(std::uint8_t percent);
    std::optional<std::string> toggle_mic_mute();
    void watch_default_input();
    void refresh_mic_state();
    void report(const std::optional<std::string>& error);

    PropertyHost& m_host;
    Sender<EngineEvent> m_engine_tx;
    Sender<AudioCommand>& m_listener_context;
    std::optional<AudioObjectId> m_watched_input;
    std::map<std::string, MicMemory> m_mic_memory;
    std::optional<bool> m_last_mic_muted;
    PrintOnce m_printed_errors;
    bool m_degraded = false;
};

// The thread body: returns only when the audio queue has no sender left, which never happens while
// the system listeners hold their context.
void audio_thread_main(PropertyHost& host, Sender<EngineEvent> engine_tx,
                       Sender<AudioCommand> audio_tx, Receiver<AudioCommand> audio_rx);

}  // namespace fw
