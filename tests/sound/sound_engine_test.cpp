/*
 * Tests drive a SoundEngine against FakeAudioHost and FakeClock from the test thread. send runs a
 * command through dispatch and then one housekeeping pass, time moves only through tick, and
 * play_out stands in for a real-time callback by alternating refill and render. Progress lists
 * arrive through the callback into reports, engine events through engine_rx, and printed lines
 * through LogCapture. The two SoundThread tests at the end run the engine on its own thread
 * instead.
 */
#include "sound/sound_engine.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_audio_host.h"
#include "sound/audio_files.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/sound_thread.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using sound_command::Play;

class SoundEngineTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so dir and tone already exist here; the
    // headphones become the default output before any engine is made, and the tone uses
    // write_wav's default level, which later tests render as 0.5.
    SoundEngineTest() {
        auto [tx, rx] = make_queue<EngineEvent>();
        engine_rx = std::move(rx);
        engine_tx = std::move(tx);
        headphones = host.add_device("Headphones", false, true);
        host.default_output_id = headphones.id;
        EXPECT_TRUE(test::write_wav(tone, 48000, 2, 48000));  // 1 s: 96 000 samples
    }

    // emplace destroys any earlier engine before building the new one, so a test can call make
    // twice; each progress list the engine reports is appended to reports.
    SoundEngine& make(bool virtual_mic = false, std::optional<std::string> mic = std::nullopt) {
        engine.emplace(
            host, clock, engine_tx,
            [this](std::vector<SoundProgress> list) { reports.push_back(std::move(list)); },
            std::move(mic), virtual_mic);
        return *engine;
    }

    // The housekeeping pass right after dispatch makes a command's effect visible without
    // advancing the clock.
    void send(SoundCommand c) {
        engine->dispatch(std::move(c));
        engine->housekeeping();
    }

    Sound sound(SoundMode mode = SoundMode::Overlap, bool hold = false, bool looped = false) {
        return Sound{tone, mode, looped, hold, 100};
    }

    // Picks the most recent live stream on the device, or nullptr when none is open.
    std::shared_ptr<FakeStream> stream_on(const AudioDevice& d) {
        auto live = host.live_streams(d.id);
        return live.empty() ? nullptr : live.back();
    }

    // Reads the voice count under the mixer's own lock through with.
    std::size_t voices(const OutputStream& out) {
        std::size_t n = 0;
        out.mixer->with([&](Mixer& m) { n = m.voices.size(); });
        return n;
    }
    std::size_t voices(const std::optional<OutputStream>& out) { return out ? voices(*out) : 0; }

    // Plays samples from a stream as its callback would, a buffer at a time, with the sound
    // thread decoding ahead in between.
    std::vector<float> play_out(FakeStream& stream, std::size_t samples) {
        // refill runs before every render so decoded samples are ready. Buffers are at most 4800
        // samples, and the loop stops early when render returns nothing.
        std::vector<float> out;
        while (out.size() < samples) {
            engine->refill();
            auto part = stream.render(std::min<std::size_t>(4800, samples - out.size()));
            if (part.empty()) break;
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    // Time-based behaviour such as report spacing, idle closing and retries happens only through
    // this pair of calls.
    void tick(std::uint64_t ms) {
        clock.advance(ms);
        engine->housekeeping();
    }

    // A sink and a microphone for the route.
    void add_route_devices() {
        mic = host.add_device("USB Mic", true, false);
        host.default_input_id = mic.id;
        sink = host.add_device("ferrowave Mic", false, true);
        host.add_device("ferrowave Mic", true, false);
    }

    test::TempDir dir;
    std::string tone = (dir / "tone.wav").string();
    FakeAudioHost host;
    FakeClock clock{1000};
    AudioDevice headphones, mic, sink;
    Sender<EngineEvent> engine_tx;
    Receiver<EngineEvent> engine_rx;
    std::vector<std::vector<SoundProgress>> reports;
    // Kept optional so the engine is built after the fixture's devices and files are ready.
    std::optional<SoundEngine> engine;
    test::LogCapture log;
};

TEST_F(SoundEngineTest, WaitsWithoutDeadlineOnlyWhenNothingIsOpen) {
    auto& e = make();
    EXPECT_EQ(e.receive_timeout_ms(), std::nullopt);
    send(Play{sound(), 0, 1});
    // Its voice is decoded ahead, more often than progress is reported.
    EXPECT_EQ(e.receive_timeout_ms(), std::optional<std::uint64_t>(REFILL_POLL_MS));
    // After StopAll the output is still open but idle, so the wait changes from the refill
    // interval to the idle interval rather than becoming unlimited.
    send(sound_command::StopAll{});
    EXPECT_EQ(e.receive_timeout_ms(), std::optional<std::uint64_t>(IDLE_POLL_MS));
    // A second engine that wants the virtual microphone polls at the idle interval even with no
    // voice.
    auto& with_mic = make(true);
    EXPECT_EQ(with_mic.receive_timeout_ms(), std::optional<std::uint64_t>(IDLE_POLL_MS));
}

// The first report is sent at play time with progress 0; after 48000 of 96000 samples the next
// report reads 48000 / 96000 = 0.5.
TEST_F(SoundEngineTest, SoundToItsEndReportsProgressThenClosesTheIdleOutput) {
    make();
    send(Play{sound(), 3, 7});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (std::vector<SoundProgress>{{3, 7, 0.0f}}));
    auto out = stream_on(headphones);
    play_out(*out, 48000);
    tick(100);  // within the 200 ms gap: nothing
    EXPECT_EQ(reports.size(), 1u);
    tick(100);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], (std::vector<SoundProgress>{{3, 7, 0.5f}}));

    play_out(*out, 48000 + 512);  // the voice ends inside the last buffer
    tick(50);
    ASSERT_EQ(reports.size(), 3u);  // the closing report is not held back
    EXPECT_TRUE(reports[2].empty());
    EXPECT_FALSE(engine->progress_active());
    // Counting from the pass at tick(50), the idle output is still open after 500 + 499 = 999 ms
    // and is closed by the pass at 1000 ms, with no further report.
    tick(500);
    tick(499);
    EXPECT_TRUE(engine->board().headphones.has_value());
    tick(1);
    EXPECT_FALSE(engine->board().headphones.has_value());
    EXPECT_FALSE(out->alive);
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_EQ(engine->receive_timeout_ms(), std::nullopt);
}

