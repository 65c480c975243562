// One IO cycle of the virtual microphone (write 512 frames, read them back with the volume)
// against the two plain 4 KiB copies it amounts to.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "plugin_host.h"

namespace {

constexpr UInt32 kFrames = 512;
// Two interleaved channels, so 1024 floats or 4 KiB per cycle.
constexpr std::size_t kSamples = kFrames * 2;

void IoCycle(benchmark::State& state) {
    fwtest::PluginHost host;
    host.initialize();
    host.start(3);
    const Float32 scalar = 0.75f;
    // A scalar of 0.75 rather than 1, so the read applies the volume to every sample instead of
    // passing it through.
    host.write(5, kAudioLevelControlPropertyScalarValue, scalar);
    std::vector<float> out(kSamples, 0.25f);
    std::vector<float> in(kSamples);
    const AudioServerPlugInDriverRef driver = host.driver();
    auto& calls = host.calls();
    Float64 time = 0.0;
    for (auto _ : state) {
        const AudioServerPlugInIOCycleInfo cycle = fwtest::cycle_at(time, time, time);
        // The write and the read use the same cycle time, so the read returns the 512 frames just
        // written.
        calls.DoIOOperation(driver, 3, 7, 0, kAudioServerPlugInIOOperationWriteMix, kFrames, &cycle,
                            out.data(), nullptr);
        calls.DoIOOperation(driver, 3, 4, 0, kAudioServerPlugInIOOperationReadInput, kFrames,
                            &cycle, in.data(), nullptr);
        benchmark::DoNotOptimize(in.data());
        benchmark::ClobberMemory();
        // The sample time moves one cycle per iteration: 0, 512, 1024, and so on.
        time += kFrames;
    }
    host.stop(3);
    // Each iteration counts 1024 samples × 4 bytes × 2 copies, which is 8192 bytes.
    state.SetBytesProcessed(state.iterations() * kSamples * sizeof(float) * 2);
}
BENCHMARK(IoCycle);

void TwoMemcpy(benchmark::State& state) {
    std::vector<float> a(kSamples, 0.25f);
    // 131072 floats is a multiple of 1024, so every copy fits before the end of the ring.
    std::vector<float> ring(65536 * 2);
    std::vector<float> b(kSamples);
    std::size_t at = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + at, a.data(), kSamples * sizeof(float));
        std::memcpy(b.data(), ring.data() + at, kSamples * sizeof(float));
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        // After 128 iterations, at wraps from 130048 back to 0.
        at = (at + kSamples) % ring.size();
    }
    state.SetBytesProcessed(state.iterations() * kSamples * sizeof(float) * 2);
}
BENCHMARK(TwoMemcpy);

}  // namespace
