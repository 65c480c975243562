// The virtual microphone on each private audio server: from "Instalar" (the install command) to
// the input being listed to programs, from an audio-server restart to the route playing into the
// device again, with the keeper bringing the device and the route back, and what the route costs
// the program and the server while nothing plays.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"
#include "sound/sound_engine.h"
#include "support/services.h"
#include "support/sine_source.h"
#include "support/sound_thread.h"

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
    auto host = make_pulse_audio_host();
    test::SoundThread sound(*host, true);
    // As the engine does after VirtualMicMissing, once the device is back.
    installer->keep_installed(
        [tx = sound.commands()] { tx.send(sound_command::SetVirtualMic{true}); });
    if (!wait_for([&] { return pulse.plays_on("ferrowave_mic"); })) {
        state.SkipWithError("no route");
    } else {
        for (auto _ : state) {
            pulse.stop();
            if (!pulse.start()) {
                state.SkipWithError("server did not start");
                break;
            }
            const auto start = Clock::now();
            if (!wait_for([&] { return pulse.plays_on("ferrowave_mic"); })) {
                state.SkipWithError("the route did not come back");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
    }
    // Its copy of the thread's sender goes first, so that the thread can end.
    installer.reset();
}

// CPU time and context switches of each thread of a process, from the scheduler's accounting.
struct TaskCounts {
    double cpu_ns = 0;
    long voluntary = 0;
    long involuntary = 0;
};

std::map<std::string, TaskCounts> task_counts(pid_t pid) {
    std::map<std::string, TaskCounts> tasks;
    std::error_code ec;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
        TaskCounts counts;
        std::ifstream schedstat(task.path() / "schedstat");
        schedstat >> counts.cpu_ns;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts.voluntary = std::stol(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                counts.involuntary = std::stol(line.substr(27));
        }
        tasks[task.path().filename().string()] = counts;
    }
    return tasks;
}

// What a set of processes spent between two readings: CPU time and wake-ups (voluntary
// context switches: each sleep ends in one), over the threads alive at both.
struct Cost {
    double cpu_ms = 0;
    long wakeups = 0;
    long preemptions = 0;
};

class CostMeter {
public:
    explicit CostMeter(std::vector<pid_t> pids) : m_pids(std::move(pids)) {
        for (pid_t pid : m_pids) m_start[pid] = task_counts(pid);
    }
    Cost cost() const {
        Cost total;
        for (pid_t pid : m_pids) {
            const auto& before = m_start.at(pid);
            for (const auto& [tid, now] : task_counts(pid)) {
                auto then = before.find(tid);
                if (then == before.end()) continue;
                total.cpu_ms += (now.cpu_ns - then->second.cpu_ns) / 1e6;
                total.wakeups += now.voluntary - then->second.voluntary;
                total.preemptions += now.involuntary - then->second.involuntary;
            }
        }
        return total;
    }

private:
    std::vector<pid_t> m_pids;
    std::map<pid_t, std::map<std::string, TaskCounts>> m_start;
};

