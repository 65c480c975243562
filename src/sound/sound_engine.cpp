/*
 * Runs the sound thread. SoundEngine waits on the command queue with a timeout chosen from its
 * state and applies each command to the board. After every wake-up it does housekeeping: it
 * refills voices, pauses or closes idle headphones, checks and rebuilds the virtual-microphone
 * route, and reports playback progress. Mixers are shared with the real-time callbacks and are
 * only touched through try_with; voices taken out of them go into local vectors that are destroyed
 * after the lock is released. sound_thread_main builds the engine and re-enters run after any
 * std::exception, until the queue disconnects.
 */
#include "sound/sound_engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <type_traits>

#include "sound/device_names.h"

namespace fw {

namespace {

const char* const HEADPHONES_LOST = "a saída do fone caiu; reabre no próximo som";

bool is_preview(const Voice& v) { return v.page == PREVIEW_ID && v.key == PREVIEW_ID; }

// A 32-bit float written with its own shortest digits (0.1f as 0.1, not 0.10000000149...).
nlohmann::ordered_json float_json(float value) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    // Falls back to the widened double when the digits do not fit in buf.
    if (ec != std::errc()) return static_cast<double>(value);
    *end = '\0';
    // strtod gives the double nearest the float's shortest decimal form, so the JSON holds that
    // short decimal rather than the float's exact binary value.
    return std::strtod(buf, nullptr);
}

}  // namespace

nlohmann::ordered_json progress_payload(const std::vector<SoundProgress>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const SoundProgress& p : list) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["page"] = p.page;
        item["key"] = p.key;
        // A missing or non-finite progress is sent as null, never as a number.
        item["progress"] = p.progress && std::isfinite(*p.progress)
                               ? float_json(*p.progress)
                               : nlohmann::ordered_json(nullptr);
        out.push_back(std::move(item));
    }
    return out;
}

void emit_sound_progress(EventSink& events, const std::vector<SoundProgress>& list) {
    // Exceptions are swallowed, so a failed emit never reaches the sound loop.
    try {
        events.emit_to("editor", "sound-progress", progress_payload(list));
    } catch (...) {
    }
}

SoundEngine::SoundEngine(AudioHost& host, const Clock& clock, Sender<EngineEvent> engine_tx,
                         ProgressReporter reporter, std::optional<std::string> mic_device,
                         bool virtual_mic)
    : m_host(host),
      m_clock(clock),
      m_engine_tx(std::move(engine_tx)),
      m_reporter(std::move(reporter)),
      m_mic_device(std::move(mic_device)),
      m_virtual_mic(virtual_mic) {}

std::optional<std::uint64_t> SoundEngine::receive_timeout_ms() const {
    // An idle route wakes the thread itself when a recorder comes or a stream fails; a failed
    // one waits for its examination. Paused headphones wait for the next sound.
    const bool route_idle = m_board.route && m_board.route->idle() && m_board.route->healthy();
    const bool phones_running = m_board.headphones && !m_board.headphones->paused;
    // Blocks with no timeout when neither running headphones nor an active route need attention,
    // for example with the headphones paused and the virtual mic off, or with a healthy idle
    // route.
    if (!phones_running && (!m_virtual_mic || route_idle)) return std::nullopt;
    const std::uint64_t poll = m_progress_active ? PROGRESS_POLL_MS : IDLE_POLL_MS;
    // Pending feeds shorten the poll to at most REFILL_POLL_MS, so refill_voices runs at least
    // that often.
    return m_board.feeds.empty() ? poll : std::min(poll, REFILL_POLL_MS);
}

void SoundEngine::run(Receiver<SoundCommand>& inbox) {
    // The waker lets a route built later wake this blocking receive from another thread.
    m_wake = [waker = inbox.waker()] { waker.wake(); };
    while (true) {
        const auto timeout = receive_timeout_ms();
        auto command =
            timeout ? inbox.receive_for(std::chrono::milliseconds(*timeout)) : inbox.receive();
        // A timeout yields no command but still runs housekeeping; the loop ends only when nothing
        // was received and the queue is disconnected.
        if (!command && inbox.disconnected()) return;
        if (command) dispatch(std::move(*command));
        housekeeping();
    }
}

void SoundEngine::report_error(const std::string& text) { m_printed_errors.print("som", text); }

std::vector<std::string> SoundEngine::list_inputs() {
    std::vector<std::string> names;
    auto devices = m_host.devices();
    // A failed device listing yields an empty list.
    if (!devices) return names;
    for (const AudioDevice& d : *devices) {
        if (d.can_input && !d.name.empty() && !is_virtual_device_name(d.name)) {
            names.push_back(d.name);
        }
    }
    return names;
}

