// The real-time callbacks running on their own threads while the sound thread changes voices.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fakes/fake_audio_host.h"
#include "sound/audio_files.h"
#include "sound/sound_engine.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/sound_thread.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

// Three threads act as the real-time callbacks for the sink, the capture and the headphones, while
// the test thread dispatches commands; every rendered sample must stay within [-1, 1].
TEST(SoundConcurrency, CallbacksRunWhileTheSoundThreadPlaysAndStops) {
    test::TempDir dir;
    const std::string tone = (dir / "tone.wav").string();
    ASSERT_TRUE(test::write_wav(tone, 44100, 1, 4410, 0.5f));
    FakeAudioHost host;
    auto headphones = host.add_device("Headphones", false, true);
    host.default_output_id = headphones.id;
    auto mic = host.add_device("USB Mic", true, false);
    host.default_input_id = mic.id;
    // The microphone's capture format is set explicitly to 44100 Hz mono so the route can be
    // built.
    host.input_configs.insert_or_assign(mic.id, Result<StreamConfig>(StreamConfig{44100, 1}));
    auto sink = host.add_device("ferrowave Mic", false, true);
    FakeClock clock;
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    // The trailing true asks for the virtual microphone and no microphone name is given; the
    // progress callback discards its reports.
    SoundEngine engine(
        host, clock, engine_tx, [](std::vector<SoundProgress>) {}, std::nullopt, true);
    // One housekeeping pass builds the route, and the assert checks it before any of its streams
    // are looked up.
    engine.housekeeping();
    ASSERT_TRUE(engine.board().route.has_value());

    // The route's streams stay the same; the headphones come and go, so that thread looks
    // them up on every buffer.
    auto sink_stream = host.live_streams(sink.id).at(0);
    auto capture = host.live_streams(mic.id).at(0);
    std::atomic<bool> done{false};
    std::atomic<bool> out_of_range{false};
    auto check = [&](const std::vector<float>& out) {
        for (float v : out) {
            // Written as a negated range test so that a NaN sample, which fails both comparisons,
            // is also flagged.
            if (!(v >= -1.0f && v <= 1.0f)) out_of_range = true;
        }
    };
    std::thread sink_thread([&] {
        while (!done) check(sink_stream->render(1022));
    });
    std::thread capture_thread([&] {
        // 441 samples is 10 ms of 44100 Hz mono audio, fed again and again until done.
        const std::vector<float> samples(441, 0.25f);
        while (!done) capture->feed(samples);
    });
    std::thread phones_thread([&] {
        while (!done) {
            for (auto& s : host.live_streams(headphones.id)) check(s->render(1024));
        }
    });

    const Sound sound{tone, SoundMode::Overlap, false, false, 100};
    // Each round plays one of keys 0 to 4. Every 7th round stops all voices, every 11th sets the
    // volume to i % 101, and every 13th stops key 1. Round 0 does all three, and each round
    // advances the clock by 700 ms.
    for (int i = 0; i < 300; ++i) {
        engine.dispatch(sound_command::Play{sound, 0, static_cast<std::uint64_t>(i % 5)});
        if (i % 7 == 0) engine.dispatch(sound_command::StopAll{});
        if (i % 11 == 0)
            engine.dispatch(sound_command::SetBoardVolume{static_cast<std::uint8_t>(i % 101)});
        if (i % 13 == 0) engine.dispatch(sound_command::StopKey{0, 1});
        clock.advance(700);
        engine.housekeeping();
    }
    // done is set only after the last round; each thread sees it at its next loop check, and all
    // are joined before the flag is read.
    done = true;
    sink_thread.join();
    capture_thread.join();
    phones_thread.join();
    EXPECT_FALSE(out_of_range);
}

// The thread sleeps without a deadline while its route is idle; a recorder arriving on another
// thread, and a stream failing there, wake it.
TEST(SoundConcurrency, IdleRouteWakesForARecorderAndForAFailedStream) {
    // The sink starts with nobody recording it, so the route should go idle and pause both of its
    // streams.
    FakeAudioHost host;
    auto mic = host.add_device("USB Mic", true, false);
    host.default_input_id = mic.id;
    auto sink = host.add_device("ferrowave Mic", false, true);
    host.set_recorded(sink.id, false);
    test::SoundThread thread(host, true);
    // Gives nullptr unless exactly one stream is live, so a moment when an old and a new stream
    // overlap reads as not yet settled.
    auto only = [&](AudioDeviceId id) {
        auto live = host.live_streams(id);
        return live.size() == 1 ? live[0] : nullptr;
    };
    auto paused = [&](bool want) {
        auto s = only(sink.id);
        auto c = only(mic.id);
        return s && c && s->paused == want && c->paused == want;
    };
    // The route pauses while unrecorded, runs as soon as recording starts, and pauses again when
    // it stops; each change is made from this thread while the sound thread sleeps.
    EXPECT_TRUE(test::eventually([&] { return paused(true); }, test::patience));
    host.set_recorded(sink.id, true);
    EXPECT_TRUE(test::eventually([&] { return paused(false); }, test::patience));
    host.set_recorded(sink.id, false);
    EXPECT_TRUE(test::eventually([&] { return paused(true); }, test::patience));

    auto failed = only(sink.id);
    ASSERT_TRUE(failed);
    // The error is reported on the paused sink, and the test waits for a different stream object
    // to take its place.
    failed->report(StreamErrorKind::Other);
    EXPECT_TRUE(test::eventually(
        [&] {
            auto now = only(sink.id);
            return now && now != failed;
        },
        test::patience))
        << "the failed route is rebuilt";
}

}  // namespace
}  // namespace fw
