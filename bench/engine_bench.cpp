// Engine::handle per deck line: key presses and potentiometer moves.
#include <benchmark/benchmark.h>

#include "engine/engine.h"
#include "engine/output_text.h"

namespace fw {
namespace {

Engine greeted() {
    Engine engine(test::sample_config(), false);
    (void)engine.handle(engine_event::Connected{}, 0);
    (void)engine.handle(engine_event::Device{device_message::Hello{SUPPORTED_FIRMWARE}}, 0);
    return engine;
}

// A key whose action runs elsewhere: Run output plus the label line.
void BM_KeyPressWithLabel(benchmark::State& state) {
    Engine engine = greeted();
    std::uint64_t now = 0;
    for (auto _ : state) {
        auto out = engine.handle(engine_event::Device{device_message::Key{0, true}}, ++now);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_KeyPressWithLabel);

// A held sound key pressed and released: Play, label, then StopKey.
void BM_HeldSoundPressAndRelease(benchmark::State& state) {
    Engine engine = greeted();
    std::uint64_t now = 0;
    for (auto _ : state) {
        auto pressed = engine.handle(engine_event::Device{device_message::Key{2, true}}, ++now);
        auto released = engine.handle(engine_event::Device{device_message::Key{2, false}}, now);
        benchmark::DoNotOptimize(pressed);
        benchmark::DoNotOptimize(released);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HeldSoundPressAndRelease);

// A page key: full redraw with the upper-cased page name.
void BM_PageKey(benchmark::State& state) {
    Engine engine = greeted();
    std::uint64_t now = 0;
    for (auto _ : state) {
        auto out = engine.handle(engine_event::Device{device_message::Key{1, true}}, ++now);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PageKey);

// Every move shown: volume command plus the big text.
void BM_PotMoveShown(benchmark::State& state) {
    Engine engine = greeted();
    std::uint64_t now = 0;
    std::uint16_t value = 0;
    (void)engine.handle(engine_event::Device{device_message::Pot{0, value}}, now);
    for (auto _ : state) {
        value = value == 0 ? 1023 : 0;
        now += POT_DISPLAY_MS;
        auto out = engine.handle(engine_event::Device{device_message::Pot{0, value}}, now);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PotMoveShown);

// Moves within the 100 ms throttle: volume command only, the value waits.
void BM_PotMoveThrottled(benchmark::State& state) {
    Engine engine = greeted();
    std::uint16_t value = 0;
    (void)engine.handle(engine_event::Device{device_message::Pot{0, value}}, 0);
    (void)engine.handle(engine_event::Device{device_message::Pot{0, 1023}}, 1);
    for (auto _ : state) {
        value = value == 0 ? 512 : 0;
        auto out = engine.handle(engine_event::Device{device_message::Pot{0, value}}, 2);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PotMoveThrottled);

}  // namespace
}  // namespace fw
