// The sound thread on a thread of its own, as the program runs it, for tests and benchmarks.
#pragma once

#include <thread>

#include "core/clock.h"
#include "core/queue.h"
#include "engine/engine_event.h"
#include "platform/audio_host.h"
#include "sound/sound_engine.h"
#include "support/recording_event_sink.h"

namespace fw::test {

class SoundThread {
public:
    // host must outlive the thread. virtual_mic: whether the route is wanted from the start.
    SoundThread(AudioHost& host, bool virtual_mic);
    ~SoundThread() { stop(); }
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;

    void send(SoundCommand command) { m_commands.send(std::move(command)); }
    // A sender of the thread's own queue: stop() waits for every copy to be gone.
    const Sender<SoundCommand>& commands() const { return m_commands; }
    // What the thread tells the engine.
    Receiver<EngineEvent>& engine_events() { return m_engine_rx; }
    // What the thread emits to the page.
    RecordingEventSink& page_events() { return m_page_events; }

    // Drops this sender and waits for the thread, which ends once every sender is gone.
    void stop();

private:
    SteadyClock m_clock;
    RecordingEventSink m_page_events;
    Sender<SoundCommand> m_commands;
    Sender<EngineEvent> m_engine_tx;
    Receiver<EngineEvent> m_engine_rx;
    std::thread m_thread;
};

}  // namespace fw::test
