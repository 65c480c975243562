// Sound under CPU load, on each private audio server: the sound thread plays a long 1000 Hz
// tone to the headphones and, through the virtual-microphone route, into "ferrowave Mic", while
// the microphone speaks a live 400 Hz tone from inside the server and busy loops run on every
// core twice over. The
// headphones' and the route's monitors and the microphone itself are recorded by a client of
// the bench's own. Counted while the tone plays: every run of inserted silence longer than 5 ms
// (a gap), and every break of the tones' sine recurrence (a dropout, skip or repeat however
// short). Also
// reported: the streams' buffer latency as the server sees it, the load average and whether the
// stream thread runs with real-time scheduling.
//
// Beside them, the reference: the bench's own client keeps a stream open on a sink of its own
// with the same buffer and plays the same tone into it all along; its gaps and breaks are what
// the server and the load leave to any client (ref_*).
//
// With server_rt:1 the PulseAudio server's main thread, which carries every stream's data on
// this test bed (no shared memory), runs with real-time scheduling too: what gaps remain then
// are the client's own. output_ms sets the headphones' and the route's output buffer.
//
// FW_LOAD_SECONDS sets the tone's length (default 60).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/linux/audio/pulse_audio_host.h"
#include "sound/sound_engine.h"
#include "support/cpu_load.h"
#include "support/program.h"
#include "support/pulse_client.h"
#include "support/services.h"
#include "support/signals.h"
#include "support/sine_source.h"
#include "support/sound_thread.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

constexpr double GAP_SECONDS = 0.005;
constexpr double BOARD_HZ = 1000;
constexpr double MIC_HZ = 400;
// Far above what the recordings' 16-bit steps leave in the recurrence, far below a break.
constexpr float BREAK_TOLERANCE = 0.02f;