// Where the system lets a device sleep under a paused stream, the idle output pauses instead of
// closing, and the next sound plays on the same stream from its first buffer; a stream that
// failed while paused is replaced by the next sound.
TEST_F(SoundEngineTest, IdleOutputPausesWhereThatReleasesTheDeviceAndResumesForTheNextSound) {
    host.pausing_releases_device = true;
    make();
    send(Play{sound(), 0, 1});
    auto out = stream_on(headphones);
    EXPECT_EQ(out->routing, StreamRouting::FollowsDefault);
    // 96000 + 512 samples plays the whole tone, and the extra buffer lets the voice end; the pass
    // at 1000 ms then pauses the stream instead of closing it.
    play_out(*out, 96000 + 512);
    tick(0);
    tick(1000);
    ASSERT_TRUE(engine->board().headphones.has_value());
    EXPECT_TRUE(out->paused);
    EXPECT_TRUE(out->alive);
    EXPECT_EQ(engine->receive_timeout_ms(), std::nullopt);

    // The next sound resumes the same stream, which is still the host's only one, and its first
    // sample is the tone's 0.5.
    send(Play{sound(), 0, 1});
    EXPECT_FALSE(out->paused);
    EXPECT_EQ(host.streams().size(), 1u);
    EXPECT_FLOAT_EQ(out->render(8)[0], 0.5f);

    play_out(*out, 96000 + 512);
    tick(0);
    tick(1000);
    ASSERT_TRUE(out->paused);
    // A failure while paused is noticed by the next sound, which opens a new stream and prints the
    // headphone line once.
    out->report(StreamErrorKind::Other, "caiu");
    send(Play{sound(), 0, 1});
    EXPECT_FALSE(out->alive);
    auto second = stream_on(headphones);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->paused);
    EXPECT_FLOAT_EQ(second->render(8)[0], 0.5f);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"som: a saída do fone caiu; reabre no próximo som"});
}