// Waits until the server has suspended every device whose name holds part, or 30 s: a device
// falls idle 5 s after the last one reading it was suspended, so a chain of them takes a while.
void settle(const test::PulseServer& pulse, const std::string& part = "") {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        const std::string devices =
            pulse.pactl("list short sinks") + pulse.pactl("list short sources");
        std::istringstream lines(devices);
        std::string line;
        bool all = true;
        while (std::getline(lines, line)) {
            if (line.find(part) != std::string::npos) all = all && line.ends_with("SUSPENDED");
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The program's side (this process: the sound thread and its audio host) and the server's (every
// process of it) with the virtual microphone installed, a live microphone to capture (a tone
// from inside the server, as a sound card's), nothing playing and nobody recording from the
// input, once everything has settled; with the route on or off.
void IdleCost(benchmark::State& state, test::AudioServerKind kind, bool route_on) {
    // As on a desktop, the server suspends devices that nobody uses.
    test::PulseServer pulse(kind, {"-L", "module-suspend-on-idle"});
    if (!bench::add_sine_source(pulse, "fakemic", "FakeMic", 400)) {
        return state.SkipWithError("no microphone");
    }
    pulse.pactl("set-default-source fakemic");
    auto installer = make_pulse_virtual_mic();
    if (!installer->install()) return state.SkipWithError("not installed");
    auto host = make_pulse_audio_host();
    test::SoundThread sound(*host, route_on);
    if (route_on && !wait_for([&] { return pulse.plays_on("ferrowave_mic"); })) {
        state.SkipWithError("no route");
    } else {
        settle(pulse);
        const double seconds = 10;
        Cost program, server;
        for (auto _ : state) {
            CostMeter program_meter({getpid()});
            CostMeter server_meter(pulse.pids());
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            program = program_meter.cost();
            server = server_meter.cost();
            state.SetIterationTime(seconds);
        }
        state.counters["program_cpu_pct"] = program.cpu_ms / seconds / 10;
        state.counters["program_wakeups_s"] = static_cast<double>(program.wakeups) / seconds;
        state.counters["server_cpu_pct"] = server.cpu_ms / seconds / 10;
        state.counters["server_wakeups_s"] = static_cast<double>(server.wakeups) / seconds;
    }
    sound.stop();
    (void)installer->uninstall();
}

std::optional<AudioDevice> device_named(AudioHost& host, const std::string& name, bool input) {
    auto devices = host.devices();
    if (!devices) return std::nullopt;
    for (const AudioDevice& d : *devices) {
        if (d.name == name && (input ? d.can_input : d.can_output)) return d;
    }
    return std::nullopt;
}

// A 440 Hz sine at 0.3, for as long as the stream lives.
Result<std::unique_ptr<AudioStream>> play_sine(AudioHost& host, const AudioDevice& device) {
    auto config = host.default_output_config(device);
    if (!config) return config.error();
    auto phase = std::make_shared<double>(0.0);
    const double step = 2 * M_PI * 440 / config->sample_rate;
    const std::size_t channels = config->channels;
    return host.open_output(
        device, *config,
        [phase, step, channels](std::span<float> out) {
            for (std::size_t i = 0; i + channels <= out.size(); i += channels) {
                const auto v = static_cast<float>(0.3 * std::sin(*phase));
                *phase = std::fmod(*phase + step, 2 * M_PI);
                std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), channels, v);
            }
        },
        [](const StreamError&) {}, StreamRouting::Pinned);
}

// From a program's recording of the "ferrowave Mic" input of an idle route (its devices
// suspended) being ready to the first sound in what it records: the microphone (someone speaking
// all along), or a key pressed as the recording starts (with a silent microphone). ready_ms is
// how long the recording itself took to start, whatever the route does.
void AttachToHeard(benchmark::State& state, test::AudioServerKind kind, bool key) {
    test::PulseServer pulse(kind, {"-L", "module-suspend-on-idle"});
    if (pulse.load_mic("fakemic", "FakeMic") < 0) return state.SkipWithError("no microphone");
    pulse.pactl("set-default-source fakemic");
    auto installer = make_pulse_virtual_mic();
    if (!installer->install()) return state.SkipWithError("not installed");
    const std::string board = (pulse.dir() / "board.wav").string();
    test::run_command("sox -n -r 48000 -c 2 " + board + " synth 0.5 sine 1000 vol 0.3");
    // The bench's own instruments: the speaker on the microphone and the recorder.
    auto instruments = make_pulse_audio_host();
    auto feed = device_named(*instruments, "FakeMic Feed", false);
    auto input = device_named(*instruments, "ferrowave Mic", true);
    if (!feed || !input) return state.SkipWithError("devices missing");
    std::unique_ptr<AudioStream> speaker;
    if (!key) {
        auto speaking = play_sine(*instruments, *feed);
        if (!speaking) return state.SkipWithError(speaking.error().text.c_str());
        speaker = std::move(*speaking);
    }
    auto input_config = instruments->default_input_config(*input);
    if (!input_config) return state.SkipWithError("no input format");

    auto host = make_pulse_audio_host();
    test::SoundThread sound(*host, true);
    double ready_ms = 0;
    if (!wait_for([&] { return pulse.plays_on("ferrowave_mic"); })) {
        state.SkipWithError("no route");
    } else {
        for (auto _ : state) {
            settle(pulse, "ferrowave_mic");
            std::atomic<std::int64_t> heard_ns{0};
            const auto start = Clock::now();
            auto recording = instruments->open_input(
                *input, *input_config,
                [&](std::span<const float> samples) {
                    if (heard_ns.load() != 0) return;
                    for (float v : samples) {
                        if (std::fabs(v) > 0.01f) {
                            heard_ns = (Clock::now() - start).count();
                            return;
                        }
                    }
                },
                [](const StreamError&) {}, StreamRouting::Pinned);
            const auto opened = Clock::now();
            if (!recording) {
                state.SkipWithError(recording.error().text.c_str());
                break;
            }
            if (key) {
                sound.send(sound_command::Play{
                    Sound{board, SoundMode::Overlap, false, false, 100}, 0, 1});
            }
            if (!wait_for([&] { return heard_ns.load() != 0; })) {
                state.SkipWithError("nothing heard");
                break;
            }
            const std::chrono::duration<double> ready = opened - start;
            state.SetIterationTime(static_cast<double>(heard_ns.load()) / 1e9 - ready.count());
            ready_ms += ready.count() * 1e3;
        }
        state.counters["ready_ms"] =
            benchmark::Counter(ready_ms, benchmark::Counter::kAvgIterations);
    }
    sound.stop();
    (void)installer->uninstall();
}

BENCHMARK_CAPTURE(InstallToInputListed, PulseAudio, test::AudioServerKind::PulseAudio)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(InstallToInputListed, PipeWire, test::AudioServerKind::PipeWire)
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RestartToRoutePlaying, PulseAudio, test::AudioServerKind::PulseAudio)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RestartToRoutePlaying, PipeWire, test::AudioServerKind::PipeWire)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(IdleCost, PulseAudio/route_on, test::AudioServerKind::PulseAudio, true)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleCost, PulseAudio/route_off, test::AudioServerKind::PulseAudio, false)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleCost, PipeWire/route_on, test::AudioServerKind::PipeWire, true)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleCost, PipeWire/route_off, test::AudioServerKind::PipeWire, false)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(AttachToHeard, PulseAudio/microphone, test::AudioServerKind::PulseAudio, false)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AttachToHeard, PulseAudio/key, test::AudioServerKind::PulseAudio, true)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AttachToHeard, PipeWire/microphone, test::AudioServerKind::PipeWire, false)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AttachToHeard, PipeWire/key, test::AudioServerKind::PipeWire, true)
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fw
