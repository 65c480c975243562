// Sound under CPU load: the sound thread plays a long tone to the headphones and, through the
// virtual-microphone route, into "ferrowave Mic" on a private PulseAudio server, while busy
// loops run on every core twice over. Both monitors are recorded, and every run of inserted
// silence longer than 5 ms counts as a gap. Also reported: the samples that came through, the
// streams' buffer latency as the server sees it, the load average and whether the stream
// thread runs with real-time scheduling.
//
// With server_rt:1 the server's main thread, which carries every stream's data on this test
// bed (no shared memory), runs with real-time scheduling too: what gaps remain then are the
// client's own.
//
// FW_LOAD_SECONDS sets the tone's length (default 60).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/linux/audio/pulse_audio_host.h"
#include "sound/sound_engine.h"
#include "support/recording_event_sink.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock;

constexpr double GAP_SECONDS = 0.005;

int tone_seconds() {
    const char* text = std::getenv("FW_LOAD_SECONDS");
    const int seconds = text ? std::atoi(text) : 60;
    return seconds > 0 ? seconds : 60;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Threads of this process whose scheduling policy is a real-time one.
int realtime_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // Fields after the command: state is field 3 and policy field 41.
        for (int i = 3; i <= 41 && fields >> field; ++i) {
        }
        if (field == "1" || field == "2") ++count;
    }
    return count;
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(CPU_COUNT(&set), 1);
}

// Busy loops, one process each, killed on destruction.
class Load {
public:
    explicit Load(int processes) {
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Never outlive the bench, however it ends.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                while (true) asm volatile("");
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    ~Load() {
        for (pid_t pid : m_pids) kill(pid, SIGKILL);
        for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    std::vector<pid_t> m_pids;
};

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
    double played_seconds = 0;
};

StreamFigures analyse(const std::filesystem::path& file, double played_for) {
    StreamFigures out;
    const test::Recording recording = test::read_recording(file);
    if (recording.channels == 0) return out;
    const test::Audible audible = test::audible_part(recording);
    const auto gap_frames = static_cast<std::size_t>(GAP_SECONDS * recording.rate);
    int gaps = 0;
    for (std::size_t frames : audible.gap_frames) {
        const double ms = 1000.0 * static_cast<double>(frames) / recording.rate;
        out.gap_ms_total += ms;
        if (frames > gap_frames) {
            ++gaps;
            out.longest_gap_ms = std::max(out.longest_gap_ms, ms);
        }
    }
    out.gaps_per_minute = gaps * 60.0 / played_for;
    out.played_seconds = static_cast<double>(audible.samples.size()) /
                         static_cast<double>(recording.channels) / recording.rate;
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = SteadyTime::now() + limit;
    while (!done()) {
        if (SteadyTime::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void BM_ToneUnderLoad(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    const bool server_rt = state.range(1) != 0;
    const int seconds = tone_seconds();
    for (auto _ : state) {
        test::PulseServer pulse;
        if (!pulse.running()) {
            state.SkipWithError("no private PulseAudio server");
            return;
        }
        test::TempDir dir;
        if (server_rt) test::run_command("chrt -r -p 3 " + std::to_string(pulse.pid()));
        pulse.load_null_sink("fwmic", "ferrowave Mic");
        // A microphone for the route to capture: silence from a null source.
        pulse.pactl("load-module module-null-source source_name=mic description=Mic");
        pulse.pactl("set-default-source mic");
        const std::string tone = (dir / "tone.wav").string();
        test::run_command("sox -n -r 48000 -c 2 " + tone + " synth " + std::to_string(seconds) +
                          " sine 1000 vol 0.5");

        test::Recorder phones(pulse, "headphones.monitor", dir / "phones.wav");
        test::Recorder mic(pulse, "fwmic.monitor", dir / "mic.wav");
        if (!phones.running() || !mic.running()) {
            state.SkipWithError("parecord did not start");
            return;
        }

        auto host = make_pulse_audio_host();
        SteadyClock clock;
        test::RecordingEventSink events;
        auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
        auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
        std::thread thread([&, rx = std::move(sound_rx), tx = engine_tx]() mutable {
            sound_thread_main(std::move(rx), std::move(tx), events, *host, clock, std::nullopt,
                              true);
        });
        sound_tx.send(sound_command::SetVirtualMic{true});
        const std::string route_sink = pulse.device_index("sinks", "fwmic");
        const std::string phones_sink = pulse.device_index("sinks", "headphones");
        const bool route_up = wait_for(
            [&] {
                for (const auto& [sink, ms] : buffer_latencies(pulse)) {
                    if (sink == route_sink) return true;
                }
                return false;
            },
            30s);

        double load_start = 0, load_end = 0;
        double phones_latency = 0, route_latency = 0;
        int latency_samples = 0;
        int rt_threads = 0;
        SteadyTime::time_point played_from, played_until;
        {
            Load load(loaded ? 2 * usable_cores() : 0);
            std::this_thread::sleep_for(1s);  // let the scheduler see the load
            load_start = load_average();
            played_from = SteadyTime::now();
            sound_tx.send(
                sound_command::Play{Sound{tone, SoundMode::Overlap, false, false, 100}, 0, 1});
            // Sample the latencies while the tone plays, until the closing report.
            while (true) {
                std::this_thread::sleep_for(2s);
                const auto all = events.events();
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
                rt_threads = std::max(rt_threads, realtime_threads());
                if (SteadyTime::now() - played_from > std::chrono::seconds(seconds + 60)) break;
            }
            played_until = SteadyTime::now();
            load_end = load_average();
        }
        const bool phones_whole = phones.stop_after(played_until + 300ms);
        const bool mic_whole = mic.stop_after(played_until + 300ms);
        sound_tx = Sender<SoundCommand>();
        thread.join();
        if (!route_up || !phones_whole || !mic_whole) {
            state.SkipWithError("the route or a recording did not come up whole");
            return;
        }

        const double played_for = static_cast<double>(seconds);
        const StreamFigures p = analyse(dir / "phones.wav", played_for);
        const StreamFigures m = analyse(dir / "mic.wav", played_for);
        state.counters["load_start"] = load_start;
        state.counters["load_end"] = load_end;
        state.counters["phones_gaps_per_min"] = p.gaps_per_minute;
        state.counters["phones_longest_ms"] = p.longest_gap_ms;
        state.counters["phones_silence_ms"] = p.gap_ms_total;
        state.counters["phones_played_s"] = p.played_seconds;
        state.counters["route_gaps_per_min"] = m.gaps_per_minute;
        state.counters["route_longest_ms"] = m.longest_gap_ms;
        state.counters["route_silence_ms"] = m.gap_ms_total;
        state.counters["route_played_s"] = m.played_seconds;
        if (latency_samples > 0) {
            state.counters["phones_latency_ms"] = phones_latency / latency_samples;
            state.counters["route_latency_ms"] = route_latency / latency_samples;
        }
        state.counters["rt_threads"] = rt_threads;
    }
}
BENCHMARK(BM_ToneUnderLoad)
    ->ArgNames({"load", "server_rt"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fw
