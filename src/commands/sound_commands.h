// The sound and device commands: preview, file length, microphone list and the virtual
// microphone's device. The queries run on task workers and wait for the sound thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config_model.h"
#include "core/command_request.h"
#include "core/queue.h"
#include "engine/engine_event.h"
#include "sound/sound_command.h"

namespace fw {

// The longest a query waits for the sound thread's answer.
inline constexpr std::chrono::milliseconds SOUND_QUERY_TIMEOUT{2000};

struct AudioOutput {
    std::string id;
    std::string name;
};

struct AudioApp {
    std::string name;
    std::optional<std::string> label;
};

// Only another platform lists output devices and applications; both are always empty here.
std::vector<AudioOutput> audio_outputs();
std::vector<AudioApp> audio_apps();
AnswerJson audio_outputs_to_json(const std::vector<AudioOutput>& outputs);
AnswerJson audio_apps_to_json(const std::vector<AudioApp>& apps);

// Sends the preview and returns at once; a closed queue is not reported.
void sound_preview(const Sender<SoundCommand>& sound_tx, Sound sound);
void virtual_mic_ready(const Sender<EngineEvent>& engine_tx);

// Ask the sound thread on a reply queue of their own and wait until timeout after the send;
// no answer (late, dropped, closed queue) gives an empty list or nothing.
std::vector<std::string> audio_inputs(const Sender<SoundCommand>& sound_tx,
                                      std::chrono::milliseconds timeout = SOUND_QUERY_TIMEOUT);
std::optional<std::string> virtual_mic_device(
    const Sender<SoundCommand>& sound_tx, std::chrono::milliseconds timeout = SOUND_QUERY_TIMEOUT);

// Seconds, or nothing for a missing or unrecognised file.
std::optional<double> sound_duration(const std::string& path);

}  // namespace fw
