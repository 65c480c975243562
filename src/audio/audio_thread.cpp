/*
 * Runs the audio side of the program as one loop: it blocks on the audio queue, drains every
 * command already waiting into a batch, drops superseded volume changes, carries out the rest
 * against the PropertyHost, then rereads the microphone and tells the engine when its all-muted
 * state flips. Listeners on the system object and on the current default input feed the same queue
 * through on_audio_property_changed, so device switches and outside volume or mute edits also wake
 * the loop. MicMemory, kept per device id, holds the levels that let a mute done by volume 0 be
 * undone. Errors are printed through m_printed_errors, never sent to the engine.
 */
#include "audio/audio_thread.h"

#include <exception>
#include <utility>

namespace fw {

namespace {

// Merges several lambdas into one visitor, so std::visit picks the lambda by alternative type; the
// deduction guide below lets it be built from lambdas without naming their types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The input properties watched on the default input device; a change to any of them posts
// PropertyChanged, so the batch ends with a refresh of the mute state.
constexpr std::uint32_t mic_selectors[] = {selector::mute, selector::volume_scalar,
                                           selector::virtual_main_volume};

// Maps the 0..100 percent to the scalar the host writes, for example 75 becomes 0.75.
float gain(std::uint8_t percent) { return static_cast<float>(percent) / 100.0f; }

bool live(const MicState& state) { return !state.muted && state.volume >= mic_live_level; }

}  // namespace

// Example: [SetVolume Master 10, ToggleMicMute, SetVolume Master 40, SetVolume Mic 5] is walked
// from the end; Mic 5 and Master 40 are recorded first, Master 10 is then found superseded, and
// the result is [ToggleMicMute, SetVolume Master 40, SetVolume Mic 5]. Other command kinds are
// never dropped, even when repeated.
std::vector<AudioCommand> next_volume_command(std::vector<AudioCommand> batch) {
    // Walk backwards so the first SetVolume met for a target is its last one.
    std::vector<const PotTarget*> seen;
    // seen points into batch, which is not touched until the second pass, so the pointers stay
    // valid while it is filled.
    std::vector<bool> keep(batch.size(), true);
    // i-- > 0 visits size-1 down to 0 without the unsigned index wrapping; an empty batch runs
    // zero times.
    for (std::size_t i = batch.size(); i-- > 0;) {
        const auto* volume = std::get_if<audio_command::SetVolume>(&batch[i]);
        if (!volume) continue;
        bool superseded = false;
        for (const PotTarget* target : seen) {
            if (*target == volume->target) {
                superseded = true;
                break;
            }
        }
        if (superseded) {
            keep[i] = false;
        } else {
            seen.push_back(&volume->target);
        }
    }
    // Moving survivors in index order keeps their relative order.
    std::vector<AudioCommand> kept;
    kept.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (keep[i]) kept.push_back(std::move(batch[i]));
    }
    return kept;
}

// One changed address matching the device list or the default input is enough for DevicesChanged,
// which moves the input listeners; any other change only asks for a mute-state refresh. context is
// the Sender given at registration.
std::int32_t on_audio_property_changed(AudioObjectId, std::uint32_t count,
                                       const PropertyAddress* addresses, void* context) noexcept {
    bool devices = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (addresses[i].selector == selector::devices ||
            addresses[i].selector == selector::default_input) {
            devices = true;
            break;
        }
    }
    const auto* audio_tx = static_cast<const Sender<AudioCommand>*>(context);
    try {
        if (devices) {
            audio_tx->send(audio_command::DevicesChanged{});
        } else {
            audio_tx->send(audio_command::PropertyChanged{});
        }
    } catch (...) {
        // Only allocation can fail here; the notification is dropped.
    }
    // The host is told ok whatever happened to the send.
    return property_status::ok;
}

AudioThread::AudioThread(PropertyHost& host, Sender<EngineEvent> engine_tx,
                         Sender<AudioCommand>& listener_context)
    : m_host(host), m_engine_tx(std::move(engine_tx)), m_listener_context(listener_context) {}

// Both system listeners must register; if either fails, m_degraded makes step drain the queue but
// carry nothing out. When the second fails, the first stays registered.
bool AudioThread::start() {
    for (std::uint32_t sel : {selector::default_input, selector::devices}) {
        auto added = m_host.add_listener(system_object, {sel, scope::global, element_main},
                                         on_audio_property_changed, &m_listener_context);
        if (!added) {
            log_area("áudio indisponível", listener_error_text(added.error().status, sel));
            m_degraded = true;
            return false;
        }
    }
    watch_default_input();
    // Sends the first MicMuted, since m_last_mic_muted starts empty.
    refresh_mic_state();
    return true;
}

