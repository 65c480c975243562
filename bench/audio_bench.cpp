// The audio thread: a potentiometer sweep of queued volume commands, and its idle cost.
// The PulseAudio cases use the server in PULSE_SERVER and are skipped when none answers.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "audio/audio_thread.h"
#include "platform/fakes/fake_property_host.h"
#include "platform/linux/audio/pulse_property_host.h"

namespace fw {
namespace {

using Clock = std::chrono::steady_clock;

// Forwards to a host and counts the writes, remembering when the last one returned.
class CountingHost final : public PropertyHost {
public:
    // Only a reference to the inner host is kept, so the wrapped host must outlive this wrapper.
    explicit CountingHost(PropertyHost& inner) : m_inner(inner) {}
    // Counts calls to set_u32 and set_f32, whether or not they succeed; sweep resets it to zero at
    // the start of each round.
    int writes = 0;
    // Stamped after the inner write has returned, so a measured interval includes the inner call
    // itself.
    Clock::time_point last_write;

    // Reads and listener registration pass straight through uncounted; only the two setters go
    // through stamp.
    bool has(AudioObjectId o, const PropertyAddress& a) override { return m_inner.has(o, a); }
    PropertyResult<bool> is_settable(AudioObjectId o, const PropertyAddress& a) override {
        return m_inner.is_settable(o, a);
    }
    PropertyResult<std::uint32_t> get_u32(AudioObjectId o, const PropertyAddress& a) override {
        return m_inner.get_u32(o, a);
    }
    PropertyResult<float> get_f32(AudioObjectId o, const PropertyAddress& a) override {
        return m_inner.get_f32(o, a);
    }
    PropertyResult<std::optional<std::string>> get_string(AudioObjectId o,
                                                          const PropertyAddress& a) override {
        return m_inner.get_string(o, a);
    }
    PropertyResult<void> set_u32(AudioObjectId o, const PropertyAddress& a,
                                 std::uint32_t v) override {
        return stamp(m_inner.set_u32(o, a, v));
    }
    PropertyResult<void> set_f32(AudioObjectId o, const PropertyAddress& a, float v) override {
        return stamp(m_inner.set_f32(o, a, v));
    }
    PropertyResult<void> add_listener(AudioObjectId o, const PropertyAddress& a,
                                      PropertyListenerProc p, void* c) override {
        return m_inner.add_listener(o, a, p, c);
    }
    PropertyResult<void> remove_listener(AudioObjectId o, const PropertyAddress& a,
                                         PropertyListenerProc p, void* c) override {
        return m_inner.remove_listener(o, a, p, c);
    }

private:
    // Counts and timestamps every write, successful or not, and hands the inner result back
    // unchanged.
    PropertyResult<void> stamp(PropertyResult<void> result) {
        ++writes;
        last_write = Clock::now();
        return result;
    }
    PropertyHost& m_inner;
};

// Makes device 40 the default output with main volume 0.5, and device 73 the default input with
// volume 0.8 and unmuted, so both Master and Mic commands find a device to write.
void fake_system(FakePropertyHost& host) {
    host.set_property(system_object, {selector::default_output, scope::global, 0}, 40u);
    host.set_property(40, {selector::virtual_main_volume, scope::output, 0}, 0.5f);
    host.set_property(system_object, {selector::default_input, scope::global, 0}, 73u);
    host.set_property(73, {selector::volume_scalar, scope::input, 0}, 0.8f);
    host.set_property(73, {selector::mute, scope::input, 0}, 0u);
}

// Only a server named in PULSE_SERVER is used, never the session's own.
bool pulse_answers(PropertyHost& host) {
    // An unset or empty variable counts as no server, so the session's server is never used.
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server) return false;
    // A successful read of the default output is taken as proof that the server answers.
    return host.get_u32(system_object, {selector::default_output, scope::global, 0}).ok();
}

// 1,000 SetVolume commands, alternating master and mic, queued before the thread wakes; the
// time is from the last command to the last write.
void sweep(benchmark::State& state, PropertyHost& inner) {
    CountingHost host(inner);
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
    // The thread is given its own copy of the command sender; what listeners post through it lands
    // in audio_rx, which each round drains first.
    Sender<AudioCommand> context = audio_tx;
    AudioThread audio(host, engine_tx, context);
    audio.start();
    // Keeps only the latest round's count, which is what the counter reports.
    int writes = 0;
    for (auto _ : state) {
        // Settle what the listeners posted about the previous round.
        while (auto pending = audio_rx.try_receive()) audio.run_batch({*pending});
        host.writes = 0;
        // Alternates between 0 and 1 from round to round, shifting every percentage by one so
        // consecutive rounds send different values: with offset 0, i=100 sends 100, and with
        // offset 1 it sends 101 % 101 = 0.
        const std::uint8_t offset = static_cast<std::uint8_t>(state.iterations() % 2);
        for (int i = 0; i < 1000; ++i) {
            const std::uint8_t percent = static_cast<std::uint8_t>((i + offset) % 101);
            if (i % 2 == 0) {
                audio_tx.send(audio_command::SetVolume{pot_target::Master{}, percent});
            } else {
                audio_tx.send(audio_command::SetVolume{pot_target::Mic{}, percent});
            }
        }
        const auto last_sent = Clock::now();
        // All 1,000 commands are already queued, so one step sees them together.
        audio.step(audio_rx);
        writes = host.writes;
        // Manual time: only the span from the last send to the last completed write is recorded.
        state.SetIterationTime(std::chrono::duration<double>(host.last_write - last_sent).count());
    }
    // Reports the final round's write count; this can be compared with the 1,000 commands sent.
    state.counters["writes"] = writes;
}

void BM_PotSweepFakeHost(benchmark::State& state) {
    FakePropertyHost host;
    fake_system(host);
    sweep(state, host);
}
BENCHMARK(BM_PotSweepFakeHost)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PotSweepPulse(benchmark::State& state) {
    auto host = make_pulse_property_host();
    // The same check gates the idle benchmark; a server that does not answer skips the case
    // instead of failing it.
    if (!pulse_answers(*host)) {
        state.SkipWithError("no PulseAudio server answers at PULSE_SERVER");
        return;
    }
    sweep(state, *host);
}
BENCHMARK(BM_PotSweepPulse)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Converts a clock reading to milliseconds, so 2 s plus 500,000,000 ns gives 2500 ms.
double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU time of every thread but the caller, from the scheduler's own accounting.
double other_threads_cpu_ms() {
    // Entries under /proc/self/task are named by thread id, which is how the caller's own entry is
    // recognised and skipped.
    const std::string self = std::to_string(gettid());
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double run_ns = 0;
        // The first field of schedstat is the thread's run time in nanoseconds; a file that cannot
        // be read adds nothing.
        if (schedstat >> run_ns) total += run_ns / 1e6;
    }
    return total;
}

