// The virtual microphone on each private audio server: from "Instalar" (the install command) to
// the input being listed to programs, and from an audio-server restart to the route playing
// into the device again, with the keeper bringing the device and the route back.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "platform/linux/pulse_audio_host.h"
#include "platform/linux/pulse_virtual_mic.h"
#include "sound/sound_engine.h"
#include "support/recording_event_sink.h"
#include "support/services.h"

namespace fw {
namespace {

using Clock = std::chrono::steady_clock;

bool input_listed() {
    auto devices = make_pulse_audio_host()->devices();
    if (!devices) return false;
    for (const AudioDevice& d : *devices) {
        if (d.can_input && d.name == "ferrowave Mic") return true;
    }
    return false;
}

// Whether a stream plays on the sink named sink.
bool plays_on(const test::PulseServer& pulse, const std::string& sink) {
    std::istringstream sinks(pulse.pactl("list short sinks"));
    std::string line, index, name;
    while (std::getline(sinks, line)) {
        std::istringstream(line) >> index >> name;
        if (name == sink) break;
        index.clear();
    }
    std::istringstream inputs(pulse.pactl("list short sink-inputs"));
    while (std::getline(inputs, line)) {
        std::string input, on;
        std::istringstream(line) >> input >> on;
        if (!index.empty() && on == index) return true;
    }
    return false;
}

template <class Check>
bool wait_for(Check check) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!check()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void InstallToInputListed(benchmark::State& state, test::AudioServerKind kind) {
    test::PulseServer pulse(kind);
    for (auto _ : state) {
        auto installer = make_pulse_virtual_mic();
        const auto start = Clock::now();
        if (!installer->install() || !wait_for(input_listed)) {
            state.SkipWithError("not installed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!installer->uninstall()) state.SkipWithError("not removed");
    }
}

void RestartToRoutePlaying(benchmark::State& state, test::AudioServerKind kind) {
    test::PulseServer pulse(kind);
    auto installer = make_pulse_virtual_mic();
    if (!installer->install()) return state.SkipWithError("not installed");
    auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    // As the engine does after VirtualMicMissing, once the device is back.
    installer->keep_installed([tx = sound_tx] { tx.send(sound_command::SetVirtualMic{true}); });
    auto host = make_pulse_audio_host();
    SteadyClock clock;
    test::RecordingEventSink events;
    std::thread sound([&, rx = std::move(sound_rx)]() mutable {
        sound_thread_main(std::move(rx), engine_tx, events, *host, clock, std::nullopt, true);
    });
    if (!wait_for([&] { return plays_on(pulse, "ferrowave_mic"); })) {
        state.SkipWithError("no route");
    } else {
        for (auto _ : state) {
            pulse.stop();
            if (!pulse.start()) {
                state.SkipWithError("server did not start");
                break;
            }
            const auto start = Clock::now();
            if (!wait_for([&] { return plays_on(pulse, "ferrowave_mic"); })) {
                state.SkipWithError("the route did not come back");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    installer.reset();
    sound_tx = Sender<SoundCommand>();
    sound.join();
}

BENCHMARK_CAPTURE(InstallToInputListed, PulseAudio, test::AudioServerKind::PulseAudio)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InstallToInputListed, PipeWire, test::AudioServerKind::PipeWire)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RestartToRoutePlaying, PulseAudio, test::AudioServerKind::PulseAudio)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RestartToRoutePlaying, PipeWire, test::AudioServerKind::PipeWire)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fw
