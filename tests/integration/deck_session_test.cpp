// A whole deck session: the simulated deck on a pseudo-terminal, the serial reader and writer,
// the engine thread and the action runner (on fake key injection and opener), with a fake clock
// for the engine's timers.
#include <gtest/gtest.h>

#include <thread>

#include "actions/system_action_runner.h"
#include "core/clock.h"
#include "core/concat.h"
#include "engine/app_state.h"
#include "engine/engine_thread.h"
#include "platform/fakes/fake_key_injector.h"
#include "platform/fakes/fake_opener.h"
#include "platform/linux/serial/serial_backend.h"
#include "support/deck_sim.h"
#include "support/log_capture.h"
#include "support/patience.h"
#include "support/recording_event_sink.h"
#include "support/serial_threads.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using test::patience;

Config session_config() {
    Config config;
    Page first{"Página 1", {}};
    first.keys[0] = KeyConfig{"Copiar", action::Hotkey{"ctrl+c"}};
    first.keys[1] = KeyConfig{"Próxima", action::NextPage{}};
    first.keys[2] = KeyConfig{"Site", action::Open{"https://example.com"}};
    first.keys[3] = KeyConfig{"Parar tudo agora", action::StopSounds{}};
    Page second{"Sons", {}};
    second.keys[0] = KeyConfig{"Olá", action::Text{"olá"}};
    second.keys[5] = KeyConfig{"Parar", action::StopSounds{}};
    config.pages = {first, second};
    config.pots[0] = PotConfig{"Volume", pot_target::Master{}};
    config.pots[1] = PotConfig{"", pot_target::Soundboard{}};
    return config;
}

std::string describe(const AudioCommand& command) {
    if (auto* volume = std::get_if<audio_command::SetVolume>(&command)) {
        const char* target =
            std::holds_alternative<pot_target::Master>(volume->target) ? "master" : "other";
        return concat("volume ", target, ' ', static_cast<unsigned>(volume->percent));
    }
    return "other";
}

std::string describe(const SoundCommand& command) {
    if (std::holds_alternative<sound_command::StopAll>(command)) return "stop all";
    if (auto* volume = std::get_if<sound_command::SetBoardVolume>(&command)) {
        return concat("board volume ", static_cast<unsigned>(volume->percent));
    }
    return "other";
}

template <class T>
Strings drain(Receiver<T>& queue) {
    Strings out;
    while (auto item = queue.try_receive()) out.push_back(describe(*item));
    return out;
}

class DeckSession : public ::testing::Test {
protected:
    void SetUp() override {
        DeckSim::Options options;
        options.link = m_dir / "deck";
        auto sim = DeckSim::create(std::move(options));
        ASSERT_TRUE(sim.ok()) << sim.error().text;
        m_sim = std::move(*sim);
        m_bus = make_serial_bus(m_sim->port_path());

        auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
        auto [device_tx, device_rx] = make_queue<DeviceCommand>();
        auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
        auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
        m_audio = std::move(audio_rx);
        m_sound = std::move(sound_rx);
        m_state = std::make_unique<AppState>(engine_tx, sound_tx, m_dir / "config.json",
                                             session_config(), std::nullopt);
        m_serial = std::make_unique<test::SerialThreads>(*m_bus, engine_tx, std::move(device_rx));
        EngineThreadStart start;
        start.events = std::move(engine_rx);
        start.device_tx = std::move(device_tx);
        start.audio_tx = std::move(audio_tx);
        start.sound_tx = std::move(sound_tx);
        start.config = session_config();
        m_engine = std::thread([this, start = std::move(start)]() mutable {
            engine_thread_main(std::move(start), *m_state, m_sink, m_runner, m_clock);
        });
    }

    void TearDown() override {
        if (!m_engine.joinable()) return;
        m_sim->unplug();
        m_serial->stop_reader();
        // The engine ends when no sender of its queue is left; the writer follows it.
        m_state->engine_tx = Sender<EngineEvent>{};
        m_engine.join();
        m_serial.reset();
    }

    // Waits until the deck has received count lines in all.
    void expect_screen(std::size_t count) {
        ASSERT_TRUE(m_sim->wait_for_received(count, patience))
            << "only " << m_sim->received().size() << " lines" << stray();
    }

    // Lines the session never sent come from another program on the same terminal.
    std::string stray() {
        std::string holders = m_sim->other_holders_text();
        return holders.empty() ? "" : "\n" + holders;
    }

    Strings events() {
        Strings out;
        for (const auto& e : m_sink.events()) out.push_back(e.event + " " + e.payload.dump());
        return out;
    }

    test::LogCapture m_log;
    test::TempDir m_dir;
    std::unique_ptr<DeckSim> m_sim;
    std::unique_ptr<SerialBus> m_bus;
    Receiver<AudioCommand> m_audio;
    Receiver<SoundCommand> m_sound;
    std::unique_ptr<AppState> m_state;
    test::RecordingEventSink m_sink;
    FakeKeyInjectorFactory m_injectors;
    FakeOpener m_opener;
    SystemActionRunner m_runner{m_injectors, m_opener};
    FakeClock m_clock;
    std::unique_ptr<test::SerialThreads> m_serial;
    std::thread m_engine;
};

