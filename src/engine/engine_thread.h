// The engine thread's body: feeds the engine from the engine queue, turns its timers into
// receive deadlines and carries out its outputs in order.
// Thread: ferrowave-engine. Owns: Engine. Inbox: EngineEvent.
// Sends: DeviceCommand, AudioCommand, SoundCommand; "device-status" and "firmware" to every page.
#pragma once

#include "actions/action_runner.h"
#include "audio/audio_command.h"
#include "config/config_model.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/queue.h"
#include "engine/app_state.h"
#include "engine/engine_event.h"
#include "protocol/device_message.h"
#include "sound/sound_command.h"

namespace fw {

// What setup hands the thread at its start.
struct EngineThreadStart {
    Receiver<EngineEvent> events;
    Sender<DeviceCommand> device_tx;
    Sender<AudioCommand> audio_tx;
    Sender<SoundCommand> sound_tx;
    Config config;                // the configuration in force when setup ran
    bool config_invalid = false;  // AppState's config_error held a text at start
};

// Runs until every sender of the engine queue is gone. Actions run on the calling thread.
// Throws LockPoisoned ("firmware") when the firmware lock of state is unusable.
void engine_thread_main(EngineThreadStart start, AppState& state, EventSink& sink,
                        ActionRunner& runner, const Clock& clock);

}  // namespace fw
