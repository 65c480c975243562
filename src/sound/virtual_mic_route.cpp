/*
 * Finds the sink and input devices for the virtual-microphone route, builds the route's streams
 * and, on each pace, pauses or resumes them. The choice depends on whether the sink is recorded
 * and whether the mixer holds voices. build shares one ring between the capture state and the
 * sink's output stream, and passes wake to the error callbacks and the recorder watch. healthy and
 * pace then read the flags and state that those streams and callbacks set.
 */
#include "sound/virtual_mic_route.h"

#include "sound/device_names.h"
#include "sound/dsp.h"

namespace fw {

std::optional<AudioDevice> find_virtual_mic_sink(AudioHost& host) {
    auto devices = host.devices();
    if (!devices) return std::nullopt;
    std::optional<AudioDevice> second;
    for (const AudioDevice& d : *devices) {
        if (!d.can_output) continue;
        // A first-choice device returns at once even when a second-choice one came earlier; of the
        // second choices, only the first found is kept.
        if (is_first_choice_sink_name(d.name)) return d;
        if (!second && is_second_choice_sink_name(d.name)) second = d;
    }
    return second;
}

std::optional<AudioDevice> find_input_device(AudioHost& host,
                                             const std::optional<std::string>& mic_device) {
    if (mic_device) {
        auto devices = host.devices();
        if (devices) {
            for (const AudioDevice& d : *devices) {
                if (d.can_input && d.name == *mic_device) return d;
            }
        }
    }
    // Reached when no name is given, the device list fails or no input device has that exact name.
    return host.default_input();
}

Result<VirtualMicRoute> VirtualMicRoute::build(AudioHost& host,
                                               const std::optional<std::string>& mic_device,
                                               float master, std::function<void()> wake) {
    auto sink_device = find_virtual_mic_sink(host);
    if (!sink_device) return Error{"mic virtual: driver não encontrado"};
    // One reading of the sink's configuration sizes the ring and opens the stream, so both
    // always agree.
    auto sink_config = host.default_output_config(*sink_device);
    if (!sink_config) return Error{"mic virtual: " + sink_config.error().text};

    VirtualMicRoute route;
    route.ring = make_shared_mic_ring(sink_config->sample_rate, sink_config->channels);
    auto input = find_input_device(host, mic_device);
    if (input) route.capture_name = input->name;
    route.capture_error = std::make_shared<std::atomic<bool>>(false);

    // A virtual input gets no capture stream, so only the voices reach the sink, yet capture_name
    // still records that input.
    if (input && !is_virtual_device_name(input->name)) {
        auto capture_config = host.default_input_config(*input);
        if (!capture_config) return Error{"mic virtual, captura: " + capture_config.error().text};
        auto state = std::make_shared<CaptureState>(
            capture_config->sample_rate, capture_config->channels, sink_config->sample_rate,
            sink_config->channels, route.ring);
        InputCallback data = [state](std::span<const float> samples) {
            mic_input_callback(*state, samples);
        };
        StreamErrorCallback on_error = [flag = route.capture_error,
                                        wake](const StreamError& error) {
            stream_error_callback(*flag, error);
            if (wake && flag->load()) wake();
        };
        auto capture = host.open_input(*input, *capture_config, std::move(data),
                                       std::move(on_error), StreamRouting::Pinned);
        if (!capture) return Error{"mic virtual, captura: " + capture.error().text};
        route.capture = std::move(*capture);
    }

    // The sink opens after the capture, so a sink failure drops the route together with its
    // capture.
    auto sink = open_output_stream(host, *sink_device, *sink_config, master, route.ring, wake);
    if (!sink) return sink.error();
    route.sink = std::move(*sink);
    // Without a watch the route runs as long as it lives.
    auto watch = host.watch_recorders(*sink_device, std::move(wake));
    if (watch) route.recorders = std::move(*watch);
    return route;
}

bool VirtualMicRoute::healthy() const {
    return !sink.error_flag->load() && !capture_error->load() && !sink.mixer->poisoned();
}

bool VirtualMicRoute::pace() {
    // Taken before any change, so the return reports only a change from idle to running.
    const bool was_idle = idle();
    // Without a watch the sink counts as always recorded.
    const bool recorded = !recorders || recorders->recorded();
    bool voices = false;
    sink.mixer->try_with([&](Mixer& m) { voices = !m.voices.empty(); });
    // capture_paused equal to recorded means the capture is in the wrong state, for example paused
    // while recorded. A failed set_paused leaves capture_paused unchanged, so the next pace tries
    // again.
    if (capture && capture_paused == recorded) {
        ring->try_with([](MicRingBuffer& r) { r.clear(); });
        if (capture->set_paused(!recorded)) capture_paused = !recorded;
    }
    // The sink keeps running while voices remain, even after recording stops.
    const bool sink_idle = !recorded && !voices;
    if (sink.stream && sink.paused != sink_idle) {
        if (sink.stream->set_paused(sink_idle)) sink.paused = sink_idle;
    }
    return was_idle && !idle();
}

}  // namespace fw