// Key 1 is played again near its end, so only the newer voice, at progress 0, is listed for it.
// The looped key 2 reports null, the preview is not listed, and the later key comes first.
TEST_F(SoundEngineTest, ProgressIsNewestFirstOnePerKeyNullWhenLoopedAndCapped) {
    make();
    send(Play{sound(SoundMode::Overlap), 0, 1});
    play_out(*stream_on(headphones), 96000 - 512);
    send(Play{sound(SoundMode::Overlap), 0, 1});
    tick(200);
    send(Play{sound(SoundMode::Overlap, false, true), 1, 2});
    tick(200);
    send(sound_command::Preview{sound()});
    tick(200);
    ASSERT_FALSE(reports.empty());
    const std::vector<SoundProgress> expected = {{1, 2, std::nullopt}, {0, 1, 0.0f}};
    EXPECT_EQ(reports.back(), expected);
    EXPECT_EQ(progress_payload(reports.back()).dump(),
              R"([{"page":1,"key":2,"progress":null},{"page":0,"key":1,"progress":0.0}])");
}

// 0.1f is written as 0.1 rather than its full float expansion, NaN becomes null, and 1.0 keeps its
// decimal point.
TEST_F(SoundEngineTest, PayloadWritesShortFloatsAndNullForNonFinite) {
    const std::vector<SoundProgress> list = {{0, 1, 0.1f}, {2, 3, std::nanf("")}, {4, 5, 1.0f}};
    EXPECT_EQ(progress_payload(list).dump(),
              R"([{"page":0,"key":1,"progress":0.1},{"page":2,"key":3,"progress":null},)"
              R"({"page":4,"key":5,"progress":1.0}])");
    EXPECT_EQ(progress_payload({}).dump(), "[]");
}

TEST_F(SoundEngineTest, ProgressGoesToTheEditorWindowOnly) {
    test::RecordingEventSink events;
    emit_sound_progress(events, {{1, 2, 0.25f}});
    auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].window, "editor");
    EXPECT_EQ(recorded[0].event, "sound-progress");
    EXPECT_EQ(recorded[0].payload.dump(), R"([{"page":1,"key":2,"progress":0.25}])");
}

// StopAll here only gives a housekeeping pass, which builds the route before the previews.
TEST_F(SoundEngineTest, PreviewPlaysOnceOnHeadphonesOnlyAndReplacesItself) {
    add_route_devices();
    make(true);
    send(sound_command::StopAll{});
    ASSERT_TRUE(engine->board().route.has_value());
    const std::string short_file = (dir / "short.wav").string();
    ASSERT_TRUE(test::write_wav(short_file, 48000, 2, 100, 0.25f));
    Sound looped_hold{short_file, SoundMode::Overlap, true, true, 100};
    // The second preview replaces the first, and looped and held are ignored: 100 stereo frames
    // make 200 samples, so out[199] is the last sound sample and out[200] is silent.
    send(sound_command::Preview{looped_hold});
    send(sound_command::Preview{looped_hold});
    EXPECT_EQ(voices(engine->board().headphones), 1u);
    EXPECT_EQ(voices(engine->board().route->sink), 0u);
    auto out = stream_on(headphones)->render(512);
    EXPECT_FLOAT_EQ(out[199], 0.25f);
    EXPECT_FLOAT_EQ(out[200], 0.0f);  // played once, not looped
    EXPECT_TRUE(reports.empty());
}