void SoundEngine::dispatch(SoundCommand command) {
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            // Declared inside the visitor, so its voices are destroyed when the lambda returns,
            // after every try_with has released the mixer lock.
            std::vector<Voice> released;  // freed after the locks are released
            if constexpr (std::is_same_v<T, sound_command::Play>) {
                // A failed or poisoned headphones output is dropped before play_sound runs, so the
                // board then holds no such output.
                drop_broken_headphones();
                auto played = play_sound(m_host, m_board, c.page, c.key, c.sound, true);
                if (!played) report_error(played.error().text);
            } else if constexpr (std::is_same_v<T, sound_command::Preview>) {
                // The preview is forced to play once in Restart mode and is filed under
                // PREVIEW_ID, which report_progress skips.
                Sound once = c.sound;
                once.looped = false;
                once.hold = false;
                once.mode = SoundMode::Restart;
                drop_broken_headphones();
                auto played = play_sound(m_host, m_board, PREVIEW_ID, PREVIEW_ID, once, false);
                if (!played) report_error(played.error().text);
            } else if constexpr (std::is_same_v<T, sound_command::StopKey>) {
                auto stop = [&](Mixer& m) {
                    // For StopKey, only voices with hold are removed; the key's other voices play
                    // out.
                    remove_key_voices(m, c.page, c.key, released, KeyVoices::Held);
                };
                if (m_board.headphones) m_board.headphones->mixer->try_with(stop);
                if (m_board.route) m_board.route->sink.mixer->try_with(stop);
            } else if constexpr (std::is_same_v<T, sound_command::StopAll>) {
                auto stop = [&](Mixer& m) {
                    std::move(m.voices.begin(), m.voices.end(), std::back_inserter(released));
                    m.voices.clear();
                };
                if (m_board.headphones) m_board.headphones->mixer->try_with(stop);
                if (m_board.route) m_board.route->sink.mixer->try_with(stop);
            } else if constexpr (std::is_same_v<T, sound_command::SetBoardVolume>) {
                // Kept in m_board so that a route built later starts with the same master gain.
                m_board.master = percent_gain(c.percent);
                auto set = [&](Mixer& m) { m.master = m_board.master; };
                if (m_board.headphones) m_board.headphones->mixer->try_with(set);
                if (m_board.route) m_board.route->sink.mixer->try_with(set);
            } else if constexpr (std::is_same_v<T, sound_command::SetVirtualMic>) {
                m_virtual_mic = c.on;
                // Clearing the check time makes the next keep_route examine the route at once.
                m_route_check_at.reset();
            } else if constexpr (std::is_same_v<T, sound_command::SetMicDevice>) {
                m_mic_device = c.name;
                m_route_check_at.reset();
            } else if constexpr (std::is_same_v<T, sound_command::GetVirtualMicDevice>) {
                auto sink = find_virtual_mic_sink(m_host);
                c.reply.send(sink ? std::optional<std::string>(sink->name) : std::nullopt);
            } else {
                static_assert(std::is_same_v<T, sound_command::ListInputs>);
                c.reply.send(list_inputs());
            }
        },
        command);
}

void SoundEngine::housekeeping() {
    const std::uint64_t now = m_clock.now_ms();
    refill_voices(m_board);
    keep_headphones(now);
    keep_route(now);
    // A route that runs again examines its microphone at the next pass.
    if (m_board.route && m_board.route->pace()) m_route_check_at.reset();
    report_progress(now);
}

bool SoundEngine::drop_broken_headphones() {
    if (!m_board.headphones) return false;
    const OutputStream& out = *m_board.headphones;
    // A mixer whose lock broke would keep the headphones silent: reopen it like a failed stream.
    if (!out.error_flag->load() && !out.mixer->poisoned()) return false;
    m_board.headphones.reset();
    // Clearing the idle timer lets a reopened output count its idle time afresh.
    m_idle_since.reset();
    report_error(HEADPHONES_LOST);
    return true;
}

void SoundEngine::keep_headphones(std::uint64_t now) {
    if (drop_broken_headphones() || !m_board.headphones) return;
    OutputStream& out = *m_board.headphones;
    if (out.paused) return;
    std::vector<Voice> released;
    bool empty = false;
    // Ended voices land in released and are freed when the function returns, outside the lock.
    out.mixer->try_with([&](Mixer& m) {
        collect_ended(m, released);
        empty = m.voices.empty();
    });
    if (!empty) {
        m_idle_since.reset();
        return;
    }
    // Idle time counts from the first pass that finds no voices, and any voice resets it. If idle
    // since 5000, the output is paused or closed at 5000 + OUTPUT_IDLE_CLOSE_MS.
    if (!m_idle_since) m_idle_since = now;
    if (now - *m_idle_since < OUTPUT_IDLE_CLOSE_MS) return;
    m_idle_since.reset();
    // Where the system lets the device sleep under a paused stream, the output waits paused:
    // the next sound then starts without opening a stream.
    if (m_host.pause_releases_device() && out.stream->set_paused(true)) {
        out.paused = true;
    } else {
        // A host where pausing keeps the device, or a pause that failed, closes the stream
        // instead.
        m_board.headphones.reset();
    }
}