long context_switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // RUSAGE_SELF covers every thread of the process, and both voluntary and involuntary switches
    // are summed.
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The audio thread and the host's mainloop while nothing happens: CPU time and context switches
// over 5 s, during which the measuring thread only sleeps.
void BM_IdleCostPulse(benchmark::State& state) {
    auto probe = make_pulse_property_host();
    if (!pulse_answers(*probe)) {
        state.SkipWithError("no PulseAudio server answers at PULSE_SERVER");
        return;
    }
    // The probe's connection is closed before the measured host is made, so the probe adds no cost
    // to the measurement.
    probe.reset();
    auto host = make_pulse_property_host();
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
    // Kept on the heap and captured by reference; it must live until the worker is joined.
    auto context = std::make_unique<Sender<AudioCommand>>(audio_tx);
    std::atomic<bool> stop{false};
    // The receiver is moved into the worker, so only the audio thread reads commands.
    std::thread worker([&, rx = std::move(audio_rx)]() mutable {
        AudioThread audio(*host, engine_tx, *context);
        audio.start();
        // stop is checked only between steps; the PropertyChanged sent after stop gives step a
        // command to return on, so the loop reaches the check.
        while (!stop.load() && audio.step(rx)) {
        }
    });
    // Waits at most 5 s for an engine event from the thread's start and discards it, so measuring
    // begins after startup either way.
    engine_rx.receive_for(std::chrono::seconds(5));
    // Let the timers of the start's last requests expire: each wakes the mainloop once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (auto _ : state) {
        clockid_t worker_clock;
        // The worker's CPU clock, so the audio thread's share can be separated from the process
        // total.
        pthread_getcpuclockid(worker.native_handle(), &worker_clock);
        // The process total also includes the measuring thread, which only sleeps during the
        // interval.
        const double cpu_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        const double worker_before = cpu_ms(worker_clock);
        const double others_before = other_threads_cpu_ms();
        const long switches_before = context_switches();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        state.counters["cpu_ms_per_5s"] = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
        state.counters["audio_thread_cpu_ms_per_5s"] = cpu_ms(worker_clock) - worker_before;
        state.counters["other_threads_cpu_ms_per_5s"] = other_threads_cpu_ms() - others_before;
        state.counters["switches_per_5s"] =
            static_cast<double>(context_switches() - switches_before);
    }
    stop = true;
    audio_tx.send(audio_command::PropertyChanged{});
    worker.join();
    // Released only after the join, so the worker has stopped using the host before it is
    // destroyed.
    host.reset();
}
// A single iteration, since each one already spans 5 s.
BENCHMARK(BM_IdleCostPulse)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fw
