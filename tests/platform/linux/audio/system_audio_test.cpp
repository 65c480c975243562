// The audio thread and the PropertyHost over a private PulseAudio server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "audio/audio_thread.h"
#include "audio/property_host_contract.h"
#include "core/thread.h"
#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/audio/pulse_property_host.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"
#include "support/patience.h"
#include "support/program.h"
#include "support/services.h"

namespace fw::test {
namespace {

using namespace std::chrono_literals;

// Each address helper fixes the scope and element 0, so a test names only the selector;
// global_address is also used for names and the system object's defaults.
constexpr PropertyAddress global_address(std::uint32_t sel) { return {sel, scope::global, 0}; }
constexpr PropertyAddress input_address(std::uint32_t sel) { return {sel, scope::input, 0}; }
constexpr PropertyAddress output_address(std::uint32_t sel) { return {sel, scope::output, 0}; }

// The tests treat a negative result as a failed load; the server is asked to make a source with
// this name and description.
int load_mic(const PulseServer& pulse, const std::string& name, const std::string& description) {
    return pulse.load_mic(name, description);
}

// pactl output carries more than the value checked, so the tests look for a piece such as "42%" or
// "Mute: yes" anywhere in it.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test runs on each server.
class PulsePropertyHost : public ::testing::TestWithParam<AudioServerKind> {};
// Like PulsePropertyHost, each TEST_P of this fixture runs once per AudioServerKind in
// every_audio_server, as instantiated at the end of the file.
class SystemAudio : public ::testing::TestWithParam<AudioServerKind> {};

// The audio thread running on a host of its own, stopped and joined on destruction.
class RunningAudio {
public:
    // The order matters: the host and the context Sender must exist before the thread starts,
    // because the thread body dereferences m_host and m_context through this. A copy of the
    // command sender is kept for send and the destructor.
    RunningAudio() {
        auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
        m_audio_tx = audio_tx;
        m_context = std::make_unique<Sender<AudioCommand>>(std::move(audio_tx));
        m_host = make_pulse_property_host();
        auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
        m_engine_rx = std::move(engine_rx);
        // The AudioThread is built on the new thread itself; if start fails the body returns and
        // no engine event is ever sent, so next_mic_muted just times out.
        m_thread =
            std::thread([this, rx = std::move(audio_rx), tx = std::move(engine_tx)]() mutable {
                AudioThread audio(*m_host, std::move(tx), *m_context);
                if (!audio.start()) return;
                while (!m_stop.load() && audio.step(rx)) {
                }
            });
    }
    // m_stop is set before the wake-up command is sent, so once step handles that command the loop
    // condition sees the flag and the body returns. Joining is required: destroying a joinable
    // std::thread calls std::terminate.
    ~RunningAudio() {
        m_stop = true;
        m_audio_tx.send(audio_command::PropertyChanged{});
        m_thread.join();
        m_host.reset();  // no listener runs after this
    }

    void send(AudioCommand command) { m_audio_tx.send(std::move(command)); }