// receive blocks and yields nothing only when no sender is left, which ends the loop; try_receive
// then drains without blocking, so a burst of pot moves becomes one batch and only the last volume
// per target is written.
bool AudioThread::step(Receiver<AudioCommand>& audio_rx) {
    std::optional<AudioCommand> first = audio_rx.receive();
    if (!first) return false;
    std::vector<AudioCommand> batch;
    batch.push_back(std::move(*first));
    while (std::optional<AudioCommand> more = audio_rx.try_receive()) {
        batch.push_back(std::move(*more));
    }
    if (!m_degraded) run_batch(std::move(batch));
    return true;
}

// Each command's error is printed on its own; the refresh runs once after every write, so one
// MicMuted at most covers the whole batch.
void AudioThread::run_batch(std::vector<AudioCommand> batch) {
    for (const AudioCommand& command : next_volume_command(std::move(batch))) {
        report(carry_out(command));
    }
    refresh_mic_state();
}

// Returns the error text, or nothing on success or when the command has nothing to do here: None
// and Soundboard targets and PropertyChanged are no-ops.
std::optional<std::string> AudioThread::carry_out(const AudioCommand& command) {
    using Outcome = std::optional<std::string>;
    return std::visit(
        Overloaded{
            [&](const audio_command::SetVolume& c) -> Outcome {
                return std::visit(
                    Overloaded{
                        [](const pot_target::None&) -> Outcome { return std::nullopt; },
                        [&](const pot_target::Master&) { return set_master_volume(c.percent); },
                        [&](const pot_target::Mic&) { return set_mic_volume(c.percent); },
                        [](const pot_target::App&) -> Outcome {
                            return "volume por app: só no Windows";
                        },
                        [](const pot_target::Soundboard&) -> Outcome { return std::nullopt; },
                    },
                    c.target);
            },
            [&](const audio_command::ToggleMicMute&) { return toggle_mic_mute(); },
            [](const audio_command::SetOutput&) -> Outcome {
                return "trocar saída de áudio: só no Windows";
            },
            // The refresh that ends the batch reads the new state.
            [](const audio_command::PropertyChanged&) -> Outcome { return std::nullopt; },
            [&](const audio_command::DevicesChanged&) -> Outcome {
                watch_default_input();
                return std::nullopt;
            },
        },
        command);
}

// The default output is read on every call, so a volume follows the current output device without
// a listener.
std::optional<std::string> AudioThread::set_master_volume(std::uint8_t percent) {
    auto device = read_system_device(m_host, selector::default_output);
    if (!device) return device.error().text;
    const PropertyAddress volume{selector::virtual_main_volume, scope::output, element_main};
    if (!m_host.has(*device, volume)) {
        return "saída sem controle de volume: " + device_string_property(m_host, *device);
    }
    auto written = m_host.set_f32(*device, volume, gain(percent));
    if (!written) return write_error_text(written.error().status, volume.selector);
    return std::nullopt;
}

// While a device is muted by volume (muted_level set), the new level is only stored and applied by
// the next unmute. Example: muted_level 0.6, SetVolume Mic 30 stores 0.3, the device stays at 0,
// and the unmute restores 0.3.
std::optional<std::string> AudioThread::set_mic_volume(std::uint8_t percent) {
    const float level = gain(percent);
    std::optional<std::string> first_error;
    for (const MicState& state : read_mic_state(m_host)) {
        MicMemory& memory = m_mic_memory[state.id];
        // Muted by volume: the new level waits for the unmute.
        if (memory.muted_level) {
            memory.muted_level = level;
            continue;
        }
        auto applied = apply_mic_op(m_host, state.id, mic_op::Volume{level});
        if (!applied && !first_error) first_error = applied.error().text;
    }
    return first_error;
}

