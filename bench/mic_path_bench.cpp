// The real microphone through the virtual microphone, on each private audio server, beside the
// server's own module-loopback (latency_msec=30) from the same microphone into a null sink:
// - MicPathLatency: a 400 Hz tone in bursts is spoken into the microphone; from each burst's
//   start in the microphone to its start in what a call records from "ferrowave Mic", and in the
//   loopback's sink (medians of the bursts).
// - MicPathClean: the microphone speaks a steady 400 Hz tone from inside the server, as a sound
//   card's would, quiet and with busy loops on every core twice over; breaks of the sine's
//   recurrence (a dropout, a skip, a jump of the ring however short) counted in each recording, the
//   microphone's own included.
// Every recording is made by the bench's own client and dated by its own sample clock.
//
// FW_MIC_SECONDS sets how long the steady tone is recorded (default 30).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"
#include "support/cpu_load.h"
#include "support/program.h"
#include "support/pulse_client.h"
#include "support/services.h"
#include "support/signals.h"
#include "support/sine_source.h"
#include "support/sound_thread.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

constexpr double VOICE_HZ = 400;
constexpr float BREAK_TOLERANCE = 0.02f;

int clean_seconds() {
    const char* text = std::getenv("FW_MIC_SECONDS");
    const int seconds = text ? std::atoi(text) : 30;
    return seconds > 0 ? seconds : 30;
}

using Take = bench::DeviceRecording;

Take record(bench::PulseClient& client, const std::string& source, double seconds) {
    return bench::record_device(client, source, seconds, 5);
}

// The microphone, the virtual microphone installed with the program's route running into it,
// and the server's own loopback beside it, with the bench's client recording all three.
struct MicBed {
    explicit MicBed(test::AudioServerKind kind) : pulse(kind) {}

    using Voice = std::function<bench::PulseClient::Fill(bench::DeviceFormat)>;

    // What a speaker says into the microphone, given the microphone's format; without one, the
    // microphone speaks a steady sine from inside the server. Empty when everything runs.
    std::string start(double seconds, const Voice& voice) {
        if (!pulse.running()) return "no private audio server";
        if (voice ? pulse.load_mic("fakemic", "FakeMic") < 0
                  : !bench::add_sine_source(pulse, "fakemic", "FakeMic", VOICE_HZ)) {
            return "no microphone";
        }
        pulse.pactl("set-default-source fakemic");
        if (pulse.load_null_sink("loopsink", "Loop") < 0) return "no loopback sink";
        int status = -1;
        pulse.pactl("load-module module-loopback source=fakemic sink=loopsink latency_msec=30",
                    &status);
        if (status != 0) return "no loopback";
        installer = make_pulse_virtual_mic();
        if (!installer->install()) return "not installed";
        // Made now: a server restarted for the microphone would have dropped it.
        client = std::make_unique<bench::PulseClient>();
        if (!client->ok()) return "the bench's client failed";
        if (voice) {
            auto feed = client->sink_format("fakemic_feed");
            if (feed) speaker = client->play("fakemic_feed", *feed, 20, voice(*feed));
            if (!speaker) return "no speaker";
        }
        mic = record(*client, "fakemic", seconds);
        route = record(*client, std::string(VIRTUAL_MIC_SOURCE), seconds);
        loop = record(*client, "loopsink.monitor", seconds);
        if (!mic.stream || !route.stream || !loop.stream) return "no recording";
        host = make_pulse_audio_host();
        sound = std::make_unique<test::SoundThread>(*host, true);
        // The route runs once its streams do: a recorder of its input was there before it.
        if (!test::eventually([&] { return route_running(); }, 30s)) return "no route";
        return "";
    }

    ~MicBed() {
        if (sound) sound->stop();
        mic.stream.reset();
        route.stream.reset();
        loop.stream.reset();
        speaker.reset();
        if (installer) (void)installer->uninstall();
    }

    // Whether this process plays into the virtual microphone's sink, uncorked.
    bool route_running() const {
        const std::string sink = pulse.device_index("sinks", std::string(VIRTUAL_MIC_SINK));
        std::istringstream lines(pulse.pactl("list sink-inputs"));
        std::string line;
        bool on_sink = false;
        while (std::getline(lines, line)) {
            const auto at = line.find_first_not_of(" \t");
            const std::string text = at == std::string::npos ? "" : line.substr(at);
            if (line.rfind("Sink Input #", 0) == 0) on_sink = false;
            if (text == "Sink: " + sink) on_sink = true;
            if (on_sink && text == "Corked: no") return true;
        }
        return false;
    }

    // Stops the recordings, so that they can be read.
    void stop() {
        mic.stream.reset();
        route.stream.reset();
        loop.stream.reset();
    }