// Only the held voice of key 1 is stopped; its unheld twin and key 2's held voice stay, and a
// repeated StopKey finds nothing more to stop.
TEST_F(SoundEngineTest, StopKeyStopsOnlyHeldVoices) {
    make();
    send(Play{sound(SoundMode::Overlap, true), 0, 1});
    send(Play{sound(SoundMode::Overlap, false), 0, 1});
    send(Play{sound(SoundMode::Overlap, true), 0, 2});
    EXPECT_EQ(voices(engine->board().headphones), 3u);
    send(sound_command::StopKey{0, 1});
    EXPECT_EQ(voices(engine->board().headphones), 2u);
    send(sound_command::StopKey{0, 1});
    EXPECT_EQ(voices(engine->board().headphones), 2u);
    send(sound_command::StopAll{});
    EXPECT_EQ(voices(engine->board().headphones), 0u);
}

TEST_F(SoundEngineTest, BoardVolumeIsClampedAndReachesOpenAndLaterMixers) {
    make();
    // 150 is clamped to a master level of 1.0.
    send(sound_command::SetBoardVolume{150});
    EXPECT_EQ(engine->board().master, 1.0f);
    send(Play{sound(), 0, 0});
    send(sound_command::SetBoardVolume{0});
    auto out = stream_on(headphones)->render(512);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(voices(engine->board().headphones), 1u);  // silent, still playing
    // The volume reaches the open mixer: 0.5 × 0.4 = 0.2; at volume 0 the voice was silent but
    // still counted.
    send(sound_command::SetBoardVolume{40});
    out = stream_on(headphones)->render(4);
    EXPECT_FLOAT_EQ(out[0], 0.5f * 0.4f);
}

// The same missing file played twice prints one line; a different file produces a different
// message and prints again.
TEST_F(SoundEngineTest, ErrorsPrintOncePerDistinctText) {
    make();
    Sound missing{(dir / "a.wav").string(), SoundMode::Overlap, false, false, 100};
    send(Play{missing, 0, 0});
    send(Play{missing, 0, 0});
    Sound other = missing;
    other.file = (dir / "b.wav").string();
    send(Play{other, 0, 0});
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"som: som " + missing.file + ": No such file or directory",
                                        "som: som " + other.file + ": No such file or directory"}));
}

TEST_F(SoundEngineTest, FailedStreamIsDroppedAndReopenedByTheNextSound) {
    make();
    send(Play{sound(), 0, 0});
    auto first = stream_on(headphones);
    // Rerouted and Xrun errors keep the stream; only the Other error drops it at the next pass,
    // prints the line once and leaves the next sound to reopen the output.
    first->report(StreamErrorKind::Rerouted);
    first->report(StreamErrorKind::Xrun);
    tick(10);
    EXPECT_TRUE(first->alive);
    first->report(StreamErrorKind::Other, "x");
    tick(10);
    EXPECT_FALSE(first->alive);
    EXPECT_FALSE(engine->board().headphones.has_value());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"som: a saída do fone caiu; reabre no próximo som"});
    send(Play{sound(), 0, 0});
    EXPECT_TRUE(stream_on(headphones));
}

