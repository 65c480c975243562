// From a key press to its first loud sample on the headphones, on each private audio server,
// beside a reference: a small client that keeps a 10 ms stream open on the headphones and
// starts a tone when told. Each press is told to both at once, the program's sound in the left
// channel and the reference's in the right, so the headphones' monitor, recorded by the bench's
// own client, shows how much later the program's first sample comes, counted on the sample
// clock itself. The program's press comes after a 2 s pause, when its output has idled, and
// again while its output is still open after the previous sound; each figure is the median of
// 8 presses, with the worst beside it. The absolute delays (press to sample, *_ms) date the
// recording by when its fragments arrived, and so are estimates within a few ms.
//
// The loaded cases run busy loops on every core twice over.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/pulse_audio_host.h"
#include "sound/sound_engine.h"
#include "support/cpu_load.h"
#include "support/pulse_client.h"
#include "support/services.h"
#include "support/signals.h"
#include "support/sound_thread.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

constexpr int ROUNDS = 8;
constexpr double TONE_HZ = 1000;
constexpr double TONE_SECONDS = 0.15;
constexpr double REFERENCE_BUFFER_MS = 10;

struct Figures {
    std::vector<double> over_ref;  // program's first sample after the reference's, ms
    std::vector<double> delay;     // press to the program's first sample, ms (dated)
    std::vector<double> ref_delay;
};

void PressToSound(benchmark::State& state, test::AudioServerKind kind) {
    const bool loaded = state.range(0) != 0;
    for (auto _ : state) {
        test::PulseServer pulse(kind);
        if (!pulse.running()) return state.SkipWithError("no private audio server");
        test::TempDir dir;
        bench::PulseClient client;
        auto format = client.sink_format("headphones");
        if (!client.ok() || !format || format->channels < 2) {
            return state.SkipWithError("the bench's client failed");
        }
        const std::string tone = (dir / "tone.wav").string();
        test::run_command("sox -n -r " + std::to_string(format->rate) + " " + tone + " synth " +
                          std::to_string(TONE_SECONDS) + " sine " + std::to_string(TONE_HZ) +
                          " vol 0.5 remix 1 0");

        const double seconds = ROUNDS * 5 + 10;
        bench::DatedRecording recording(format->rate, format->channels, seconds);
        auto recorder = client.record(
            "headphones.monitor", *format, 5,
            [&](std::span<const float> samples, std::int64_t at) { recording.take(samples, at); });
        bench::ToneBurst burst(TONE_HZ, format->rate, 0.5, TONE_SECONDS, 1);
        auto reference = client.play(
            "headphones", *format, REFERENCE_BUFFER_MS,
            [&burst, channels = format->channels](std::span<float> out) {
                burst.fill(out, channels);
            });
        if (!recorder || !reference) return state.SkipWithError("the bench's streams failed");

        auto host = make_pulse_audio_host();
        test::SoundThread sound(*host, false);
        const Sound sound_file{tone, SoundMode::Overlap, false, false, 100};
        std::vector<std::int64_t> presses;  // a first one, then idle and open by turns
        auto press = [&] {
            presses.push_back(bench::now_ns());
            sound.send(sound_command::Play{sound_file, 0, 0});
            burst.start();
        };
        double load_average = 0;
        {
            bench::CpuLoad load(loaded ? 2 * bench::usable_cores() : 0);
            // The first sound opens what a program opens once.
            press();
            std::this_thread::sleep_for(500ms);
            for (int round = 0; round < ROUNDS; ++round) {
                std::this_thread::sleep_for(2s);
                press();
                std::this_thread::sleep_for(500ms);
                press();
                std::this_thread::sleep_for(500ms);
            }
            load_average = bench::load_average();
        }
        sound.stop();
        reference.reset();
        recorder.reset();

        // Each press's first onset in each channel, within 400 ms after it.
        const std::size_t quiet = format->rate / 20;
        const auto program = bench::onsets(recording.channel(0), 0.1f, quiet);
        const auto ref = bench::onsets(recording.channel(1), 0.1f, quiet);
        auto heard = [&](const std::vector<std::size_t>& found, std::int64_t pressed) {
            for (std::size_t onset : found) {
                const std::int64_t at = recording.time_ns(onset);
                if (at < pressed - 2'000'000) continue;
                if (at > pressed + 400'000'000) break;
                return std::optional<std::size_t>(onset);
            }
            return std::optional<std::size_t>();
        };
        Figures idle, open;
        for (std::size_t i = 1; i < presses.size(); ++i) {
            const auto p = heard(program, presses[i]);
            const auto r = heard(ref, presses[i]);
            if (!p || !r) return state.SkipWithError("a press was not heard");
            Figures& f = i % 2 == 1 ? idle : open;
            f.over_ref.push_back(1000.0 * (static_cast<double>(*p) - static_cast<double>(*r)) /
                                 format->rate);
            f.delay.push_back(static_cast<double>(recording.time_ns(*p) - presses[i]) / 1e6);
            f.ref_delay.push_back(static_cast<double>(recording.time_ns(*r) - presses[i]) / 1e6);
        }
        for (const auto& [name, f] : {std::pair{"idle", &idle}, std::pair{"open", &open}}) {
            const std::string n = name;
            state.counters[n + "_over_ref_ms"] = bench::quantile(f->over_ref, 0.5);
            state.counters[n + "_over_ref_max_ms"] = bench::quantile(f->over_ref, 1);
            state.counters[n + "_ms"] = bench::quantile(f->delay, 0.5);
            state.counters[n + "_ref_ms"] = bench::quantile(f->ref_delay, 0.5);
        }
        state.counters["load"] = load_average;
    }
}
BENCHMARK_CAPTURE(PressToSound, PulseAudio, test::AudioServerKind::PulseAudio)
    ->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(PressToSound, PipeWire, test::AudioServerKind::PipeWire)
    ->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fw