TEST_F(DeckSession, ScriptedSessionDrivesScreenActionsAndEvents) {
    // Greeting: the engine asks, the deck answers, the page screen follows.
    expect_screen(4);

    ASSERT_TRUE(m_sim->press(0).ok());  // hotkey
    expect_screen(5);
    ASSERT_TRUE(m_sim->press(2).ok());  // open
    expect_screen(6);
    ASSERT_TRUE(m_sim->press(1).ok());  // next page
    expect_screen(9);
    ASSERT_TRUE(m_sim->press(0).ok());  // text, on the second page
    expect_screen(10);
    ASSERT_TRUE(m_sim->press(5).ok());  // stop sounds
    expect_screen(11);

    // The first reading of each potentiometer is only recorded (the soundboard one is applied);
    // then each change 100 ms after the last display shows at once.
    ASSERT_TRUE(m_sim->pot(1, 512).ok());
    ASSERT_TRUE(m_sim->pot(0, 0).ok());
    std::size_t lines = 11;
    for (unsigned value : {256u, 512u, 767u, 1023u}) {
        m_clock.advance(100);
        ASSERT_TRUE(m_sim->pot(0, value).ok());
        expect_screen(++lines);
    }
    // 2000 ms after the last display the page screen returns.
    m_clock.advance(2000);
    expect_screen(lines += 2);

    m_sim->unplug();
    ASSERT_TRUE(m_sink.wait_for_count(4, patience));
    m_sim->set_version(2);
    ASSERT_TRUE(m_sim->replug().ok());
    expect_screen(lines += 5);          // "?" and the update screen
    ASSERT_TRUE(m_sim->press(0).ok());  // ignored: outdated firmware
    m_sim->set_version(1);
    ASSERT_TRUE(m_sim->hello().ok());
    expect_screen(lines += 3);

    EXPECT_EQ(m_sim->received(), (Strings{"?",
                                          "C",
                                          "B PAGINA 1",
                                          "T 3 pag 1/2",
                                          "T 3 Copiar",
                                          "T 3 Site",
                                          "C",
                                          "B SONS",
                                          "T 3 pag 2/2",
                                          "T 3 Ola",
                                          "T 3 Parar",
                                          "B Vol 25%",
                                          "B Vol 50%",
                                          "B Vol 75%",
                                          "B Vol 100%",
                                          "B SONS",
                                          "T 3 pag 2/2",
                                          "?",
                                          "C",
                                          "B ATUALIZE",
                                          "T 2 firmware 2",
                                          "T 3 veja o app no PC",
                                          "C",
                                          "B SONS",
                                          "T 3 pag 2/2"}))
        << stray();
    EXPECT_EQ(events(),
              (Strings{"device-status true", "firmware 1", "device-status false", "firmware null",
                       "device-status true", "firmware 2", "firmware 1"}));
    EXPECT_EQ(m_injectors.events(),
              (Strings{"create", "press Control", "click Char(c)", "release Control", "drop",
                       "create", "type olá", "drop"}));
    EXPECT_EQ(m_opener.targets(), Strings{"https://example.com"});
    EXPECT_EQ(drain(m_audio), (Strings{"volume master 25", "volume master 50", "volume master 75",
                                       "volume master 100"}));
    EXPECT_EQ(drain(m_sound), (Strings{"stop all", "board volume 50"}));
    EXPECT_EQ(m_log.lines(), Strings{"serial: placa fechou a conexão"});
}

// A deck that stops reading while keys are pressed, then reads again: the program's write times
// out, most often in the middle of a line, and the connection starts again while the deck is
// still stalled. Without a replug the deck is greeted again and its keys work.
TEST_F(DeckSession, StalledDeckIsGreetedAgainWithoutReplug) {
    expect_screen(4);
    m_sim->stop_reading();
    const std::string write_failed = "serial: erro de escrita: tempo esgotado";
    bool failed = false;
    for (int i = 1; i <= 40000 && !failed; ++i) {
        ASSERT_TRUE(m_sim->press(3).ok());
        if (i % 100 == 0) failed = m_log.wait_for(write_failed, 0ms);
    }
    ASSERT_TRUE(failed || m_log.wait_for(write_failed, patience)) << "the terminal never filled";
    // Disconnected, then connected again, with the deck not reading yet.
    ASSERT_TRUE(m_sink.wait_for_count(5, patience));
    m_sim->start_reading();
    ASSERT_TRUE(m_sim->allow_reopen().ok());

    // The query that follows must reach the deck as a line of its own.
    ASSERT_TRUE(m_sim->wait_for_line("?", patience, 1)) << "no query after the stall";
    const Strings after_stall = m_sim->received();
    const std::size_t query = static_cast<std::size_t>(
        std::find(after_stall.begin() + 1, after_stall.end(), "?") - after_stall.begin());
    ASSERT_TRUE(m_sim->wait_for_line("T 3 pag 1/2", patience, query));
    ASSERT_TRUE(m_sim->press(0).ok());
    ASSERT_TRUE(m_sim->wait_for_line("T 3 Copiar", patience, query));

    for (const std::string& line : m_log.lines()) EXPECT_EQ(line, write_failed);
    Strings seen = events();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(Strings(seen.begin(), seen.begin() + 5),
              (Strings{"device-status true", "firmware 1", "device-status false", "firmware null",
                       "device-status true"}));
    EXPECT_EQ(Strings(seen.end() - 2, seen.end()), (Strings{"device-status true", "firmware 1"}));
}

}  // namespace
}  // namespace fw