// Once a callback throws inside with, the next pass drops the output, and the following sound
// opens a fresh one that renders normally.
TEST_F(SoundEngineTest, PoisonedMixerOutputIsReopenedInsteadOfStayingSilent) {
    make();
    send(Play{sound(), 0, 0});
    try {
        engine->board().headphones->mixer->with([](Mixer&) { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
    }
    tick(10);
    EXPECT_FALSE(engine->board().headphones.has_value());
    send(Play{sound(), 0, 0});
    auto out = stream_on(headphones)->render(8);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
}

// Without a sink device the request is refused with a single VirtualMicMissing event and no
// printed line, and it is not repeated later.
TEST_F(SoundEngineTest, MissingVirtualMicTellsTheEngineOnceAndPrintsNothing) {
    make(false);
    send(sound_command::SetVirtualMic{true});
    EXPECT_FALSE(engine->virtual_mic());
    auto event = engine_rx.try_receive();
    ASSERT_TRUE(event);
    EXPECT_TRUE(std::holds_alternative<engine_event::VirtualMicMissing>(*event));
    tick(5000);
    EXPECT_FALSE(engine_rx.try_receive());
    EXPECT_TRUE(log.lines().empty());
    // After the receiver closes, asking again still works and the flag stays off.
    engine_rx.close();  // a gone engine just drops the event
    send(sound_command::SetVirtualMic{true});
    EXPECT_FALSE(engine->virtual_mic());
}

TEST_F(SoundEngineTest, RouteCarriesKeyPressesAndIsRebuiltOnErrorsAndMicChanges) {
    add_route_devices();
    auto other_mic = host.add_device("Webcam Mic", true, false);
    make(true);
    // The route is built during this send's housekeeping pass, after the voice went to the
    // headphones; the capture is the default microphone.
    send(Play{sound(), 0, 1});
    ASSERT_TRUE(engine->board().route.has_value());
    EXPECT_EQ(engine->board().route->capture_name, std::optional<std::string>("USB Mic"));
    EXPECT_EQ(voices(engine->board().route->sink), 0u);  // the route came after the play
    send(Play{sound(), 0, 2});
    EXPECT_EQ(voices(engine->board().route->sink), 1u);
    EXPECT_EQ(voices(engine->board().headphones), 2u);

    auto sink_stream = stream_on(sink);
    // The sink error rebuilds the route 1000 ms later; at 999 ms the old stream is still alive,
    // and afterwards the sink has a new stream.
    sink_stream->report(StreamErrorKind::Other);
    tick(999);
    EXPECT_TRUE(sink_stream->alive);
    tick(1);
    EXPECT_FALSE(sink_stream->alive);
    ASSERT_TRUE(engine->board().route.has_value());
    EXPECT_NE(stream_on(sink), sink_stream);

    send(sound_command::SetMicDevice{"Webcam Mic"});
    EXPECT_EQ(engine->board().route->capture_name, std::optional<std::string>("Webcam Mic"));
    EXPECT_TRUE(stream_on(other_mic));
    EXPECT_FALSE(stream_on(mic));

    host.default_input_id = other_mic.id;
    // An unknown name falls back to the default input, which is already the capture, so the route
    // and its sink stream are kept.
    send(sound_command::SetMicDevice{"Gone Mic"});  // resolves to the same default: kept
    auto kept = stream_on(sink);
    tick(1000);
    EXPECT_EQ(stream_on(sink), kept);

    // Turning the virtual microphone off closes the route and its streams.
    send(sound_command::SetVirtualMic{false});
    EXPECT_FALSE(engine->board().route.has_value());
    EXPECT_FALSE(kept->alive);
}

// Nobody records the virtual microphone: its streams are paused, and neither the thread nor the
// system is asked for anything until a recorder comes or a key plays into the route.
TEST_F(SoundEngineTest, RouteRunsOnlyWhileRecordedOrWhileVoicesPlayIntoIt) {
    add_route_devices();
    host.set_recorded(sink.id, false);
    make(true);
    tick(0);
    ASSERT_TRUE(engine->board().route.has_value());
    // The engine subscribes to the sink's recording state once, and while idle it neither sets a
    // timeout nor lists devices.
    EXPECT_EQ(host.watches(sink.id), 1);
    auto sink_stream = stream_on(sink);
    auto capture = stream_on(mic);
    EXPECT_TRUE(sink_stream->paused);
    EXPECT_TRUE(capture->paused);
    EXPECT_EQ(engine->receive_timeout_ms(), std::nullopt);
    const int listings = host.device_listings;
    tick(5000);
    EXPECT_EQ(host.device_listings, listings) << "an idle route asks the system nothing";

    // A key plays into the route: the sink runs for as long as its voice, the capture stays off.
    send(Play{sound(), 0, 1});
    EXPECT_FALSE(sink_stream->paused);
    EXPECT_TRUE(capture->paused);
    const auto played = play_out(*sink_stream, 96000 + 512);
    ASSERT_EQ(played.size(), 96000u + 512);
    EXPECT_NE(played[1000], 0.0f);
    tick(0);
    EXPECT_TRUE(sink_stream->paused);

    // A recorder comes: both run, and the microphone reaches the sink once the ring gathered
    // its target (two buffers of each side and a margin; the sink's were long ones here).
    const std::vector<float> voice(480, 0.25f);  // 10 ms of 48 kHz mono
    host.set_recorded(sink.id, true);
    tick(0);
    EXPECT_FALSE(sink_stream->paused);
    EXPECT_FALSE(capture->paused);
    // 12 × 480 = 5760 samples reach the ring before the sink's first rendered sample is the
    // microphone's 0.25.
    for (int i = 0; i < 12; ++i) capture->feed(voice);
    EXPECT_EQ(sink_stream->render(512)[0], 0.25f);

    // What the ring held before a pause never plays after it.
    host.set_recorded(sink.id, false);
    tick(0);
    EXPECT_TRUE(sink_stream->paused && capture->paused);
    host.set_recorded(sink.id, true);
    tick(0);
    // The ring is emptied across the pause, so the first buffer after resuming is all silence.
    EXPECT_EQ(sink_stream->render(512), std::vector<float>(512, 0.0f));

    // A microphone changed while the route was idle is taken at the first pass after it resumed.
    auto other_mic = host.add_device("Webcam Mic", true, false);
    host.set_recorded(sink.id, false);
    tick(1000);
    host.default_input_id = other_mic.id;
    tick(1000);
    EXPECT_EQ(engine->board().route->capture_name, std::optional<std::string>("USB Mic"));
    host.set_recorded(sink.id, true);
    // The first pass resumes the route, and the second switches the capture to the new default.
    tick(0);
    tick(0);
    EXPECT_EQ(engine->board().route->capture_name, std::optional<std::string>("Webcam Mic"));
    EXPECT_FALSE(stream_on(other_mic)->paused);
}

TEST_F(SoundEngineTest, RouteThatCannotTellItsRecordersAlwaysRuns) {
    add_route_devices();
    host.set_recorded(sink.id, false);
    // When the recording state cannot be watched, the route runs unpaused, polls at the idle
    // interval and prints nothing about it.
    host.watch_errors.insert_or_assign(sink.id, "sem eventos");
    make(true);
    tick(0);
    ASSERT_TRUE(engine->board().route.has_value());
    EXPECT_FALSE(stream_on(sink)->paused);
    EXPECT_FALSE(stream_on(mic)->paused);
    EXPECT_EQ(engine->receive_timeout_ms(), std::optional<std::uint64_t>(IDLE_POLL_MS));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SoundEngineTest, FailedRouteBuildIsRetriedEverySecondAndPrintedOnce) {
    add_route_devices();
    // The capture format query fails, so the route build fails while the virtual-microphone
    // setting stays on.
    host.input_configs.insert_or_assign(mic.id, Result<StreamConfig>(Error{"sem formato"}));
    make(true);
    tick(0);
    EXPECT_FALSE(engine->board().route.has_value());
    EXPECT_TRUE(engine->virtual_mic());
    const int listings = host.device_listings;
    // No device listing happens for 999 ms; the retry comes at 1000 ms, and the error prints only
    // once.
    tick(999);
    EXPECT_EQ(host.device_listings, listings);
    tick(1);
    EXPECT_GT(host.device_listings, listings);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"som: mic virtual, captura: sem formato"});
    // With the format error removed, the next retry builds the route.
    host.input_configs.erase(mic.id);
    tick(1000);
    EXPECT_TRUE(engine->board().route.has_value());
}

