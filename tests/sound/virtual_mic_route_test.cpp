/*
 * Tests how the virtual-microphone route picks its devices and builds its streams, against a fake
 * audio host. The fixture holds a FakeAudioHost whose devices, default input, per-device
 * configurations and open errors each test sets before calling find_virtual_mic_sink,
 * find_input_device or VirtualMicRoute::build. The tests then inspect the streams the host
 * recorded. They feed capture streams and render output streams to check what reaches the sink:
 * mixed voices, microphone samples held back until the ring is primed, and voices alone once the
 * ring has failed.
 */
#include "sound/virtual_mic_route.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_audio_host.h"
#include "sound/test_sources.h"

namespace fw {
namespace {

class RouteTest : public ::testing::Test {
protected:
    // Registers a device with the fake host and returns it, so tests can compare it with what the
    // lookups return.
    AudioDevice add(const char* name, bool input, bool output) {
        return host.add_device(name, input, output);
    }
    FakeAudioHost host;
};

// The sink is chosen by name rank, not by the order devices were added. A later output matching
// the first-choice name, even in other letter case, displaces the earlier DriftWell output. An
// input-only device with that name is skipped.
TEST_F(RouteTest, SinkPrefersFirstChoiceWhateverTheOrder) {
    add("USB Mic", true, false);
    auto drift = add("My DriftWell 2ch", false, true);
    EXPECT_EQ(find_virtual_mic_sink(host), drift);
    add("ferrowave Mic", true, false);  // an input of that name is no sink
    EXPECT_EQ(find_virtual_mic_sink(host), drift);
    auto ours = add("FERROWAVE MIC", false, true);
    EXPECT_EQ(find_virtual_mic_sink(host), ours);
    // Once the host fails to list its devices, no sink is found at all.
    host.devices_error = "falhou";
    EXPECT_EQ(find_virtual_mic_sink(host), std::nullopt);
}

// The named lookup is exact and wants an input. "mic b" differs in case and "Mic C" is
// output-only, so both fall back to the default input.
TEST_F(RouteTest, InputIsTheNamedDeviceElseTheDefault) {
    auto a = add("Mic A", true, false);
    auto b = add("Mic B", true, false);
    add("Mic C", false, true);
    host.default_input_id = a.id;
    EXPECT_EQ(find_input_device(host, std::string("Mic B")), b);
    EXPECT_EQ(find_input_device(host, std::string("mic b")), a);
    EXPECT_EQ(find_input_device(host, std::string("Mic C")), a);
    EXPECT_EQ(find_input_device(host, std::nullopt), a);
    // With no default input and no name, nothing is found.
    host.default_input_id.reset();
    EXPECT_EQ(find_input_device(host, std::nullopt), std::nullopt);
}

// With no devices at all, build fails at the sink lookup before anything else is tried.
TEST_F(RouteTest, BuildFailuresGiveTheirTexts) {
    auto result = VirtualMicRoute::build(host, std::nullopt, 1.0f);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "mic virtual: driver não encontrado");

    auto sink = add("ferrowave Mic", false, true);
    auto mic = add("USB Mic", true, false);
    host.default_input_id = mic.id;
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* text;
    };
    // Each case breaks a single step of build. The expected texts show the prefix that step's
    // error receives: none for the sink format, "captura" for the microphone, "saída de áudio" for
    // the sink stream.
    const Case cases[] = {
        {"sink format",
         [&] {
             host.output_configs.insert_or_assign(sink.id,
                                                  Result<StreamConfig>(Error{"sem formato"}));
         },
         "mic virtual: sem formato"},
        {"capture format",
         [&] {
             host.input_configs.insert_or_assign(mic.id,
                                                 Result<StreamConfig>(Error{"sem entrada"}));
         },
         "mic virtual, captura: sem entrada"},
        {"capture stream", [&] { host.open_errors.insert_or_assign(mic.id, "recusado"); },
         "mic virtual, captura: recusado"},
        {"sink stream", [&] { host.open_errors.insert_or_assign(sink.id, "ocupado"); },
         "saída de áudio: ocupado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing all three maps first leaves only the current case's failure in effect.
        host.output_configs.clear();
        host.input_configs.clear();
        host.open_errors.clear();
        c.setup();
        auto failed = VirtualMicRoute::build(host, std::nullopt, 1.0f);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().text, c.text);
        // Any stream the failed build had already opened must be dead afterwards.
        for (const auto& s : host.streams()) EXPECT_FALSE(s->alive);
    }
}

