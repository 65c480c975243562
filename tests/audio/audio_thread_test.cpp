/*
 * Tests AudioThread against a FakePropertyHost, which holds device properties and records every
 * write and listener registration. It can also be told to fail chosen Get, Set and listener calls.
 * Commands reach the thread through an AudioCommand queue, and each step() handles one batch.
 * Listener callbacks post PropertyChanged or DevicesChanged back into that same queue through a
 * context sender, which is why the tests settle() to feed those commands back through step(). The
 * mic's mute state leaves the thread as MicMuted events on the engine queue. The tests cover
 * volume batching, two ways of muting the mic, following the default input, logging each error
 * text once, and a start that degrades.
 */
#include "audio/audio_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "audio/fake_devices.h"
#include "support/log_capture.h"

namespace fw::test {
namespace {

// The mic id also appears as the string key "73" in mic_memory().
constexpr AudioObjectId mic_id = 73;
constexpr AudioObjectId out_id = 40;

audio_command::SetVolume volume(PotTarget target, std::uint8_t percent) {
    return {std::move(target), percent};
}

using Write = FakePropertyHost::Write;

// The last field is the call status; 0 means the write succeeded, and tests set it to a failure
// code when expecting a failed write.
Write mic_write(std::uint32_t sel, PropertyValue value, AudioObjectId id = mic_id) {
    return {id, input_address(sel), std::move(value), 0};
}

Write master_write(float value) {
    return {out_id, output_address(selector::virtual_main_volume), value, 0};
}

// The thread's state with a fake system: a default output "Headphones" at 0.5 and a default
// input "Mic" at 0.8 with a settable mute.
class AudioThreadTest : public ::testing::Test {
protected:
    // The default output and default input are set here. The mic device itself is added in
    // start(), so each test can pick its FakeMic.
    AudioThreadTest() {
        set_default(host, selector::default_output, out_id);
        add_output(host, out_id, 0.5f, "Headphones");
        set_default(host, selector::default_input, mic_id);
    }

    // Starts with the given microphone; the start's writes and events are cleared.
    void start(const FakeMic& mic = FakeMic{}) {
        add_mic(host, mic_id, mic);
        // The start's listener registrations stay in place; only the recorded writes are cleared.
        ASSERT_TRUE(thread.start());
        host.clear_writes();
    }

    // Sends the commands and runs one wake-up of the thread.
    void run(std::vector<AudioCommand> commands) {
        for (AudioCommand& c : commands) audio_tx.send(std::move(c));
        // step() returns true as long as the loop should go on.
        ASSERT_TRUE(thread.step(audio_rx));
    }

    // Runs wake-ups until the listeners posted nothing more.
    void settle() {
        // Listener callbacks post into audio_rx. try_receive takes each command out, so it is sent
        // back before step() reads it. The loop ends when a step posts nothing new.
        while (auto command = audio_rx.try_receive()) {
            audio_tx.send(std::move(*command));
            ASSERT_TRUE(thread.step(audio_rx));
        }
    }

    std::vector<bool> mic_events() {
        std::vector<bool> events;
        while (auto event = engine.second.try_receive()) {
            // Every engine event here must be MicMuted; std::get throws on any other kind.
            events.push_back(std::get<engine_event::MicMuted>(*event).muted);
        }
        return events;
    }

    std::optional<PropertyValue> mic_property(std::uint32_t sel) {
        return host.property(mic_id, input_address(sel));
    }