TEST_F(SoundEngineTest, QueriesAnswerInputsAndTheSinkName) {
    add_route_devices();
    host.add_device("", true, false);
    host.add_device("CABLE Output", true, false);
    host.add_device("USB Mic", true, false);
    make();
    auto [list_tx, list_rx] = make_queue<std::vector<std::string>>();
    send(sound_command::ListInputs{std::move(list_tx)});
    // Both inputs named "USB Mic" are listed, with the duplicate kept. The unnamed input, the
    // input sharing the sink's name and the other named input are left out, and the reply sender
    // is dropped after answering.
    EXPECT_EQ(list_rx.try_receive(), (std::vector<std::string>{"USB Mic", "USB Mic"}));
    EXPECT_TRUE(list_rx.disconnected());

    auto [name_tx, name_rx] = make_queue<std::optional<std::string>>();
    send(sound_command::GetVirtualMicDevice{std::move(name_tx)});
    EXPECT_EQ(name_rx.try_receive(), std::optional<std::optional<std::string>>("ferrowave Mic"));

    // When listing devices fails, the answers are an empty list and no sink name rather than an
    // error.
    host.devices_error = "falhou";
    auto [fail_tx, fail_rx] = make_queue<std::vector<std::string>>();
    send(sound_command::ListInputs{std::move(fail_tx)});
    EXPECT_EQ(fail_rx.try_receive(), std::vector<std::string>{});
    auto [none_tx, none_rx] = make_queue<std::optional<std::string>>();
    send(sound_command::GetVirtualMicDevice{std::move(none_tx)});
    EXPECT_EQ(none_rx.try_receive(), std::make_optional(std::optional<std::string>()));

    auto [gone_tx, gone_rx] = make_queue<std::vector<std::string>>();
    // Answering a receiver that has already closed prints nothing.
    gone_rx.close();  // the asker stopped waiting
    send(sound_command::ListInputs{std::move(gone_tx)});
    EXPECT_TRUE(log.lines().empty());
}

