// The serial link through a pseudo-terminal and the real reader and writer threads:
// round-trip latency of a key press to a screen line, quiet and with every core busy, beside
// the terminal's own echo floor; and a burst of deck lines.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "actions/action_runner.h"
#include "core/clock.h"
#include "core/concat.h"
#include "engine/app_state.h"
#include "engine/engine_thread.h"
#include "platform/deck_identity.h"
#include "platform/linux/desktop/rtkit_thread_priority.h"
#include "platform/linux/serial/serial_backend.h"
#include "support/deck_sim.h"
#include "support/recording_event_sink.h"
#include "support/serial_threads.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The deck and the stopwatch stand for hardware, which the computer's load does not slow: their
// threads run in the real-time class, above the program's threads, where the system grants it,
// and on one core, so that their own hand-offs cost no wake-up across cores.
constexpr int harness_priority = 10;

int harness_cpu() {
    static const int cpu = std::max(0, sched_getcpu());
    return cpu;
}

bool raise_harness_thread() {
    sched_param param{};
    param.sched_priority = harness_priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(harness_cpu(), &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    return true;
}

// The calling thread in the harness's class for the scope. Threads started meanwhile would
// inherit it, so the program's threads are started before.
class HarnessPriority {
public:
    HarnessPriority() {
        (void)pthread_getaffinity_np(pthread_self(), sizeof m_cpus, &m_cpus);
        m_raised = raise_harness_thread();
    }
    ~HarnessPriority() {
        if (!m_raised) return;
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        pthread_setaffinity_np(pthread_self(), sizeof m_cpus, &m_cpus);
    }
    HarnessPriority(const HarnessPriority&) = delete;
    HarnessPriority& operator=(const HarnessPriority&) = delete;
    bool raised() const { return m_raised; }

private:
    cpu_set_t m_cpus{};
    bool m_raised = false;
};

DeckSim::Options harness_deck() {
    DeckSim::Options options;
    options.on_thread_start = [] { (void)raise_harness_thread(); };
    return options;
}

// A busy loop on every core while it lives, at the normal priority: the load of a build.
class BusyCores {
public:
    explicit BusyCores(bool on) {
        const unsigned cores = on ? std::max(1U, std::thread::hardware_concurrency()) : 0;
        for (unsigned i = 0; i < cores; ++i) {
            m_loops.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyCores() {
        m_stop = true;
        for (std::thread& loop : m_loops) loop.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_loops;
};

// Sends a key press per round and waits for the line it brings back; p50, p99 and maximum of
// the round trips in microseconds. False when a line did not come.
bool time_round_trips(benchmark::State& state, DeckSim& sim, int presses) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(presses));
    bool complete = true;
    {
        HarnessPriority harness;
        state.counters["harness_rt"] = harness.raised() ? 1 : 0;
        for (int i = 0; i < presses; ++i) {
            const std::size_t before = sim.received().size();
            const auto start_time = BenchClock::now();
            (void)sim.key(static_cast<unsigned>(i % 12), true);
            if (!sim.wait_for_received(before + 1, 5s)) {
                complete = false;
                break;
            }
            micros.push_back(
                std::chrono::duration<double, std::micro>(BenchClock::now() - start_time).count());
        }
    }
    if (micros.empty()) return complete;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    return complete;
}

// The simulator, the Linux bus and both serial threads, scheduled as the program schedules
// them; the engine's side is the caller's, and must end before the rig does.
class SerialRig {
public:
    explicit SerialRig(DeckSim::Options deck = {}) {
        auto sim = DeckSim::create(std::move(deck));
        if (!sim) throw std::runtime_error(sim.error().text);
        m_sim = std::move(*sim);
        m_bus = make_serial_bus(m_sim->pty_path());
        auto [events_tx, events_rx] = make_queue<EngineEvent>();
        auto [commands_tx, commands_rx] = make_queue<DeviceCommand>();
        events = std::move(events_rx);
        commands = std::move(commands_tx);
        m_threads = std::make_unique<test::SerialThreads>(*m_bus, std::move(events_tx),
                                                          std::move(commands_rx), priority.get());
    }
    ~SerialRig() {
        stop_reader();
        commands = {};
        m_threads.reset();
    }
    // Ends the reader; a consumer of its events then sees every sender gone.
    void stop_reader() {
        events.close();
        m_sim->unplug();
        m_threads->stop_reader();
    }
    DeckSim& sim() { return *m_sim; }

    std::shared_ptr<ThreadPriority> priority = make_rtkit_thread_priority();
    Receiver<EngineEvent> events;
    Sender<DeviceCommand> commands;

private:
    std::unique_ptr<DeckSim> m_sim;
    std::unique_ptr<SerialBus> m_bus;
    std::unique_ptr<test::SerialThreads> m_threads;
};

// Keys of the benchmark stop sounds: their work leaves the engine thread as a queue message.
class NoActions final : public ActionRunner {
public:
    void run(const Action&) override {}
};

// "K n D" from the deck, the key's label line back to it, through the reader, the engine
// thread and the writer: p50, p99 and maximum over 10,000 presses, quiet and with every core
// busy.
void BM_KeyPressToLabelLine(benchmark::State& state) {
    constexpr int presses = 10'000;
    SerialRig rig(harness_deck());
    Config config;
    config.pages.push_back(Page{"Bench", {}});
    for (std::size_t k = 0; k < KEYS_PER_PAGE; ++k) {
        config.pages[0].keys[k] = KeyConfig{concat("Tecla ", k), action::StopSounds{}};
    }
    auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
    auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
    test::TempDir dir;
    AppState app_state(Sender<EngineEvent>{}, sound_tx, dir / "config.json", config, std::nullopt);
    test::RecordingEventSink sink;
    NoActions runner;
    // A clock that stands still: no label ever expires, so every line back is a label.
    FakeClock clock;
    EngineThreadStart start;
    start.events = std::move(rig.events);
    start.device_tx = rig.commands;
    start.audio_tx = std::move(audio_tx);
    start.sound_tx = std::move(sound_tx);
    start.config = config;
    std::atomic<bool> engine_realtime{false};
    std::thread engine([&, start = std::move(start)]() mutable {
        engine_realtime = rig.priority->raise_current_thread().ok();
        engine_thread_main(std::move(start), app_state, sink, runner, clock);
    });
    // The greeting's page screen: Clear, big name, page line.
    if (!rig.sim().wait_for_received(4, 10s)) state.SkipWithError("no connection");
    for (auto _ : state) {
        BusyCores load(state.range(0) != 0);
        if (!time_round_trips(state, rig.sim(), presses)) state.SkipWithError("no label line");
    }
    state.counters["program_rt"] = engine_realtime ? 1 : 0;
    const auto received = rig.sim().received();
    if (received.back() != concat("T 3 Tecla ", (presses - 1) % 12)) {
        state.SkipWithError("unexpected screen line");
    }
    rig.stop_reader();
    engine.join();
}
BENCHMARK(BM_KeyPressToLabelLine)
    ->ArgName("loaded")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor under the figure above: the same pseudo-terminal round trip with one thread that
// answers each line at once, in the harness's class, without queues, engine or writer thread.
void BM_PseudoTerminalEchoBaseline(benchmark::State& state) {
    constexpr int presses = 10'000;
    auto sim = DeckSim::create(harness_deck());
    if (!sim) {
        state.SkipWithError(sim.error().text.c_str());
        return;
    }
    auto opened = open_termios_port((*sim)->pty_path(), board_baud, 200ms);
    if (!opened) {
        state.SkipWithError(opened.error().text.c_str());
        return;
    }
    std::unique_ptr<SerialPort> port = std::move(*opened);
    std::atomic<bool> done{false};
    std::thread echo([&] {
        (void)raise_harness_thread();
        char buffer[256];
        while (!done) {
            auto read = port->read_some(buffer);
            if (read && *read > 0) (void)port->write_all("T 3 eco\n");
        }
    });
    for (auto _ : state) {
        BusyCores load(state.range(0) != 0);
        (void)time_round_trips(state, **sim, presses);
    }
    done = true;
    echo.join();
}
BENCHMARK(BM_PseudoTerminalEchoBaseline)
    ->ArgName("loaded")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 100,000 deck lines as fast as the terminal takes them: every one reaches the engine queue,
// in order; the reader's memory stays bounded.
void BM_BurstOfDeckLines(benchmark::State& state) {
    constexpr int lines = 100'000;
    constexpr int chunk = 500;
    SerialRig rig;
    auto connected = rig.events.receive_for(10s);
    if (!connected || !std::holds_alternative<engine_event::Connected>(*connected)) {
        state.SkipWithError("no connection");
        return;
    }
    const long rss_before = max_rss_kib();
    for (auto _ : state) {
        std::thread deck([&] {
            for (int first = 0; first < lines; first += chunk) {
                std::string bytes;
                for (int i = first; i < first + chunk; ++i) {
                    bytes += i % 2 ? concat("P ", i % 4 == 1 ? 0 : 1, ' ', i % 1024, '\n')
                                   : concat("K ", i % 12, i % 4 == 0 ? " D\n" : " U\n");
                }
                if (!rig.sim().send_bytes(bytes)) return;
            }
        });
        int received = 0;
        bool in_order = true;
        while (received < lines) {
            auto event = rig.events.receive_for(5s);
            if (!event) break;
            auto* device = std::get_if<engine_event::Device>(&*event);
            if (!device) continue;
            const int i = received++;
            if (auto* pot = std::get_if<device_message::Pot>(&device->message)) {
                in_order &=
                    i % 2 == 1 && pot->value == i % 1024 && pot->pot == (i % 4 == 1 ? 0 : 1);
            } else if (auto* key = std::get_if<device_message::Key>(&device->message)) {
                in_order &= i % 2 == 0 && key->key == i % 12 && key->down == (i % 4 == 0);
            } else {
                in_order = false;
            }
        }
        deck.join();
        if (received != lines) state.SkipWithError("lines lost");
        if (!in_order) state.SkipWithError("lines out of order");
        state.counters["lines"] = received;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * lines);
    state.counters["max_rss_growth_kib"] = static_cast<double>(max_rss_kib() - rss_before);
}
BENCHMARK(BM_BurstOfDeckLines)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fw