// Decides once for every device: if any is live, all are muted, else all are unmuted. A device
// whose mute cannot be set is muted by writing volume 0 after saving its volume in muted_level.
std::optional<std::string> AudioThread::toggle_mic_mute() {
    const std::vector<MicState> states = read_mic_state(m_host);
    bool any_live = false;
    for (const MicState& state : states) any_live = any_live || live(state);

    std::optional<std::string> first_error;
    for (const MicState& state : states) {
        MicMemory& memory = m_mic_memory[state.id];
        std::vector<MicOp> ops;
        if (any_live) {
            if (state.mute_settable) {
                ops.push_back(mic_op::Mute{true});
            } else {
                memory.muted_level = state.volume;
                ops.push_back(mic_op::Volume{0.0f});
            }
        } else {
            // The saved level is taken out so it is used once. Example: muted_level 0.6 restores
            // 0.6; muted_level 0.002, below mic_live_level, falls back to last_level, and with
            // neither the device goes to 1.0.
            const std::optional<float> taken = std::exchange(memory.muted_level, std::nullopt);
            float restore = 1.0f;
            if (taken && *taken >= mic_live_level) {
                restore = *taken;
            } else if (memory.last_level) {
                restore = *memory.last_level;
            }
            // Only what keeps the device from being live is changed: a muted device at 0.4 is just
            // unmuted and keeps 0.4.
            if (state.muted) ops.push_back(mic_op::Mute{false});
            if (state.volume < mic_live_level) ops.push_back(mic_op::Volume{restore});
        }
        // Every operation runs even after a failure; the first error is the command's.
        for (const MicOp& op : ops) {
            auto applied = apply_mic_op(m_host, state.id, op);
            if (!applied && !first_error) first_error = applied.error().text;
        }
    }
    return first_error;
}

// A failed read of the default input counts as no device: the listeners come off the old device
// and none are added. Same device, or no device with none watched, returns early.
void AudioThread::watch_default_input() {
    auto device = read_system_device(m_host, selector::default_input);
    if (device && m_watched_input == *device) return;
    if (!device && !m_watched_input) return;

    // A failed registration change is not reported and does not stop the others.
    if (m_watched_input) {
        for (std::uint32_t sel : mic_selectors) {
            const PropertyAddress address{sel, scope::input, element_main};
            // Only properties the device exposes are touched, for removal as for adding.
            if (!m_host.has(*m_watched_input, address)) continue;
            auto removed = m_host.remove_listener(*m_watched_input, address,
                                                  on_audio_property_changed, &m_listener_context);
            static_cast<void>(removed);
        }
    }
    if (device) {
        for (std::uint32_t sel : mic_selectors) {
            const PropertyAddress address{sel, scope::input, element_main};
            if (!m_host.has(*device, address)) continue;
            auto added = m_host.add_listener(*device, address, on_audio_property_changed,
                                             &m_listener_context);
            static_cast<void>(added);
        }
    }
    m_watched_input = device ? std::optional<AudioObjectId>(*device) : std::nullopt;
}

// A device at or above mic_live_level gets its volume in last_level and loses muted_level, since
// it is no longer muted by volume. all_muted needs at least one device and none live, so no device
// counts as not muted. MicMuted is sent only on a change.
void AudioThread::refresh_mic_state() {
    const std::vector<MicState> states = read_mic_state(m_host);
    bool all_muted = !states.empty();
    for (const MicState& state : states) {
        MicMemory& memory = m_mic_memory[state.id];
        if (state.volume >= mic_live_level) {
            memory.last_level = state.volume;
            memory.muted_level.reset();
        }
        if (live(state)) all_muted = false;
    }
    if (m_last_mic_muted != all_muted) {
        m_last_mic_muted = all_muted;
        m_engine_tx.send(engine_event::MicMuted{all_muted});
    }
}

void AudioThread::report(const std::optional<std::string>& error) {
    if (error) m_printed_errors.print("áudio", *error);
}

// A failed start or a throwing step is logged and the loop goes on; only step returning false ends
// the thread.
void audio_thread_main(PropertyHost& host, Sender<EngineEvent> engine_tx,
                       Sender<AudioCommand> audio_tx, Receiver<AudioCommand> audio_rx) {
    // The listeners on the system object are never removed, so their context is never freed.
    auto* listener_context = new Sender<AudioCommand>(std::move(audio_tx));
    AudioThread thread(host, std::move(engine_tx), *listener_context);
    try {
        thread.start();
    } catch (const std::exception& e) {
        log_area("áudio", e.what());
    }
    for (;;) {
        try {
            if (!thread.step(audio_rx)) return;
        } catch (const std::exception& e) {
            log_area("áudio", e.what());
        }
    }
}

}  // namespace fw