    // The next MicMuted value, or empty when none came in time.
    std::optional<bool> next_mic_muted(std::chrono::milliseconds limit = 60s) {
        auto event = m_engine_rx.receive_for(limit);
        if (!event) return std::nullopt;
        // std::get throws std::bad_variant_access if the event is not MicMuted, so every engine
        // event these tests receive is expected to be one.
        return std::get<engine_event::MicMuted>(*event).muted;
    }

private:
    // AudioThread is given a reference to this Sender, so it must outlive the thread; the
    // destructor joins before any member is destroyed.
    std::unique_ptr<Sender<AudioCommand>> m_context;
    std::unique_ptr<PropertyHost> m_host;
    Sender<AudioCommand> m_audio_tx;
    Receiver<EngineEvent> m_engine_rx;
    // Atomic because the destructor writes it while the thread body reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The mic is made the default source so the contract check finds a default input as well as the
// default output.
TEST_P(PulsePropertyHost, KeepsThePropertyHostContract) {
    PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(load_mic(pulse, "mic", "Mic"), 0);
    pulse.pactl("set-default-source mic");
    auto host = make_pulse_property_host();
    check_property_host_contract(*host);
}

// A fresh server is expected to have the headphones sink and its monitor only, so the default
// input reads 0 until a mic is loaded.
TEST_P(PulsePropertyHost, MapsDevicesVolumeAndMute) {
    PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    auto host = make_pulse_property_host();

    // Only the monitor of the headphones exists: no input.
    EXPECT_EQ(host->get_u32(system_object, global_address(selector::default_input)).value(), 0u);

    auto out = host->get_u32(system_object, global_address(selector::default_output));
    ASSERT_TRUE(out);
    EXPECT_NE(*out, 0u);
    EXPECT_EQ(host->get_string(*out, global_address(selector::name)).value(), "Headphones");
    const PropertyAddress master = output_address(selector::virtual_main_volume);
    EXPECT_TRUE(host->has(*out, master));
    EXPECT_TRUE(host->is_settable(*out, master).value());
    // A scalar of 0.42 shows up in pactl as 42%.
    ASSERT_TRUE(host->set_f32(*out, master, 0.42f));
    EXPECT_TRUE(contains(pulse.pactl("get-sink-volume @DEFAULT_SINK@"), "42%"));
    EXPECT_NEAR(host->get_f32(*out, master).value(), 0.42f, 0.0001f);
    // Out of range is clamped, as for a scalar.
    ASSERT_TRUE(host->set_f32(*out, master, 1.7f));
    // 1.7 is clamped on set, so it reads back as 1.0.
    EXPECT_EQ(host->get_f32(*out, master).value(), 1.0f);
    // A 150% volume set outside the host also reads as 1.0: reads are clamped as well as writes.
    pulse.pactl("set-sink-volume @DEFAULT_SINK@ 150%");
    EXPECT_EQ(host->get_f32(*out, master).value(), 1.0f);

    ASSERT_GE(load_mic(pulse, "mic", "Mic"), 0);
    pulse.pactl("set-default-source mic");
    // The host answers from what the server's events told it: the new default comes with the
    // next one.
    PropertyResult<std::uint32_t> mic = PropertyError{};
    // The poll ends on a nonzero id or on an error, so an error reaches the ASSERT below instead
    // of spinning for the full 60 seconds.
    eventually(
        [&] {
            mic = host->get_u32(system_object, global_address(selector::default_input));
            return !mic || *mic != 0;
        },
        60s);
    ASSERT_TRUE(mic);
    EXPECT_NE(*mic, 0u);
    EXPECT_EQ(host->get_string(*mic, global_address(selector::name)).value(), "Mic");
    const PropertyAddress mute = input_address(selector::mute);
    EXPECT_TRUE(host->has(*mic, mute));
    EXPECT_TRUE(host->is_settable(*mic, mute).value());
    EXPECT_EQ(host->get_u32(*mic, mute).value(), 0u);
    ASSERT_TRUE(host->set_u32(*mic, mute, 1));
    EXPECT_TRUE(contains(pulse.pactl("get-source-mute mic"), "Mute: yes"));
    EXPECT_EQ(host->get_u32(*mic, mute).value(), 1u);
    // A volume scalar of 0.3 shows up in pactl as 30%.
    ASSERT_TRUE(host->set_f32(*mic, input_address(selector::volume_scalar), 0.3f));
    EXPECT_TRUE(contains(pulse.pactl("get-source-volume mic"), "30%"));

    // Wrong types, unknown properties and missing devices give statuses.
    EXPECT_EQ(host->get_f32(*mic, mute).error().status, property_status::bad_size);
    // "zzzz" is a selector the host does not know, which gives unknown_property rather than
    // bad_size.
    EXPECT_EQ(host->get_u32(*mic, input_address(four_cc("zzzz"))).error().status,
              property_status::unknown_property);
    // 9999 is used as an id that names no device, which gives bad_object.
    EXPECT_EQ(host->get_u32(9999, mute).error().status, property_status::bad_object);
    EXPECT_FALSE(host->has(9999, mute));
}

// Posts the selector of every changed address.
std::int32_t record_selectors(AudioObjectId, std::uint32_t count, const PropertyAddress* addresses,
                              void* context) {
    // The context is the Sender passed as &tx to add_listener, so that queue must outlive the
    // listeners. Every changed address is forwarded in the order the host lists them, and 0 is
    // returned for each call.
    const auto* tx = static_cast<const Sender<std::uint32_t>*>(context);
    for (std::uint32_t i = 0; i < count; ++i) tx->send(addresses[i].selector);
    return 0;
}

TEST_P(PulsePropertyHost, DeviceListenersHearOnlyTheirOwnChanges) {
    PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(load_mic(pulse, "mic", "Mic"), 0);
    pulse.pactl("set-default-source mic");
    auto host = make_pulse_property_host();
    auto mic = host->get_u32(system_object, global_address(selector::default_input));
    ASSERT_TRUE(mic);
    auto [tx, rx] = make_queue<std::uint32_t>();
    for (auto sel : {selector::mute, selector::volume_scalar}) {
        ASSERT_TRUE(host->add_listener(*mic, input_address(sel), record_selectors, &tx));
    }
    // A recording starts and stops on the source: its state changes, its mute and volume don't.
    {
        TempDir dir;
        // Starting and then, at the end of the scope, stopping a recording changes the source's
        // state without touching its mute or volume.
        Recorder recording(pulse, "mic", dir / "mic.wav");
        ASSERT_TRUE(recording.running());
    }
    pulse.pactl("set-source-volume mic 50%");
    // The second identical volume is no change, so it must not produce a second volume_scalar
    // notification.
    pulse.pactl("set-source-volume mic 50%");
    pulse.pactl("set-source-mute mic 1");
    std::vector<std::uint32_t> heard;
    // At most two selectors are collected; the loop stops early if none arrives within 60 seconds.
    while (heard.size() < 2) {
        auto sel = rx.receive_for(60s);
        if (!sel) break;
        heard.push_back(*sel);
    }
    // Exactly one volume change followed by one mute change: nothing for the recording and nothing
    // for the repeated volume.
    EXPECT_EQ(heard, (std::vector<std::uint32_t>{selector::volume_scalar, selector::mute}));
}

TEST_P(SystemAudio, VolumesMuteAndFollowingTheDefaultInput) {
    PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(load_mic(pulse, "mic", "Mic"), 0);
    pulse.pactl("set-default-source mic");
    RunningAudio audio;
    // The thread's first event reports the default input's current mute state, unmuted here.
    EXPECT_EQ(audio.next_mic_muted(), false);

    // The Master pot at 42 becomes 42% on the default sink; only the toggle is expected to yield a
    // MicMuted event.
    audio.send(audio_command::SetVolume{pot_target::Master{}, 42});
    audio.send(audio_command::ToggleMicMute{});
    EXPECT_EQ(audio.next_mic_muted(), true);
    EXPECT_TRUE(contains(pulse.pactl("get-sink-volume @DEFAULT_SINK@"), "42%"));
    EXPECT_TRUE(contains(pulse.pactl("get-source-mute @DEFAULT_SOURCE@"), "Mute: yes"));

    // A change made outside reaches the engine.
    pulse.pactl("set-source-mute mic 0");
    EXPECT_EQ(audio.next_mic_muted(), false);

    // A new default input is followed: its state is reported and its changes are heard.
    ASSERT_GE(load_mic(pulse, "mic2", "Mic2"), 0);
    // mic2 is muted before it becomes the default, so following the new default shows up as a
    // report of true.
    pulse.pactl("set-source-mute mic2 1");
    pulse.pactl("set-default-source mic2");
    EXPECT_EQ(audio.next_mic_muted(), true);
    pulse.pactl("set-source-mute mic2 0");
    EXPECT_EQ(audio.next_mic_muted(), false);

    // Mic commands now act on mic2, the new default; the check below shows that mic keeps its own
    // mute state.
    audio.send(audio_command::SetVolume{pot_target::Mic{}, 30});
    audio.send(audio_command::ToggleMicMute{});
    EXPECT_EQ(audio.next_mic_muted(), true);
    EXPECT_TRUE(contains(pulse.pactl("get-source-volume mic2"), "30%"));
    EXPECT_TRUE(contains(pulse.pactl("get-source-mute mic2"), "Mute: yes"));
    EXPECT_TRUE(contains(pulse.pactl("get-source-mute mic"), "Mute: no"));
}

TEST_P(SystemAudio, ThreadBodyRunsDetachedForTheProcess) {
    PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(load_mic(pulse, "mic", "Mic"), 0);
    pulse.pactl("set-default-source mic");
    // As in the program, the thread and its host live until the process ends.
    PropertyHost* host = make_pulse_property_host().release();
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
    // audio_thread_main takes the receiver by value, so it is moved out of the shared_ptr when the
    // body runs.
    ASSERT_TRUE(spawn_detached("ferrowave-audio", [host, engine_tx, audio_tx,
                                                   rx = std::make_shared<Receiver<AudioCommand>>(
                                                       std::move(audio_rx))]() mutable {
        audio_thread_main(*host, std::move(engine_tx), std::move(audio_tx), std::move(*rx));
    }));
    // The test drops its own engine sender, leaving only the copy held by the thread.
    engine_tx = Sender<EngineEvent>();
    // The same as RunningAudio::next_mic_muted, over this test's own engine queue.
    auto next = [&rx = engine_rx] {
        auto event = rx.receive_for(60s);
        return event ? std::optional<bool>(std::get<engine_event::MicMuted>(*event).muted)
                     : std::nullopt;
    };
    EXPECT_EQ(next(), false);
    audio_tx.send(audio_command::ToggleMicMute{});
    EXPECT_EQ(next(), true);
    EXPECT_TRUE(contains(pulse.pactl("get-source-mute mic"), "Mute: yes"));
}

TEST_P(SystemAudio, EachServerConnectionIsNamedForWhatItDoes) {
    PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    auto streams = make_pulse_audio_host();
    ASSERT_TRUE(streams->devices());
    auto volumes = make_pulse_property_host();
    ASSERT_TRUE(volumes->get_u32(system_object, global_address(selector::default_output)));
    auto virtual_mic = make_pulse_virtual_mic();
    // An empty callback is enough: the call only has to open the virtual mic's connection.
    virtual_mic->keep_installed([] {});

    // The names the user's mixer shows, one per connection of ours.
    auto ours = [&] {
        std::vector<std::string> names;
        std::istringstream lines(pulse.pactl("list clients"));
        const std::string key = "application.name = \"";
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(key + "ferrowave");
            if (at != std::string::npos) names.push_back(line.substr(at + key.size()));
        }
        // Sorting makes the result independent of the order in which the connections appear.
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> expected = {"ferrowave\"", "ferrowave: mic virtual\"",
                                               "ferrowave: volumes\""};
    // The clients may not all be listed at once, so the check is polled; on failure the last names
    // seen are printed.
    EXPECT_TRUE(eventually([&] { return ours() == expected; }, patience))
        << testing::PrintToString(ours());
}

TEST_P(PulsePropertyHost, ConnectsLazilyAndReconnectsAfterARestart) {
    TempDir nowhere;
    // PULSE_SERVER points at a socket in an empty folder, so at first there is no server to
    // connect to.
    EnvGuard server("PULSE_SERVER", "unix:" + (nowhere.path() / "none").string());
    auto host = make_pulse_property_host();
    auto [tx, rx] = make_queue<AudioCommand>();
    EXPECT_EQ(host->get_u32(system_object, global_address(selector::default_output)).error().status,
              property_status::not_running);
    // The listener is accepted while no server is reachable; each later connection is announced to
    // it as DevicesChanged.
    ASSERT_TRUE(host->add_listener(system_object, global_address(selector::default_input),
                                   on_audio_property_changed, &tx));

    // The second round only passes if the host reconnects after the first round's server has been
    // destroyed at the end of its scope.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PulseServer pulse(GetParam());
        ASSERT_TRUE(pulse.running());
        // The new server is found by the retry, which tells the listener.
        auto told = rx.receive_for(60s);
        ASSERT_TRUE(told);
        EXPECT_TRUE(std::holds_alternative<audio_command::DevicesChanged>(*told));
        auto out = host->get_u32(system_object, global_address(selector::default_output));
        ASSERT_TRUE(out);
        EXPECT_EQ(host->get_string(*out, global_address(selector::name)).value(), "Headphones");
        // Leftover commands are drained so the next round's receive_for waits only for that
        // round's reconnect.
        while (rx.try_receive()) {
        }
    }
    // Once the last server is gone, queries give not_running again.
    EXPECT_EQ(host->get_u32(system_object, global_address(selector::default_output)).error().status,
              property_status::not_running);
    // tx is declared after host and would be destroyed first; resetting the host here ends its
    // listener before the queue it posts to goes away.
    host.reset();
}

// Each instantiated test is suffixed with the name of its server kind.
auto server_name = [](const auto& info) { return audio_server_name(info.param); };
INSTANTIATE_TEST_SUITE_P(, PulsePropertyHost, ::testing::ValuesIn(every_audio_server), server_name);
INSTANTIATE_TEST_SUITE_P(, SystemAudio, ::testing::ValuesIn(every_audio_server), server_name);

}  // namespace
}  // namespace fw::test
