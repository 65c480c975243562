// Typing speed per character, end to end: text typed by the program's injector until the
// window has all of it. Through the RemoteDesktop portal into a GTK window on headless mutter,
// idle and with every core kept busy, beside XTest into the same GTK window under Xvfb as the
// reference. Counters: ms_per_char, the time per character; held_max_ms and held_p99_ms, how
// long the window saw a key other than a modifier down (autorepeat starts at 500 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/keys/wayland/portal_key_injector.h"
#include "platform/linux/keys/wayland/remote_desktop_portal.h"
#include "platform/linux/keys/x11/xtest_key_injector.h"
#include "support/cpu_load.h"
#include "support/program.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "wayland/wayland_desktop.h"

namespace {

using namespace std::chrono_literals;

// Plain, Shift, AltGr and dead-key characters of the pt layout; 50 characters.
const std::string sentence = "Ação é ok: 5€, à vista; \"Olá\" (1-2) pêssego!   abc";

// How long the window saw each key down, from its "held" lines after the first `from` lines.
std::vector<double> held_times(const fw::test::KeyLogger& logger, std::size_t from) {
    std::vector<double> times;
    const std::vector<std::string> lines = logger.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (!lines[i].starts_with("held ")) continue;
        times.push_back(std::stod(lines[i].substr(lines[i].rfind(' ') + 1)));
    }
    std::sort(times.begin(), times.end());
    return times;
}

void type_into(benchmark::State& state, fw::KeyInjectorFactory& injectors,
               fw::test::KeyLogger& logger) {
    const fw::bench::CpuLoad load(state.range(0) != 0 ? 2 * fw::bench::usable_cores() : 0);
    const std::size_t from = logger.lines().size();
    std::string expected = logger.text();
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < sentence.size(); ++chars) {
        const auto lead = static_cast<unsigned char>(sentence[pos]);
        pos += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    double total = 0;
    for (auto _ : state) {
        auto injector = injectors.create(fw::TrustPrompt::Never);
        if (!injector) {
            state.SkipWithError(injector.error().text.c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (auto typed = (*injector)->type_text(sentence); !typed) {
            state.SkipWithError(typed.error().text.c_str());
            return;
        }
        expected += sentence;
        if (!logger.wait_for_text(expected)) {
            state.SkipWithError(("the window has \"" + logger.text() + "\"").c_str());
            return;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        total += took.count();
    }
    state.counters["ms_per_char"] =
        total * 1e3 / (static_cast<double>(state.iterations()) * static_cast<double>(chars));
    // The last releases may reach the window after its text.
    (void)fw::test::eventually(
        [&] { return held_times(logger, from).size() >= state.iterations() * chars; }, 5s);
    const std::vector<double> held = held_times(logger, from);
    if (held.empty()) return;
    state.counters["held_max_ms"] = held.back();
    state.counters["held_p99_ms"] = held[held.size() * 99 / 100];
}

void BM_TypeThroughThePortalOnMutter(benchmark::State& state) {
    fw::test::WaylandDesktop desktop("pt");
    if (!desktop.running()) return state.SkipWithError("no desktop");
    fw::test::KeyLogger logger;
    if (!logger.wait_for_line("ready")) return state.SkipWithError("no window");
    fw::test::TempDir lights;
    std::filesystem::create_directories(lights / "input0::capslock");
    fw::test::write_file(lights / "input0::capslock" / "brightness", "0\n");
    fw::PortalKeyInjectorFactory::Options options;
    options.lights = lights.path();
    fw::PortalKeyInjectorFactory injectors(1, options);
    (void)injectors.create(fw::TrustPrompt::Request);
    if (!desktop.answer_consent(true).ok()) return state.SkipWithError("no consent");
    if (!fw::test::eventually([&] { return injectors.create(fw::TrustPrompt::Never).ok(); },
                              30s) ||
        !logger.wait_for_focus()) {
        return state.SkipWithError("no session");
    }
    type_into(state, injectors, logger);
}

void BM_TypeThroughXTestOnXvfb(benchmark::State& state) {
    fw::test::XvfbServer xvfb;
    fw::test::EnvGuard keymap_tool("DISPLAY", xvfb.display());
    if (!xvfb.running()) return state.SkipWithError("no display");
    fw::test::ChildProcess layout({"setxkbmap", "pt"}, "/dev/null");
    (void)layout.wait_exit(10s);
    fw::test::KeyLogger logger("x11");
    if (!logger.wait_for_line("ready") || !logger.wait_for_focus()) {
        return state.SkipWithError("no window");
    }
    fw::XTestKeyInjectorFactory injectors;
    type_into(state, injectors, logger);
}

// Argument: 1 keeps every core busy while typing.
BENCHMARK(BM_TypeThroughThePortalOnMutter)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeThroughXTestOnXvfb)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace
