// Soundboard timings: the mix, the microphone resampler, a voice's whole pipeline, and the
// idle sound thread's wake-ups.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core/clock.h"
#include "platform/fakes/fake_audio_host.h"
#include "sound/board.h"
#include "sound/decode_ahead.h"
#include "sound/dsp.h"
#include "sound/mixer.h"
#include "sound/sound_engine.h"
#include "sound/sound_file.h"
#include "support/recording_event_sink.h"

namespace fw {
namespace {

// Each mix block holds 512 stereo frames, which is 1024 interleaved floats.
constexpr std::size_t FRAMES = 512;
constexpr std::size_t CHANNELS = 2;
constexpr std::size_t SAMPLES = FRAMES * CHANNELS;
constexpr std::size_t VOICES = 16;

// The generator is seeded, so each voice's noise is the same on every run. With samples within
// ±0.1, sixteen voices at 0.7 × 0.8 sum to at most 0.896 in magnitude.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> level(-0.1f, 0.1f);
    std::vector<float> v(n);
    for (float& s : v) s = level(rng);
    return v;
}

// Plays a prepared block over and over, as a decoder would hand over its staged block.
class BlockSource final : public SampleSource {
public:
    explicit BlockSource(const std::vector<float>& block) : m_block(block) {}
    // The read wraps at the block's end and returns out.size(), so the voice never runs out. For
    // example, with a 4096-float block, m_pos at 3584 and a 1024-float out, it copies 512 floats,
    // wraps m_pos to 0, then copies 512 more.
    std::size_t read(std::span<float> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::size_t n = std::min(out.size() - done, m_block.size() - m_pos);
            std::copy_n(m_block.data() + m_pos, n, out.data() + done);
            m_pos = (m_pos + n) % m_block.size();
            done += n;
        }
        return done;
    }

private:
    // Only a reference is held, so the block must outlive the source; voice_data's static storage
    // keeps it alive.
    const std::vector<float>& m_block;
    std::size_t m_pos = 0;
};

std::vector<std::vector<float>>& voice_data() {
    // The data is built once per process: four mix blocks (4096 floats) per voice, each seeded by
    // the voice's index so the voices differ.
    static std::vector<std::vector<float>> data = [] {
        std::vector<std::vector<float>> d;
        for (unsigned v = 0; v < VOICES; ++v) d.push_back(noise(SAMPLES * 4, v));
        return d;
    }();
    return data;
}

void BM_MixVoices(benchmark::State& state) {
    Mixer mixer(0.8f);
    for (const auto& block : voice_data()) {
        Voice v;
        v.source = std::make_unique<BlockSource>(block);
        v.gain = 0.7f;
        mixer.voices.push_back(std::move(v));
    }
    std::vector<float> buffer(SAMPLES);
    for (auto _ : state) {
        // The buffer is zeroed each round, as in the baseline, so both benchmarks start every
        // block from silence.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        mix_voices(mixer, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_MixVoices);

// The baseline sums the same sixteen blocks by hand with one combined gain, with no source objects
// or calls through SampleSource.
void BM_PlainAddLoop(benchmark::State& state) {
    const auto& data = voice_data();
    std::vector<float> buffer(SAMPLES);
    std::size_t pos = 0;
    for (auto _ : state) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (const auto& block : data) {
            const float g = 0.7f * 0.8f;
            const float* in = block.data() + pos;
            for (std::size_t i = 0; i < SAMPLES; ++i) buffer[i] += in[i] * g;
        }
        // pos steps by 1024 and wraps after four blocks (0, 1024, 2048, 3072, then 0), so reads
        // stay within each block's 4096 floats.
        pos = (pos + SAMPLES) % (SAMPLES * 4);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_PlainAddLoop);

// Captured chunks of 10 ms at 44.1 kHz stereo, resampled to 48 kHz.
constexpr std::size_t CHUNK_FRAMES = 441;

void BM_MicResampler(benchmark::State& state) {
    const std::vector<float> chunk = noise(CHUNK_FRAMES * CHANNELS, 7);
    // LinearResampler is given 44100/48000, while libsamplerate's src_ratio below, defined as
    // output rate over input rate, gets the inverse.
    LinearResampler resampler(44100.0 / 48000.0, CHANNELS);
    std::vector<float> out;
    out.reserve(4096);
    for (auto _ : state) {
        // Clearing keeps the reserved capacity. 441 input frames give about 480 stereo output
        // frames, which is 960 floats, well under 4096.
        out.clear();
        resampler.process(chunk, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * CHUNK_FRAMES);
}
BENCHMARK(BM_MicResampler);

void BM_LibsamplerateLinear(benchmark::State& state) {
    const std::vector<float> chunk = noise(CHUNK_FRAMES * CHANNELS, 7);
    int error = 0;
    // The library's linear converter is used, to compare like with like. Its state is kept across
    // iterations, just as the resampler above is.
    SRC_STATE* src = src_new(SRC_LINEAR, CHANNELS, &error);
    std::vector<float> out(4096);
    for (auto _ : state) {
        SRC_DATA data{};
        data.data_in = chunk.data();
        data.input_frames = CHUNK_FRAMES;
        data.data_out = out.data();
        // output_frames counts frames, so the 4096 floats give room for 2048.
        data.output_frames = static_cast<long>(out.size() / CHANNELS);
        data.src_ratio = 48000.0 / 44100.0;
        src_process(src, &data);
        benchmark::DoNotOptimize(out.data());
    }
    src_delete(src);
    state.SetItemsProcessed(state.iterations() * CHUNK_FRAMES);
}
BENCHMARK(BM_LibsamplerateLinear);

// A 10 s tone at 44.1 kHz in the format of ext, made once.
std::string tone_file(const char* ext) {
    // The directory is made once per process; mkdtemp replaces the XXXXXX with a unique suffix.
    static const std::string dir = [] {
        char pattern[] = "/tmp/ferrowave-bench-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    const std::string file = dir + "/tone." + ext;
    // An existing file is reused, so each format is synthesised only once across all the
    // benchmarks that use it.
    if (!std::ifstream(file)) {
        const std::string command =
            "sox -n -r 44100 -c 2 " + file + " synth 10 sine 440 vol 0.5 2>/dev/null";
        // This relies on sox being on the PATH. An empty string tells callers to skip.
        if (std::system(command.c_str()) != 0) return "";
    }
    return file;
}

// Decode + convert (44.1 kHz into 48 kHz stereo) + mix of one 10 s file, reported as how many
// times faster than real time it runs.
void voice_pipeline(benchmark::State& state, const char* ext) {
    const std::string file = tone_file(ext);
    if (file.empty()) return state.SkipWithError("sox failed");
    const double seconds = 10.0;
    std::vector<float> buffer(SAMPLES);
    for (auto _ : state) {
        // The file is opened again on each iteration, so the timing includes opening the file as
        // well as decoding it.
        auto opened = open_sound(file, Looping::No, 48000, 2);
        if (!opened) {
            state.SkipWithError(opened.error().text.c_str());
            return;
        }
        Mixer mixer(1.0f);
        Voice v;
        v.source = std::move(opened->source);
        mixer.voices.push_back(std::move(v));
        // The loop ends only once mix_voices has dropped the voice, after the non-looping file
        // runs out.
        while (!mixer.voices.empty()) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            mix_voices(mixer, buffer);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // kIsRate divides by elapsed time. An iteration that takes 50 ms for 10 s of audio reports
    // 200.
    state.counters["x_realtime"] = benchmark::Counter(
        seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(voice_pipeline, mp3, "mp3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(voice_pipeline, ogg, "ogg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(voice_pipeline, wav, "wav")->Unit(benchmark::kMillisecond);

// The headphones' callback as the stream thread runs it, with the mixer full: 16 voices of one
// file (44.1 kHz into 48 kHz stereo) started together, and 10 ms asked at a time for 5 s. Its
// worst and p99 beside a quarter of the callback's period, the most a real-time callback should
// take. ahead:0 decodes in the callback itself, the voices started together decoding in the same
// callbacks; ahead:1 is how the program plays them, decoded ahead into rings that the sound
// thread refills between callbacks, the callback only mixing.
void callback_with_full_mixer(benchmark::State& state, const char* ext) {
    const bool ahead = state.range(0) != 0;
    const std::string file = tone_file(ext);
    if (file.empty()) return state.SkipWithError("sox failed");
    // 480 frames at 48 kHz is 10 ms, so 500 callbacks cover 5 s, within the 10 s file.
    constexpr std::size_t period_frames = 480;
    constexpr int callbacks = 500;
    constexpr std::size_t rate = 48000;
    std::vector<float> buffer(period_frames * CHANNELS);
    // micros gathers every callback over all 20 iterations, 10,000 timings in all, so p99 is
    // element 9900 after sorting.
    std::vector<double> micros;
    for (auto _ : state) {
        Mixer mixer(1.0f);
        std::vector<std::shared_ptr<DecodeAhead>> feeds;
        // The mixer is filled to VOICE_LIMIT voices, all of the same file and all starting
        // together.
        for (std::size_t v = 0; v < VOICE_LIMIT; ++v) {
            auto opened = open_sound(file, Looping::No, rate, 2);
            if (!opened) return state.SkipWithError(opened.error().text.c_str());
            Voice voice;
            if (ahead) {
                // The ring capacity in samples is rate × channels × DECODE_AHEAD_MS / 1000, which
                // is 96 samples per millisecond of 48 kHz stereo.
                auto feed = std::make_shared<DecodeAhead>(std::move(opened->source),
                                                          rate * CHANNELS * DECODE_AHEAD_MS / 1000);
                // A head of DECODE_HEAD_MS is decoded before the first callback, so the first
                // mixes already find data.
                feed->refill(rate * CHANNELS * DECODE_HEAD_MS / 1000);
                voice.source = std::make_unique<DecodedSource>(feed);
                feeds.push_back(std::move(feed));
            } else {
                voice.source = std::move(opened->source);
            }
            mixer.voices.push_back(std::move(voice));
        }
        for (int i = 0; i < callbacks; ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::fill(buffer.begin(), buffer.end(), 0.0f);
            mix_voices(mixer, buffer);
            micros.push_back(std::chrono::duration<double, std::micro>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
            // The refill happens after the timing is taken, standing in for the sound thread's
            // work between callbacks, so only mixing is measured. With ahead:0, feeds is empty.
            for (auto& feed : feeds) feed->refill();
        }
        benchmark::DoNotOptimize(buffer.data());
        std::size_t starved = 0;
        for (const auto& feed : feeds) starved += feed->starved();
        // This counter is overwritten on every iteration, so it shows the last iteration's count.
        state.counters["starved_samples"] = static_cast<double>(starved);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    // 1e6 × 480 / 48000 / 4 gives 2500 µs.
    state.counters["quarter_period_us"] = 1e6 * period_frames / 48000.0 / 4;
}
BENCHMARK_CAPTURE(callback_with_full_mixer, mp3, "mp3")
    ->ArgName("ahead")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callback_with_full_mixer, ogg, "ogg")
    ->ArgName("ahead")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(callback_with_full_mixer, wav, "wav")
    ->ArgName("ahead")->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

long voluntary_switches(pid_t tid) {
    // The count comes from the thread's own procfs status. The "voluntary_ctxt_switches:" prefix
    // is 24 characters, so substr(24) leaves the number. The result is -1 if the line is missing.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// With no output and no route the thread blocks in its receive: it should not wake at all.
void BM_IdleSoundThreadWakeups(benchmark::State& state) {
    for (auto _ : state) {
        FakeAudioHost host;
        SteadyClock clock;
        test::RecordingEventSink events;
        auto [tx, rx] = make_queue<SoundCommand>();
        auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
        std::atomic<pid_t> tid{0};
        std::thread thread([&, rx = std::move(rx)]() mutable {
            // The kernel thread id is needed for the procfs path, and std::thread::id does not
            // give it.
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            sound_thread_main(std::move(rx), engine_tx, events, host, clock, std::nullopt, false);
        });
        while (tid == 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it block
        // This reading is taken after 200 ms have passed, so start-up wake-ups fall outside the
        // measured window.
        const long before = voluntary_switches(tid);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const long after = voluntary_switches(tid);
        // Each voluntary switch is one block and wake of the thread, so an idle thread should
        // report 0.
        state.counters["wakeups_in_10s"] = static_cast<double>(after - before);
        { auto gone = std::move(tx); }
        thread.join();
    }
}
// One 10 s run is enough, and it is reported in seconds of real time.
BENCHMARK(BM_IdleSoundThreadWakeups)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace fw
