// The sound thread's state and loop: commands, housekeeping and progress reports.
// Thread: ferrowave-sound. Owns: the headphone output, the route, the error set.
// Inbox: SoundCommand. Sends: EngineEvent (virtual mic missing), "sound-progress".
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/log.h"
#include "core/queue.h"
#include "engine/engine_event.h"
#include "platform/audio_host.h"
#include "sound/board.h"
#include "sound/sound_command.h"

namespace fw {

constexpr std::uint64_t PROGRESS_POLL_MS = 200;
constexpr std::uint64_t IDLE_POLL_MS = 500;
constexpr std::uint64_t PROGRESS_MIN_GAP_MS = 200;
constexpr std::uint64_t OUTPUT_IDLE_CLOSE_MS = 1000;
constexpr std::uint64_t ROUTE_CHECK_INTERVAL_MS = 1000;
// Receive timeout while voices are decoded ahead: well within DECODE_AHEAD_MS.
constexpr std::uint64_t REFILL_POLL_MS = 100;

struct SoundProgress {
    std::uint64_t page = 0;
    std::uint64_t key = 0;
    std::optional<float> progress;  // absent when the length is unknown
    bool operator==(const SoundProgress&) const = default;
};

// The "sound-progress" payload: [{"page", "key", "progress"}], null for absent or non-finite.
nlohmann::ordered_json progress_payload(const std::vector<SoundProgress>& list);

// Emits "sound-progress" to the window "editor" only; failures are ignored.
void emit_sound_progress(EventSink& events, const std::vector<SoundProgress>& list);

using ProgressReporter = std::function<void(std::vector<SoundProgress>)>;

class SoundEngine {
public:
    SoundEngine(AudioHost& host, const Clock& clock, Sender<EngineEvent> engine_tx,
                ProgressReporter reporter, std::optional<std::string> mic_device, bool virtual_mic);

    // Receives, dispatches and keeps house until every sender of the queue is gone.
    void run(Receiver<SoundCommand>& inbox);

    // How long the next receive may wait; absent means without a deadline.
    std::optional<std::uint64_t> receive_timeout_ms() const;
    void dispatch(SoundCommand command);
    void housekeeping();
    // Decodes ahead for the playing voices; housekeeping does it too.
    void refill() { refill_voices(m_board); }

    const Board& board() const { return m_board; }
    bool virtual_mic() const { return m_virtual_mic; }
    bool progress_active() const { return m_progress_active; }

private:
    void report_error(const std::string& text);
    // Drops a headphone output whose stream failed or whose mixer broke; true when it did.
    bool drop_broken_headphones();
    void keep_headphones(std::uint64_t now);
    void keep_route(std::uint64_t now);
    void report_progress(std::uint64_t now);
    bool route_capture_matches();
    std::vector<std::string> list_inputs();

    AudioHost& m_host;
    const Clock& m_clock;
    Sender<EngineEvent> m_engine_tx;
    ProgressReporter m_reporter;
    std::optional<std::string> m_mic_device;
    bool m_virtual_mic;
    Board m_board;
    std::optional<std::uint64_t> m_idle_since;
    std::optional<std::uint64_t> m_route_check_at;
    std::optional<std::uint64_t> m_progress_sent_at;
    bool m_progress_active = false;
    PrintOnce m_printed_errors;
    // Any thread: ends the current wait, so that housekeeping follows at once.
    std::function<void()> m_wake;
};

// The thread's body; returns when the sound queue is closed.
void sound_thread_main(Receiver<SoundCommand> inbox, Sender<EngineEvent> engine_tx,
                       EventSink& events, AudioHost& host, const Clock& clock,
                       std::optional<std::string> mic_device, bool virtual_mic);

}  // namespace fw