int tone_seconds() {
    const char* text = std::getenv("FW_LOAD_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

// Buffer latency of each playback stream, in ms, keyed by the sink it plays on, as pactl shows
// it ("Sink: N" ... "Buffer Latency: X usec").
std::vector<std::pair<std::string, double>> buffer_latencies(const test::PulseServer& pulse) {
    std::vector<std::pair<std::string, double>> out;
    std::istringstream text(pulse.pactl("list sink-inputs"));
    std::string line, sink;
    while (std::getline(text, line)) {
        const auto at = line.find_first_not_of(" \t");
        if (at == std::string::npos) continue;
        const std::string body = line.substr(at);
        if (body.rfind("Sink: ", 0) == 0) sink = body.substr(6);
        if (body.rfind("Buffer Latency: ", 0) == 0) {
            out.emplace_back(sink, std::stod(body.substr(16)) / 1000.0);
        }
    }
    return out;
}

struct StreamFigures {
    double gaps_per_minute = 0;
    double longest_gap_ms = 0;
    double gap_ms_total = 0;
    double breaks_per_minute = 0;
};

// What one recording shows between from and until (monotonic ns).
StreamFigures analyse(const bench::DatedRecording& recording, std::vector<double> frequencies,
                      std::int64_t from, std::int64_t until) {
    StreamFigures out;
    const std::vector<float> mono = recording.channel();
    const std::size_t first = recording.frame_at(from);
    const std::size_t last = recording.frame_at(until);
    const double minutes = static_cast<double>(until - from) / 60e9;
    const double ms_per_frame = 1000.0 / recording.rate();
    const auto gap_frames = static_cast<std::size_t>(GAP_SECONDS * recording.rate()) + 1;
    const bench::SilentRuns runs = bench::silent_runs(mono, gap_frames, first, last);
    out.gaps_per_minute = static_cast<double>(runs.count) / minutes;
    out.longest_gap_ms = static_cast<double>(runs.longest) * ms_per_frame;
    out.gap_ms_total = static_cast<double>(runs.total) * ms_per_frame;
    const auto breaks = bench::recurrence_breaks(
        mono, recording.rate(), frequencies, BREAK_TOLERANCE, recording.rate() / 100, first, last);
    out.breaks_per_minute = static_cast<double>(breaks.size()) / minutes;
    return out;
}

using Take = bench::DeviceRecording;

Take record(bench::PulseClient& client, const std::string& source, double seconds) {
    return bench::record_device(client, source, seconds, 20);
}

void ToneUnderLoad(benchmark::State& state, test::AudioServerKind kind) {
    const bool loaded = state.range(0) != 0;
    const bool server_rt = state.range(1) != 0;
    PulseBuffers buffers;
    if (state.range(2) > 0)
        buffers.output_target_us = static_cast<std::uint32_t>(state.range(2) * 1000);
    const int seconds = tone_seconds();
    for (auto _ : state) {
        test::PulseServer pulse(kind);
        if (!pulse.running()) {
            state.SkipWithError("no private audio server");
            return;
        }
        test::TempDir dir;
        if (server_rt) test::run_command("chrt -r -p 3 " + std::to_string(pulse.pid()));
        // Someone speaking into the microphone all along, as a sound card's would.
        if (!bench::add_sine_source(pulse, "mic", "Mic", MIC_HZ)) {
            state.SkipWithError("no microphone");
            return;
        }
        pulse.pactl("set-default-source mic");
        pulse.load_null_sink("fwmic", "ferrowave Mic");
        pulse.load_null_sink("reference", "Reference");
        const std::string tone = (dir / "tone.wav").string();
        test::run_command("sox -n -r 48000 -c 2 " + tone + " synth " + std::to_string(seconds) +
                          " sine " + std::to_string(BOARD_HZ) + " vol 0.5");

        bench::PulseClient client;
        if (!client.ok()) {
            state.SkipWithError("the bench's client did not connect");
            return;
        }
        const double room = seconds + 90;
        Take phones = record(client, "headphones.monitor", room);
        Take route = record(client, "fwmic.monitor", room);
        Take mic = record(client, "mic", room);
        Take reference = record(client, "reference.monitor", room);
        auto reference_format = client.sink_format("reference");
        std::unique_ptr<bench::PulseClient::Stream> reference_tone;
        std::unique_ptr<bench::Sine> reference_sine;
        if (reference_format) {
            reference_sine = std::make_unique<bench::Sine>(BOARD_HZ, reference_format->rate, 0.5);
            reference_tone =
                client.play("reference", *reference_format, buffers.output_target_us / 1000.0,
                            [sine = reference_sine.get(), channels = reference_format->channels](
                                std::span<float> out) { sine->fill(out, channels); });
        }
        if (!phones.stream || !route.stream || !mic.stream || !reference.stream ||
            !reference_tone) {
            state.SkipWithError("the bench's streams did not start");
            return;
        }

        auto host = make_pulse_audio_host(buffers);
        test::SoundThread sound(*host, true);
        const std::string route_sink = pulse.device_index("sinks", "fwmic");
        const std::string phones_sink = pulse.device_index("sinks", "headphones");
        const bool route_up = test::eventually([&] { return pulse.plays_on("fwmic"); }, 30s);

        double load_start = 0, load_end = 0;
        double phones_latency = 0, route_latency = 0;
        int latency_samples = 0;
        int rt_threads = 0;
        std::int64_t played_from = 0, played_until = 0;
        {
            bench::CpuLoad load(loaded ? 2 * bench::usable_cores() : 0);
            std::this_thread::sleep_for(1s);  // let the scheduler see the load
            load_start = bench::load_average();
            played_from = bench::now_ns();
            sound.send(
                sound_command::Play{Sound{tone, SoundMode::Overlap, false, false, 100}, 0, 1});
            // Sample the latencies while the tone plays, until the closing report.
            while (true) {
                std::this_thread::sleep_for(2s);
                const auto all = sound.page_events().events();
                if (!all.empty() && all.back().payload.empty()) break;
                double phones_ms = 0, route_ms = 0;
                for (const auto& [sink, ms] : buffer_latencies(pulse)) {
                    if (sink == phones_sink) phones_ms = ms;
                    if (sink == route_sink) route_ms = ms;
                }
                if (phones_ms > 0 && route_ms > 0) {
                    phones_latency += phones_ms;
                    route_latency += route_ms;
                    ++latency_samples;
                }
                rt_threads = std::max(rt_threads, bench::realtime_threads());
                if (bench::now_ns() - played_from > (seconds + 60) * 1'000'000'000LL) break;
            }
            played_until = bench::now_ns();
            load_end = bench::load_average();
        }
        std::this_thread::sleep_for(300ms);
        sound.stop();
        phones.stream.reset();
        route.stream.reset();
        mic.stream.reset();
        reference_tone.reset();
        reference.stream.reset();
        if (!route_up) {
            state.SkipWithError("the route did not come up");
            return;
        }

        // The tone itself, without its start and end (and the latency before each).
        const std::int64_t from = played_from + 300'000'000;
        const std::int64_t until = played_from + (seconds * 1000LL - 200) * 1'000'000;
        const StreamFigures p = analyse(*phones.recording, {BOARD_HZ}, from, until);
        const StreamFigures r = analyse(*route.recording, {MIC_HZ, BOARD_HZ}, from, until);
        const StreamFigures m = analyse(*mic.recording, {MIC_HZ}, from, until);
        const StreamFigures ref = analyse(*reference.recording, {BOARD_HZ}, from, until);
        state.counters["load_start"] = load_start;
        state.counters["load_end"] = load_end;
        state.counters["phones_gaps_per_min"] = p.gaps_per_minute;
        state.counters["phones_longest_ms"] = p.longest_gap_ms;
        state.counters["phones_silence_ms"] = p.gap_ms_total;
        state.counters["phones_breaks_per_min"] = p.breaks_per_minute;
        state.counters["route_gaps_per_min"] = r.gaps_per_minute;
        state.counters["route_longest_ms"] = r.longest_gap_ms;
        state.counters["route_breaks_per_min"] = r.breaks_per_minute;
        state.counters["mic_breaks_per_min"] = m.breaks_per_minute;
        state.counters["ref_gaps_per_min"] = ref.gaps_per_minute;
        state.counters["ref_longest_ms"] = ref.longest_gap_ms;
        state.counters["ref_breaks_per_min"] = ref.breaks_per_minute;
        state.counters["played_s"] = static_cast<double>(played_until - played_from) / 1e9;
        if (latency_samples > 0) {
            state.counters["phones_latency_ms"] = phones_latency / latency_samples;
            state.counters["route_latency_ms"] = route_latency / latency_samples;
        }
        state.counters["rt_threads"] = rt_threads;
    }
}

void load_cases(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"load", "server_rt", "output_ms"})
        ->Args({1, 0, 0})
        ->Args({0, 0, 0})
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
}
BENCHMARK_CAPTURE(ToneUnderLoad, PulseAudio, test::AudioServerKind::PulseAudio)
    ->Apply(load_cases)
    ->Args({1, 1, 0})
    ->Args({1, 0, 20})
    ->Args({1, 0, 15})
    ->Args({1, 0, 10});
BENCHMARK_CAPTURE(ToneUnderLoad, PipeWire, test::AudioServerKind::PipeWire)
    ->Apply(load_cases)
    ->Args({1, 0, 20})
    ->Args({1, 0, 15})
    ->Args({1, 0, 10});

}  // namespace
}  // namespace fw