    LogCapture log;
    FakePropertyHost host;
    std::pair<Sender<EngineEvent>, Receiver<EngineEvent>> engine = make_queue<EngineEvent>();
    Sender<AudioCommand> audio_tx;
    Receiver<AudioCommand> audio_rx;
    // The lambda makes the command queue, keeps one sender and the receiver in audio_tx and
    // audio_rx, and moves another sender to the heap. The heap copy gives the thread's listener
    // context an address that does not move. audio_tx and audio_rx are declared earlier, so they
    // already exist when the lambda assigns them, and thread is declared last so *context is ready
    // when it is built.
    std::unique_ptr<Sender<AudioCommand>> context = [this] {
        auto [tx, rx] = make_queue<AudioCommand>();
        audio_tx = tx;
        audio_rx = std::move(rx);
        return std::make_unique<Sender<AudioCommand>>(std::move(tx));
    }();
    AudioThread thread{host, engine.first, *context};
};

// next_volume_command keeps, for each target, only the last SetVolume. It stays where it was in
// the batch, and all other commands keep their order. Traced: Master 10 is dropped for Master 20,
// spotify 1 for spotify 3, None 4 for None 5. App targets are told apart by name, so discord 2
// stays.
TEST(AudioBatch, LaterVolumeForTheSameTargetDropsTheEarlier) {
    const std::vector<AudioCommand> batch = {
        volume(pot_target::Master{}, 10), volume(pot_target::Mic{}, 50),
        audio_command::ToggleMicMute{},   volume(pot_target::App{"spotify"}, 1),
        volume(pot_target::Master{}, 20), volume(pot_target::App{"discord"}, 2),
        audio_command::PropertyChanged{}, volume(pot_target::App{"spotify"}, 3),
        audio_command::SetOutput{"x"},    volume(pot_target::None{}, 4),
        volume(pot_target::None{}, 5),
    };
    const std::vector<AudioCommand> expected = {
        volume(pot_target::Mic{}, 50),    audio_command::ToggleMicMute{},
        volume(pot_target::Master{}, 20), volume(pot_target::App{"discord"}, 2),
        audio_command::PropertyChanged{}, volume(pot_target::App{"spotify"}, 3),
        audio_command::SetOutput{"x"},    volume(pot_target::None{}, 5),
    };
    auto kept = next_volume_command(batch);
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(kept[i].index(), expected[i].index());
        if (auto* v = std::get_if<audio_command::SetVolume>(&kept[i])) {
            const auto& e = std::get<audio_command::SetVolume>(expected[i]);
            EXPECT_EQ(v->target, e.target);
            EXPECT_EQ(v->percent, e.percent);
        }
    }
}

TEST_F(AudioThreadTest, BatchWritesOnlyTheLastVolumePerTarget) {
    start();
    run({volume(pot_target::Master{}, 10), volume(pot_target::Mic{}, 50),
         volume(pot_target::Master{}, 20)});
    // Percent becomes a 0–1 level: 50 gives 0.5 and 20 gives 0.2. The mic write comes first
    // because the kept mic command comes before the kept master command.
    EXPECT_EQ(host.writes(),
              (std::vector<Write>{mic_write(selector::volume_scalar, 0.5f), master_write(0.2f)}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AudioThreadTest, ThousandQueuedVolumesWriteOncePerTarget) {
    start();
    std::vector<AudioCommand> sweep;
    for (int i = 0; i < 1000; ++i) {
        const auto percent = static_cast<std::uint8_t>(i % 101);
        // Odd i goes to the mic and even i to master, so the last master command (i = 998) comes
        // before the last mic command (i = 999), which fixes the order of the two writes.
        sweep.push_back(volume(
            i % 2 ? PotTarget{pot_target::Mic{}} : PotTarget{pot_target::Master{}}, percent));
    }
    run(std::move(sweep));
    // The last master command is 998 % 101 = 89, the last mic one 999 % 101 = 90.
    EXPECT_EQ(host.writes(),
              (std::vector<Write>{master_write(0.89f), mic_write(selector::volume_scalar, 0.9f)}));
}

TEST_F(AudioThreadTest, StartSendsOneMicMutedAndLaterOnlyChanges) {
    start();
    // start() sends exactly one initial state, unmuted for the default FakeMic, and registers four
    // listeners: two on the system object and two on the mic.
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    const auto regs = host.listeners();
    std::vector<std::pair<AudioObjectId, PropertyAddress>> watched;
    for (const auto& r : regs) watched.emplace_back(r.object, r.address);
    EXPECT_EQ(watched, (std::vector<std::pair<AudioObjectId, PropertyAddress>>{
                           {system_object, global_address(selector::default_input)},
                           {system_object, global_address(selector::devices)},
                           {mic_id, input_address(selector::mute)},
                           {mic_id, input_address(selector::volume_scalar)},
                       }));

    // A refresh that finds no change sends no event; MicMuted is only sent when the state changes.
    run({audio_command::PropertyChanged{}});
    EXPECT_TRUE(mic_events().empty());
    // Changes outside the program reach the engine through the listeners.
    host.change(mic_id, input_address(selector::mute), 1u);
    settle();
    EXPECT_EQ(mic_events(), std::vector<bool>{true});
    host.change(mic_id, input_address(selector::volume_scalar), 0.0f);
    settle();
    EXPECT_TRUE(mic_events().empty());
    host.change(mic_id, input_address(selector::mute), 0u);
    settle();
    EXPECT_TRUE(mic_events().empty());  // unmuted but at volume 0: still not live
    // 0.005 already counts as live, while the 0.004 used in the unmute cases counts as quiet, so
    // the threshold lies between them.
    host.change(mic_id, input_address(selector::volume_scalar), 0.005f);
    settle();
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    // host.change() is not recorded as a write, so the thread itself wrote nothing during all of
    // this.
    EXPECT_TRUE(host.writes().empty());
}

TEST_F(AudioThreadTest, ToggleWithSettableMuteUsesTheMuteProperty) {
    start();
    mic_events();
    run({audio_command::ToggleMicMute{}});
    EXPECT_EQ(mic_property(selector::mute), PropertyValue{1u});
    EXPECT_EQ(mic_events(), std::vector<bool>{true});
    // Consumes the PropertyChanged posted by the listener after the first toggle, before the
    // second toggle reads the mute state again.
    settle();
    run({audio_command::ToggleMicMute{}});
    EXPECT_EQ(mic_property(selector::mute), PropertyValue{0u});
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    EXPECT_EQ(host.writes(),
              (std::vector<Write>{mic_write(selector::mute, 1u), mic_write(selector::mute, 0u)}));
}

TEST_F(AudioThreadTest, ToggleWithoutSettableMuteMutesByVolumeAndRestores) {
    start(FakeMic{}.with_fixed_mute());
    mic_events();
    run({audio_command::ToggleMicMute{}});
    // Without a settable mute, the toggle sets the volume to 0 and stores the previous level (0.8)
    // as muted_level. The second toggle writes it back and clears it.
    EXPECT_EQ(mic_property(selector::volume_scalar), PropertyValue{0.0f});
    EXPECT_EQ(mic_events(), std::vector<bool>{true});
    EXPECT_EQ(thread.mic_memory().at("73").muted_level, 0.8f);
    settle();
    run({audio_command::ToggleMicMute{}});
    EXPECT_EQ(mic_property(selector::volume_scalar), PropertyValue{0.8f});
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    EXPECT_FALSE(thread.mic_memory().at("73").muted_level);
}

TEST_F(AudioThreadTest, MicVolumeWhileMutedByVolumeChangesTheRestoreLevel) {
    start(FakeMic{}.with_fixed_mute());
    run({audio_command::ToggleMicMute{}});
    settle();
    host.clear_writes();
    // While muted by volume, a mic volume command only replaces the stored level and writes
    // nothing. The next toggle restores 30 percent as 0.3.
    run({volume(pot_target::Mic{}, 30)});
    EXPECT_TRUE(host.writes().empty());
    EXPECT_EQ(mic_property(selector::volume_scalar), PropertyValue{0.0f});
    run({audio_command::ToggleMicMute{}});
    EXPECT_EQ(host.writes(), std::vector<Write>{mic_write(selector::volume_scalar, 0.3f)});
}

TEST(AudioMute, UnmuteRestoreLevels) {
    struct Case {
        const char* label;
        FakeMic mic;
        std::optional<float> earlier_level;  // seen by a refresh before the mic went quiet
        std::vector<Write> writes;
    };
    // Unmuting a quiet mic writes the last remembered level, or 1.0 when none is known. A level
    // that was already quiet when seen (0.004) is not remembered, so the 0.6 from start wins. A
    // set mute is cleared first. A device with only a main volume gets that property instead.
    const Case cases[] = {
        {"quiet, nothing remembered",
         FakeMic{}.with_volume(0.004f),
         std::nullopt,
         {mic_write(selector::volume_scalar, 1.0f)}},
        {"quiet, last level remembered",
         FakeMic{}.with_volume(0.6f),
         0.004f,
         {mic_write(selector::volume_scalar, 0.6f)}},
        {"muted and quiet",
         FakeMic{}.with_volume(0.0f).with_mute(1u),
         std::nullopt,
         {mic_write(selector::mute, 0u), mic_write(selector::volume_scalar, 1.0f)}},
        {"muted, loud", FakeMic{}.with_mute(1u), std::nullopt, {mic_write(selector::mute, 0u)}},
        {"quiet, main volume only",
         FakeMic{}.with_volume(std::nullopt).with_main_volume(0.0f),
         std::nullopt,
         {mic_write(selector::virtual_main_volume, 1.0f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakePropertyHost host;
        set_default(host, selector::default_input, mic_id);
        add_mic(host, mic_id, c.mic);
        auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
        auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
        AudioThread thread(host, engine_tx, audio_tx);
        ASSERT_TRUE(thread.start());
        if (c.earlier_level) {
            host.set_property(mic_id, input_address(selector::volume_scalar), *c.earlier_level);
            // run_batch handles a batch directly, without going through the queue.
            thread.run_batch({audio_command::PropertyChanged{}});
        }
        host.clear_writes();
        thread.run_batch({audio_command::ToggleMicMute{}});
        EXPECT_EQ(host.writes(), c.writes);
        host.clear_writes();
    }
}

TEST_F(AudioThreadTest, RaisingTheVolumeOutsideClearsTheMuteByVolume) {
    start(FakeMic{}.with_fixed_mute());
    run({audio_command::ToggleMicMute{}});
    settle();
    mic_events();
    // A rise from outside clears muted_level, records 0.5 as last_level, and reports the mic as
    // live.
    host.change(mic_id, input_address(selector::volume_scalar), 0.5f);
    settle();
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    EXPECT_FALSE(thread.mic_memory().at("73").muted_level);
    EXPECT_EQ(thread.mic_memory().at("73").last_level, 0.5f);
    // A mic volume now goes to the device, not into the memory.
    host.clear_writes();
    run({volume(pot_target::Mic{}, 40)});
    EXPECT_EQ(host.writes(), std::vector<Write>{mic_write(selector::volume_scalar, 0.4f)});
}

TEST_F(AudioThreadTest, EveryErrorTextPrintsOnce) {
    start(FakeMic{}.with_volume(std::nullopt));
    host.erase_property(out_id, output_address(selector::virtual_main_volume));
    // Three identical rounds must log each error text only once; the list below shows each line
    // exactly once.
    for (int round = 0; round < 3; ++round) {
        run({volume(pot_target::App{"spotify"}, 10), volume(pot_target::App{"discord"}, 10),
             audio_command::SetOutput{"1"}, volume(pot_target::Master{}, 10),
             volume(pot_target::Mic{}, 10)});
    }
    // An id of 0 means there is no default output, and again only one line is logged for two
    // attempts.
    set_default(host, selector::default_output, 0);
    run({volume(pot_target::Master{}, 30)});
    run({volume(pot_target::Master{}, 40)});
    set_default(host, selector::default_output, out_id);
    // A failing Get of the default output logs the Core Audio status once, although two commands
    // hit it.
    host.fail(PropertyCall::Get, system_object, selector::default_output, -1);
    run({volume(pot_target::Master{}, 50)});
    run({volume(pot_target::Master{}, 60)});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "áudio: volume por app: só no Windows",
                               "áudio: trocar saída de áudio: só no Windows",
                               "áudio: saída sem controle de volume: Headphones",
                               "áudio: mic sem controle de volume: Mic",
                               "áudio: nenhum dispositivo padrão",
                               "áudio: Core Audio -1 ao ler 0x644f7574",
                           }));
}

TEST_F(AudioThreadTest, ToggleReportsTheFirstErrorAndStillAppliesTheRest) {
    start(FakeMic{}.with_volume(0.0f).with_mute(1u));
    // The mute write fails with status -7, yet the level write still follows; only the failed
    // write's status is logged.
    host.fail(PropertyCall::Set, mic_id, selector::mute, -7);
    run({audio_command::ToggleMicMute{}});
    auto failed = mic_write(selector::mute, 0u);
    failed.status = -7;
    EXPECT_EQ(host.writes(),
              (std::vector<Write>{failed, mic_write(selector::volume_scalar, 1.0f)}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"áudio: Core Audio -7 ao gravar 0x6d757465"});
}

TEST_F(AudioThreadTest, MasterVolumeWriteFailureIsReported) {
    start();
    // The status is printed in decimal exactly as returned, however large.
    host.fail(PropertyCall::Set, out_id, selector::virtual_main_volume, 1852797029);
    run({volume(pot_target::Master{}, 70)});
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"áudio: Core Audio 1852797029 ao gravar 0x766d7663"});
}

TEST(AudioStart, FailedSystemListenerDegrades) {
    struct Case {
        std::uint32_t failing;
        std::string line;
        std::size_t registered;
    };
    // The default_input listener is registered before the devices one. That is why failing the
    // first leaves 0 listeners and failing the second leaves 1.
    const Case cases[] = {
        {selector::default_input, "áudio indisponível: Core Audio -1 no listener 0x64496e20", 0},
        {selector::devices, "áudio indisponível: Core Audio -1 no listener 0x64657623", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        FakePropertyHost host;
        set_default(host, selector::default_output, out_id);
        add_output(host, out_id, 0.5f, "Headphones");
        set_default(host, selector::default_input, mic_id);
        add_mic(host, mic_id, FakeMic{});
        host.fail(PropertyCall::AddListener, system_object, c.failing, -1);
        auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
        auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
        AudioThread thread(host, engine_tx, audio_tx);
        // A failed start returns false and logs one line. After that, step() keeps returning true
        // but every command is ignored, with no writes, no engine events and no further log lines.
        EXPECT_FALSE(thread.start());
        // A listener added before the failure stays.
        EXPECT_EQ(host.listeners().size(), c.registered);
        for (int i = 0; i < 2; ++i) {
            audio_tx.send(audio_command::ToggleMicMute{});
            audio_tx.send(volume(pot_target::Master{}, 10));
            audio_tx.send(audio_command::SetOutput{"x"});
            audio_tx.send(audio_command::DevicesChanged{});
            ASSERT_TRUE(thread.step(audio_rx));
        }
        EXPECT_TRUE(host.writes().empty());
        EXPECT_FALSE(engine_rx.try_receive());
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(AudioThreadTest, FollowsTheDefaultInput) {
    start();
    mic_events();
    constexpr AudioObjectId other = 80;
    // This mic has no volume_scalar, so the thread watches its main volume instead, and its set
    // mute makes the switch report muted.
    add_mic(host, other, FakeMic{}.with_volume(std::nullopt).with_main_volume(0.3f).with_mute(1u));
    host.change(system_object, global_address(selector::default_input), std::uint32_t{other});
    settle();
    EXPECT_EQ(thread.watched_input(), other);
    EXPECT_EQ(mic_events(), std::vector<bool>{true});
    std::vector<std::pair<AudioObjectId, std::uint32_t>> devices;
    for (const auto& r : host.listeners()) {
        if (r.object != system_object) devices.emplace_back(r.object, r.address.selector);
    }
    EXPECT_EQ(devices, (std::vector<std::pair<AudioObjectId, std::uint32_t>>{
                           {other, selector::mute}, {other, selector::virtual_main_volume}}));
    // The old microphone is no longer heard; the new one is.
    host.change(mic_id, input_address(selector::mute), 1u);
    // The old mic's listeners were removed, so its change posts nothing.
    EXPECT_FALSE(audio_rx.try_receive());
    host.change(other, input_address(selector::mute), 0u);
    settle();
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    run({audio_command::ToggleMicMute{}});
    EXPECT_EQ(host.property(other, input_address(selector::mute)), PropertyValue{1u});

    // The default input goes away: nothing is watched and the mic counts as not muted.
    settle();
    mic_events();
    // With no default input, all device listeners are removed, leaving only the two on the system
    // object, and the mic is reported unmuted.
    host.change(system_object, global_address(selector::default_input), 0u);
    settle();
    EXPECT_EQ(thread.watched_input(), std::nullopt);
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    EXPECT_EQ(host.listeners().size(), 2u);
}

TEST_F(AudioThreadTest, ListenerFailuresOnTheMicAreSilent) {
    // Adding the mic mute listener fails at start, and removing the volume listener fails on the
    // switch; neither is logged. The count of 5 is the 2 system listeners, the old volume listener
    // left behind, and the new device's 2.
    host.fail(PropertyCall::AddListener, mic_id, selector::mute, -3);
    host.fail(PropertyCall::RemoveListener, mic_id, selector::volume_scalar, -4);
    start();
    EXPECT_EQ(thread.watched_input(), mic_id);
    add_mic(host, 80, FakeMic{});
    host.change(system_object, global_address(selector::default_input), 80u);
    settle();
    EXPECT_EQ(thread.watched_input(), 80u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(host.listeners().size(), 5u);  // the failed removal left one behind
}

TEST_F(AudioThreadTest, WithoutDefaultInputMicCommandsDoNothing) {
    // With no default input at start, the initial event is unmuted, no device is watched, and the
    // mic commands below change nothing.
    set_default(host, selector::default_input, 0);
    start();
    EXPECT_EQ(mic_events(), std::vector<bool>{false});
    EXPECT_EQ(thread.watched_input(), std::nullopt);
    run({audio_command::ToggleMicMute{}, volume(pot_target::Mic{}, 20)});
    EXPECT_TRUE(host.writes().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(mic_events().empty());
}

TEST(AudioListener, PostsDevicesChangedOrPropertyChanged) {
    struct Case {
        std::vector<std::uint32_t> selectors;
        bool devices;
    };
    const Case cases[] = {
        {{selector::mute}, false},
        {{selector::volume_scalar, selector::virtual_main_volume}, false},
        {{selector::default_input}, true},
        {{selector::mute, selector::devices}, true},
        {{selector::default_output}, false},
        {{}, false},
    };
    auto [tx, rx] = make_queue<AudioCommand>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selectors.size());
        std::vector<PropertyAddress> addresses;
        for (auto sel : c.selectors) addresses.push_back(global_address(sel));
        EXPECT_EQ(
            on_audio_property_changed(system_object, static_cast<std::uint32_t>(addresses.size()),
                                      addresses.data(), &tx),
            0);
        auto posted = rx.try_receive();
        ASSERT_TRUE(posted);
        EXPECT_EQ(std::holds_alternative<audio_command::DevicesChanged>(*posted), c.devices);
        EXPECT_EQ(std::holds_alternative<audio_command::PropertyChanged>(*posted), !c.devices);
    }
    rx.close();
    auto addr = global_address(selector::mute);
    // With the receiver closed the post fails, and the callback still returns 0.
    EXPECT_EQ(on_audio_property_changed(mic_id, 1, &addr, &tx), 0);  // a gone queue is ignored
}

TEST(AudioThreadRun, ListenerOnAnotherThreadReachesTheEngine) {
    FakePropertyHost host;
    set_default(host, selector::default_input, mic_id);
    add_mic(host, mic_id, FakeMic{});
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
    auto context = std::make_unique<Sender<AudioCommand>>(audio_tx);
    AudioThread audio(host, std::move(engine_tx), *context);
    // The worker runs start() and then step() until it returns false, while the test thread waits
    // up to 10 seconds for each engine event.
    std::thread worker([&] {
        if (!audio.start()) return;
        while (audio.step(audio_rx)) {
        }
    });
    auto next = [&] {
        auto event = engine_rx.receive_for(std::chrono::seconds(10));
        EXPECT_TRUE(event);
        return event ? std::get<engine_event::MicMuted>(*event).muted : false;
    };
    EXPECT_FALSE(next());
    host.change(mic_id, input_address(selector::mute), 1u);
    EXPECT_TRUE(next());
    audio_tx.send(audio_command::ToggleMicMute{});
    EXPECT_FALSE(next());
    // The loop ends once every sender is gone; the fake fires nothing after this point.
    audio_tx = Sender<AudioCommand>();
    context.reset();
    worker.join();
    // The last toggle's unmute was written to the device before the loop ended.
    EXPECT_EQ(host.property(mic_id, input_address(selector::mute)), PropertyValue{0u});
}

}  // namespace
}  // namespace fw::test