bool SoundEngine::route_capture_matches() {
    const auto& captured = m_board.route->capture_name;
    // A configured name equal to the captured one matches without asking the host for devices.
    if (m_mic_device && captured && *m_mic_device == *captured) return true;
    auto input = find_input_device(m_host, m_mic_device);
    // When no input is found, only a route that captures nothing matches; otherwise the resolved
    // input's name must equal the captured one.
    if (!input) return !captured;
    return captured && *captured == input->name;
}

void SoundEngine::keep_route(std::uint64_t now) {
    if (!m_virtual_mic) {
        m_board.route.reset();
        return;
    }
    if (m_board.route) {
        std::vector<Voice> released;
        // Ended voices are collected on every pass, even when the examination below is not yet
        // due.
        m_board.route->sink.mixer->try_with([&](Mixer& m) { collect_ended(m, released); });
    }
    // Examinations are spaced by ROUTE_CHECK_INTERVAL_MS. The time is set before building, so a
    // failed build is retried only at the next interval.
    if (m_route_check_at && now - *m_route_check_at < ROUTE_CHECK_INTERVAL_MS) return;
    m_route_check_at = now;

    if (m_board.route) {
        const VirtualMicRoute& route = *m_board.route;
        // An idle route captures nothing: which microphone it should capture is asked when it
        // runs again, and meanwhile the system is left alone.
        if (route.healthy() && (route.idle() || route_capture_matches())) return;
    }
    m_board.route.reset();
    if (!find_virtual_mic_sink(m_host)) {
        // Turning the virtual mic off here means VirtualMicMissing is sent once; the next pass
        // then just drops the route.
        m_virtual_mic = false;
        m_engine_tx.send(engine_event::VirtualMicMissing{});
        return;
    }
    auto built = VirtualMicRoute::build(m_host, m_mic_device, m_board.master, m_wake);
    if (built) {
        m_board.route = std::move(*built);
    } else {
        report_error(built.error().text);
    }
}

void SoundEngine::report_progress(std::uint64_t now) {
    std::vector<SoundProgress> list;
    list.reserve(VOICE_LIMIT);
    if (m_board.headphones) {
        m_board.headphones->mixer->try_with([&](Mixer& m) {
            // Walks newest first, so when a key has several voices its newest one is reported and
            // the older ones are skipped.
            for (auto it = m.voices.rbegin(); it != m.voices.rend(); ++it) {
                if (is_preview(*it)) continue;
                bool seen = false;
                for (const SoundProgress& p : list)
                    seen = seen || (p.page == it->page && p.key == it->key);
                if (seen) continue;
                SoundProgress entry{it->page, it->key, std::nullopt};
                if (it->total) entry.progress = voice_progress(it->played, *it->total);
                list.push_back(entry);
            }
        });
    }
    if (!list.empty()) {
        // Reports are spaced by PROGRESS_MIN_GAP_MS, and a throttled pass sends nothing.
        if (m_progress_sent_at && now - *m_progress_sent_at < PROGRESS_MIN_GAP_MS) return;
        m_progress_sent_at = now;
        m_progress_active = true;
        m_reporter(std::move(list));
    } else if (m_progress_active) {
        m_progress_active = false;
        m_reporter({});
    }
}

void sound_thread_main(Receiver<SoundCommand> inbox, Sender<EngineEvent> engine_tx,
                       EventSink& events, AudioHost& host, const Clock& clock,
                       std::optional<std::string> mic_device, bool virtual_mic) {
    SoundEngine engine(
        host, clock, std::move(engine_tx),
        [&events](std::vector<SoundProgress> list) { emit_sound_progress(events, list); },
        std::move(mic_device), virtual_mic);
    // An unexpected failure is logged and the loop goes on with the state it has.
    while (true) {
        try {
            // run returns only once the queue disconnects; after a std::exception the same engine,
            // with its board, runs again.
            engine.run(inbox);
            return;
        } catch (const std::exception& e) {
            log_area("som", e.what());
        }
    }
}

}  // namespace fw
