/*
 * Runs the engine's event loop. Each event from the queue is first published to the shared state
 * and the pages. It is then handed to the Engine along with the elapsed milliseconds, and the
 * resulting outputs are routed to the device, audio and sound queues or run as actions. Engine
 * timers come from next_deadline, which bounds the receive wait, and a timeout becomes a Tick.
 * Every event that is not a Tick is followed by an extra Tick at the same instant, so deadlines
 * that fall due are served at once.
 */
#include "engine/engine_thread.h"

#include <chrono>
#include <optional>
#include <utility>

#include "core/overloaded.h"
#include "core/realtime_slice.h"
#include "engine/engine.h"

namespace fw {

namespace {

// The page may be gone or the shell closing; the loop goes on either way.
void emit(EventSink& sink, std::string_view event, const nlohmann::ordered_json& payload) {
    try {
        sink.emit_all(event, payload);
    } catch (...) {
    }
}

// Stores the deck's connection and firmware in the shared state, then tells the pages.
void publish(const EngineEvent& event, AppState& state, EventSink& sink) {
    if (std::holds_alternative<engine_event::Connected>(event)) {
        state.connected.store(true);
        emit(sink, "device-status", true);
    } else if (std::holds_alternative<engine_event::Disconnected>(event)) {
        state.connected.store(false);
        emit(sink, "device-status", false);
        // On disconnect the stored firmware is cleared and the pages get null, so no version
        // outlives the connection.
        state.firmware.set(std::nullopt);
        emit(sink, "firmware", nullptr);
    } else if (const auto* device = std::get_if<engine_event::Device>(&event)) {
        if (const auto* hello = std::get_if<device_message::Hello>(&device->message)) {
            state.firmware.set(hello->version);
            emit(sink, "firmware", hello->version);
        }
    }
}

}  // namespace

void engine_thread_main(EngineThreadStart start, AppState& state, EventSink& sink,
                        ActionRunner& runner, const Clock& clock) {
    Engine engine(std::move(start.config), start.config_invalid);
    const std::uint64_t t0 = clock.now_ms();
    // Times are relative to the thread's start, so the engine's millisecond values begin near 0
    // rather than at the clock's epoch.
    auto now = [&] { return clock.now_ms() - t0; };
    Receiver<EngineEvent>& inbox = start.events;
    // The thread may run in the real-time class: a flood of events must not keep it busy.
    RealtimeSlice slice;

    for (;;) {
        slice.pace();
        std::optional<EngineEvent> event;
        if (auto deadline = engine.next_deadline()) {
            const std::uint64_t at = now();
            // A deadline already past gives a zero wait and receive_for returns at once; for
            // example, deadline 5000 checked at 5030 waits 0 ms instead of wrapping the unsigned
            // subtraction.
            const std::uint64_t wait = *deadline > at ? *deadline - at : 0;
            event = inbox.receive_for(std::chrono::milliseconds(wait));
            if (!event) {
                // A timeout with every sender gone ends the thread; otherwise the timeout counts
                // as the timer firing.
                if (inbox.disconnected()) return;
                event = engine_event::Tick{};
            }
        } else {
            // With no timer running the thread blocks until an event arrives; an empty result
            // means the queue has no senders left.
            event = inbox.receive();
            if (!event) return;
        }

        // Publishing must come before handle, because handle consumes the event by move.
        publish(*event, state, sink);

        const std::uint64_t at = now();
        const bool tick = std::holds_alternative<engine_event::Tick>(*event);
        Engine::Outputs outputs = engine.handle(std::move(*event), at);
        // The follow-up Tick lets the engine settle its timers at the same instant, and its
        // outputs are appended so they run after the event's own.
        if (!tick) {
            Engine::Outputs more = engine.handle(engine_event::Tick{}, at);
            outputs.insert(outputs.end(), std::make_move_iterator(more.begin()),
                           std::make_move_iterator(more.end()));
        }

        // Outputs are carried out in the order handle returned them; actions run synchronously
        // here, so a slow action delays the next event.
        for (EngineOutput& output : outputs) {
            std::visit(
                Overloaded{
                    [&](engine_output::Device& d) { start.device_tx.send(std::move(d.command)); },
                    [&](engine_output::Run& r) { runner.run(r.action); },
                    [&](engine_output::Audio& a) { start.audio_tx.send(std::move(a.command)); },
                    [&](engine_output::Sound& s) { start.sound_tx.send(std::move(s.command)); },
                },
                output);
        }
    }
}

}  // namespace fw