// The fake counts output-configuration reads. One read must serve both the ring's sizing and the
// sink stream's own configuration.
TEST_F(RouteTest, ReadsTheSinkConfigurationOnceForRingAndStream) {
    auto sink = add("ferrowave Mic", false, true);
    host.output_configs.insert_or_assign(sink.id, Result<StreamConfig>(StreamConfig{44100, 1}));
    auto route = VirtualMicRoute::build(host, std::nullopt, 1.0f);
    ASSERT_TRUE(route.ok()) << route.error().text;
    EXPECT_EQ(host.output_config_reads, 1);
    EXPECT_EQ(host.live_streams(sink.id).at(0)->config, (StreamConfig{44100, 1}));
    EXPECT_EQ(host.live_streams(sink.id).at(0)->routing, StreamRouting::Pinned);
    // The ring target comes from that same 44100 Hz mono configuration.
    route->ring->with([](MicRingBuffer& r) { EXPECT_EQ(r.target(), 1102u); });
    // No name was given and the host has no default input, so no capture is opened.
    EXPECT_EQ(route->capture_name, std::nullopt);
    EXPECT_FALSE(route->capture);
}

// "Missing Mic" matches nothing, so the default input is taken. That input is the virtual mic's
// own device, so its name is reported but no capture stream is opened.
TEST_F(RouteTest, VirtualDefaultInputIsNamedButNotCaptured) {
    add("ferrowave Mic", false, true);
    auto loop_in = add("ferrowave Mic", true, false);
    host.default_input_id = loop_in.id;
    auto route = VirtualMicRoute::build(host, std::string("Missing Mic"), 1.0f);
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(route->capture_name, std::optional<std::string>("ferrowave Mic"));
    EXPECT_FALSE(route->capture);
}

// The 0.5 passed to build scales the voices only. First render: 0.2 × 0.5 = 0.1, because the ring
// is still gathering. Second render: the microphone's 0.4 is added unscaled, 0.4 + 0.1 = 0.5.
TEST_F(RouteTest, MicrophoneIsSilentUntilPrimedWhileVoicesPlayAtOnce) {
    auto sink = add("ferrowave Mic", false, true);
    auto mic = add("USB Mic", true, false);
    host.default_input_id = mic.id;
    host.input_configs.insert_or_assign(mic.id, Result<StreamConfig>(StreamConfig{24000, 1}));
    auto route = VirtualMicRoute::build(host, std::nullopt, 0.5f);
    ASSERT_TRUE(route.ok());
    auto capture = host.live_streams(mic.id).at(0);
    auto out = host.live_streams(sink.id).at(0);
    EXPECT_EQ(capture->routing, StreamRouting::Pinned);

    route->sink.mixer->with([](Mixer& m) {
        Voice v;
        v.source = test::constant(0.2f);
        m.voices.push_back(std::move(v));
    });
    // 10 ms of microphone at 24 kHz mono gives 958 of the 2400 samples the ring gathers first.
    capture->feed(std::vector<float>(240, 0.4f));
    auto first = out->render(512);
    for (float v : first) ASSERT_FLOAT_EQ(v, 0.1f);
    // Two more 240-sample feeds bring the ring past the amount it gathers first, as the full-scale
    // second render shows.
    for (int i = 0; i < 2; ++i) capture->feed(std::vector<float>(240, 0.4f));
    auto second = out->render(512);
    EXPECT_FLOAT_EQ(second[0], 0.5f);
    EXPECT_FLOAT_EQ(second[511], 0.5f);
}

// An exception thrown inside the ring's with() poisons the ring. After that the 0.9 capture feed
// never reaches the output, and only the 0.3 voice plays at volume 1.0.
TEST_F(RouteTest, PoisonedRingGivesSilencePlusVoicesAndDropsCapture) {
    auto sink = add("ferrowave Mic", false, true);
    auto mic = add("USB Mic", true, false);
    host.default_input_id = mic.id;
    auto route = VirtualMicRoute::build(host, std::nullopt, 1.0f);
    ASSERT_TRUE(route.ok());
    // The throw is swallowed here; only its effect on the ring matters.
    try {
        route->ring->with([](MicRingBuffer&) { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
    }
    host.live_streams(mic.id).at(0)->feed(std::vector<float>(4800, 0.9f));
    route->sink.mixer->with([](Mixer& m) {
        Voice v;
        v.source = test::constant(0.3f);
        m.voices.push_back(std::move(v));
    });
    auto out = host.live_streams(sink.id).at(0)->render(64);
    for (float v : out) ASSERT_FLOAT_EQ(v, 0.3f);
}

}  // namespace
}  // namespace fw