// Of two outputs, the unnamed one is skipped and the named one is reported as the sink.
TEST_F(SoundEngineTest, UnnamedDeviceIsNeverTheSink) {
    host.add_device("", false, true);
    host.add_device("My DriftWell 2ch", false, true);
    make();
    auto [tx, rx] = make_queue<std::optional<std::string>>();
    send(sound_command::GetVirtualMicDevice{std::move(tx)});
    EXPECT_EQ(rx.try_receive(), std::optional<std::optional<std::string>>("My DriftWell 2ch"));
}

// The thread answers a query within 5 s and then ends when stopped, without sending any page
// events.
TEST(SoundThread, EndsWhenTheQueueCloses) {
    FakeAudioHost host;
    test::SoundThread thread(host, false);
    auto [reply_tx, reply_rx] = make_queue<std::vector<std::string>>();
    thread.send(sound_command::ListInputs{std::move(reply_tx)});
    EXPECT_TRUE(reply_rx.receive_for(std::chrono::seconds(5)).has_value());
    thread.stop();
    EXPECT_TRUE(thread.page_events().events().empty());
}

// No command is sent, yet the wait's timeout runs housekeeping, which finds the wanted virtual
// microphone missing.
TEST(SoundThread, TimeoutRunsHousekeepingWithoutAnyMessage) {
    FakeAudioHost host;
    test::SoundThread thread(host, true);
    // The virtual microphone is wanted but missing: the first timeout finds out.
    auto event = thread.engine_events().receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(std::holds_alternative<engine_event::VirtualMicMissing>(*event));
}

}  // namespace
}  // namespace fw