    test::PulseServer pulse;
    std::unique_ptr<bench::PulseClient> client;
    std::unique_ptr<VirtualMicInstaller> installer;
    std::unique_ptr<bench::PulseClient::Stream> speaker;
    Take mic, route, loop;
    std::unique_ptr<AudioHost> host;
    std::unique_ptr<test::SoundThread> sound;
};

// Each onset of `from`, and the first onset of `to` after it, in ms.
std::vector<double> delays(const bench::DatedRecording& from, const bench::DatedRecording& to) {
    const auto starts = bench::onsets(from.channel(), 0.05f, from.rate() / 10);
    const auto arrivals = bench::onsets(to.channel(), 0.05f, to.rate() / 10);
    std::vector<double> out;
    for (std::size_t s : starts) {
        const std::int64_t at = from.time_ns(s);
        for (std::size_t a : arrivals) {
            const std::int64_t heard = to.time_ns(a);
            if (heard < at) continue;
            if (heard - at < 250'000'000) out.push_back(static_cast<double>(heard - at) / 1e6);
            break;
        }
    }
    return out;
}

void MicPathLatency(benchmark::State& state, test::AudioServerKind kind) {
    constexpr int BURSTS = 16;
    for (auto _ : state) {
        MicBed bed(kind);
        std::unique_ptr<bench::ToneBurst> burst;
        const std::string failed = bed.start(BURSTS * 0.5 + 30, [&](bench::DeviceFormat format) {
            burst = std::make_unique<bench::ToneBurst>(VOICE_HZ, format.rate, 0.3, 0.1, 0);
            return [b = burst.get(), channels = format.channels](std::span<float> out) {
                b->fill(out, channels);
            };
        });
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < BURSTS; ++i) {
            burst->start();
            std::this_thread::sleep_for(500ms);
        }
        bed.stop();
        const auto route = delays(*bed.mic.recording, *bed.route.recording);
        const auto loop = delays(*bed.mic.recording, *bed.loop.recording);
        if (route.size() < BURSTS / 2 || loop.size() < BURSTS / 2) {
            return state.SkipWithError("bursts went unheard");
        }
        state.counters["route_ms"] = bench::quantile(route, 0.5);
        state.counters["route_min_ms"] = bench::quantile(route, 0);
        state.counters["route_max_ms"] = bench::quantile(route, 1);
        state.counters["loopback_ms"] = bench::quantile(loop, 0.5);
        state.counters["loopback_min_ms"] = bench::quantile(loop, 0);
        state.counters["loopback_max_ms"] = bench::quantile(loop, 1);
        state.counters["route_over_loopback_ms"] =
            bench::quantile(route, 0.5) - bench::quantile(loop, 0.5);
        state.counters["bursts"] = static_cast<double>(route.size());
    }
}

// Breaks per minute in a recording, from `from` on.
double breaks_per_minute(const bench::DatedRecording& recording, std::int64_t from) {
    const std::vector<float> mono = recording.channel();
    const std::size_t first = recording.frame_at(from);
    if (first >= mono.size()) return -1;
    const auto breaks = bench::recurrence_breaks(mono, recording.rate(), {VOICE_HZ},
                                                 BREAK_TOLERANCE, recording.rate() / 100, first);
    const double minutes = static_cast<double>(mono.size() - first) / recording.rate() / 60;
    return static_cast<double>(breaks.size()) / minutes;
}

void MicPathClean(benchmark::State& state, test::AudioServerKind kind) {
    const bool loaded = state.range(0) != 0;
    const int seconds = clean_seconds();
    for (auto _ : state) {
        MicBed bed(kind);
        const std::string failed = bed.start(seconds + 40, {});
        if (!failed.empty()) return state.SkipWithError(failed.c_str());
        std::int64_t from = 0;
        double load = 0;
        {
            bench::CpuLoad busy(loaded ? 2 * bench::usable_cores() : 0);
            std::this_thread::sleep_for(2s);
            from = bench::now_ns();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            load = bench::load_average();
        }
        bed.stop();
        state.counters["route_breaks_per_min"] = breaks_per_minute(*bed.route.recording, from);
        state.counters["loopback_breaks_per_min"] = breaks_per_minute(*bed.loop.recording, from);
        state.counters["mic_breaks_per_min"] = breaks_per_minute(*bed.mic.recording, from);
        state.counters["load"] = load;
    }
}

BENCHMARK_CAPTURE(MicPathLatency, PulseAudio, test::AudioServerKind::PulseAudio)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(MicPathLatency, PipeWire, test::AudioServerKind::PipeWire)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(MicPathClean, PulseAudio, test::AudioServerKind::PulseAudio)
    ->ArgName("load")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(MicPathClean, PipeWire, test::AudioServerKind::PipeWire)
    ->ArgName("load")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fw
