// From a micMute key on the deck to the program's answer on the deck's screen: "T 2 MIC MUDO"
// when it mutes the microphone, "T 2 " when it gives it back; beside it, the key's label, which
// the engine sends before it asks the audio thread (the key path alone). The whole program runs against
// each private audio server, quiet and with busy loops on every core twice over; p50, p99 and
// the worst of 200 presses, half of them each way. The simulated deck stands for hardware, which
// the computer's load does not slow: its reader and the thread that presses run in the
// real-time class, above the program's, where the system grants it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config_json.h"
#include "support/cpu_load.h"
#include "support/deck_sim.h"
#include "support/program.h"
#include "support/pulse_client.h"
#include "support/services.h"
#include "support/signals.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

constexpr int PRESSES = 200;
constexpr int harness_priority = 10;

std::string program_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return (std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path()
                .parent_path() /
            "ferrowave")
        .string();
}

Config mute_config() {
    Config config;
    config.pages.push_back(Page{"Bench", {}});
    config.pages[0].keys[0] = KeyConfig{"Mudo", action::MicMute{}};
    config.setup_done = true;
    config.autostart = false;
    return config;
}

void raise_to_harness_class() {
    sched_param param{};
    param.sched_priority = harness_priority;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// The calling thread in the harness's real-time class for the scope, where the system grants it.
class HarnessClass {
public:
    HarnessClass() { raise_to_harness_class(); }
    ~HarnessClass() {
        sched_param param{};
        (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    HarnessClass(const HarnessClass&) = delete;
    HarnessClass& operator=(const HarnessClass&) = delete;
};

// What the program runs in: a private sound server, display, session bus and home.
struct Session {
    explicit Session(test::AudioServerKind kind) : pulse(kind) {}
    test::PulseServer pulse;
    test::XvfbServer display;
    test::DbusSession bus;
    test::TempDir home;
    test::EnvGuard home_env{"HOME", home.path().string()};
    test::EnvGuard config_env{"XDG_CONFIG_HOME", (home / "config").string()};
    test::EnvGuard a11y{"NO_AT_BRIDGE", "1"};
    test::EnvGuard session_type{"XDG_SESSION_TYPE", std::nullopt};
    test::EnvGuard wayland{"WAYLAND_DISPLAY", std::nullopt};
};

void PressToMuteAnswer(benchmark::State& state, test::AudioServerKind kind) {
    const bool loaded = state.range(0) != 0;
    for (auto _ : state) {
        Session session(kind);
        if (!session.pulse.running() || !session.display.running() || !session.bus.running()) {
            return state.SkipWithError("private services did not start");
        }
        if (session.pulse.load_mic("fakemic", "FakeMic") < 0) {
            return state.SkipWithError("no microphone");
        }
        session.pulse.pactl("set-default-source fakemic");
        const auto folder = session.home / "config" / "com.ferrowave.desktop";
        std::filesystem::create_directories(folder);
        test::write_file(folder / "config.json", config_to_json(mute_config()));

        std::atomic<std::int64_t> answered{0};
        std::atomic<int> answer_count{0};
        std::atomic<bool> want_muted{true};
        std::atomic<std::int64_t> labelled{0};
        DeckSim::Options options;
        options.on_thread_start = raise_to_harness_class;
        options.on_line = [&](std::string_view line) {
            if (line == "T 3 Mudo") labelled = bench::now_ns();
            const bool muted = line == "T 2 MIC MUDO";
            if (line.rfind("T 2 ", 0) != 0 || muted != want_muted.load()) return;
            answered = bench::now_ns();
            answer_count.fetch_add(1);
        };
        auto deck = DeckSim::create(std::move(options));
        if (!deck) return state.SkipWithError(deck.error().text.c_str());
        test::EnvGuard port("FERROWAVE_DECK_PORT", (*deck)->pty_path());
        test::ChildProcess program({program_path(), "--autostart"}, session.home / "program.log");
        if (!(*deck)->wait_for_line("T 3 pag 1/1", 30s)) {
            return state.SkipWithError("the program never drew its page");
        }
        std::this_thread::sleep_for(1s);

        std::vector<double> mute_ms, unmute_ms, label_ms;
        double load_average = 0;
        {
            bench::CpuLoad load(loaded ? 2 * bench::usable_cores() : 0);
            std::this_thread::sleep_for(1s);
            // The presser stands for the deck as well: timed above the load.
            HarnessClass harness;
            for (int i = 0; i < PRESSES; ++i) {
                const bool muting = i % 2 == 0;
                want_muted = muting;
                const int before = answer_count.load();
                const std::int64_t pressed = bench::now_ns();
                (void)(*deck)->press(0);
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (answer_count.load() == before && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(100us);
                }
                if (answer_count.load() == before) {
                    return state.SkipWithError("a press was never answered");
                }
                (muting ? mute_ms : unmute_ms)
                    .push_back(static_cast<double>(answered.load() - pressed) / 1e6);
                label_ms.push_back(static_cast<double>(labelled.load() - pressed) / 1e6);
                std::this_thread::sleep_for(30ms);
            }
            load_average = bench::load_average();
        }
        std::vector<double> all = mute_ms;
        all.insert(all.end(), unmute_ms.begin(), unmute_ms.end());
        state.counters["p50_ms"] = bench::quantile(all, 0.5);
        state.counters["p99_ms"] = bench::quantile(all, 0.99);
        state.counters["max_ms"] = bench::quantile(all, 1);
        // The key's label on line 3, sent before the audio thread is asked: the key path alone.
        state.counters["label_p50_ms"] = bench::quantile(label_ms, 0.5);
        state.counters["label_p99_ms"] = bench::quantile(label_ms, 0.99);
        state.counters["mute_p50_ms"] = bench::quantile(mute_ms, 0.5);
        state.counters["unmute_p50_ms"] = bench::quantile(unmute_ms, 0.5);
        state.counters["load"] = load_average;
    }
}
BENCHMARK_CAPTURE(PressToMuteAnswer, PulseAudio, test::AudioServerKind::PulseAudio)
    ->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(PressToMuteAnswer, PipeWire, test::AudioServerKind::PipeWire)
    ->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fw
