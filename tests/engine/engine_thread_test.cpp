/*
 * Runs engine_thread_main on queued engine events and checks what it sends to the deck, audio and
 * sound queues, what it emits to an event sink, what it hands to an action runner, and what it
 * leaves in the shared AppState. Queues builds the four channels: the test keeps the engine sender
 * and the device, audio and sound receivers, and start() moves the other ends into the thread's
 * start values. Replacing engine_tx with a fresh Sender drops the only real sender, so the thread
 * body returns once the queue is drained, and most tests simply call it on their own thread.
 * RunningThread instead runs it on a std::thread against a real clock, to check that it wakes by
 * itself at the engine's deadlines. Journal merges screen lines, emitted events and run actions
 * into one ordered list.
 */
#include "engine/engine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/output_text.h"
#include "support/recording_event_sink.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using test::device_text;
using test::sample_config;
using Texts = std::vector<std::string>;

// A deck greeting carrying firmware version v; the tests treat 1 as current and any other value as
// outdated.
EngineEvent hello(std::uint32_t v) { return engine_event::Device{device_message::Hello{v}}; }
// Key k pressed: the Key message's second field, its down flag, is true.
EngineEvent down(std::uint8_t k) { return engine_event::Device{device_message::Key{k, true}}; }
// A reading v of pot p; the tests use values from 0 to 1023.
EngineEvent pot(std::uint8_t p, std::uint16_t v) {
    return engine_event::Device{device_message::Pot{p, v}};
}

// One ordered record of what the engine thread did: screen lines, events and actions. Each
// event or action first takes in the screen lines sent before it.
class Journal {
public:
    // Keeps the receiver by reference, so the Queues must outlive the Journal. The Journal is then
    // the only reader of the device queue, and tests that use it must not read device_rx
    // themselves.
    explicit Journal(Receiver<DeviceCommand>& device) : m_device(device) {}

    // Draining first puts every screen line the engine queued before this event or action ahead of
    // it in the list. Draining and appending under one lock keeps that order when entries() runs
    // on another thread.
    void note(std::string entry) {
        std::lock_guard lock(m_mutex);
        drain_locked();
        m_entries.push_back(std::move(entry));
    }
    // Drains once more, so lines sent after the last event or action (such as the final label)
    // still appear. Returns a copy.
    Texts entries() {
        std::lock_guard lock(m_mutex);
        drain_locked();
        return m_entries;
    }

private:
    // Caller must hold m_mutex; try_receive is called until the device queue is empty.
    void drain_locked() {
        while (auto command = m_device.try_receive()) m_entries.push_back(device_text(*command));
    }

    Receiver<DeviceCommand>& m_device;
    std::mutex m_mutex;
    Texts m_entries;
};

// Notes each event with the shared state as the page would find it when the event arrives.
class JournalSink final : public EventSink {
public:
    JournalSink(Journal& journal, AppState& state) : m_journal(journal), m_state(state) {}
    // Reads connected and firmware at the moment of emission. This is what lets the first test
    // prove that the state is published before the event goes out, e.g. "firmware=3" on the
    // firmware 3 event.
    void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
        auto firmware = m_state.firmware.get();
        m_journal.note(concat("event ", event, ' ', payload.dump(),
                              " connected=", m_state.connected.load(),
                              " firmware=", firmware ? std::to_string(*firmware) : "none"));
    }
    // Per-window emissions are dropped; only broadcasts go into the journal.
    void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}

private:
    Journal& m_journal;
    AppState& m_state;
};

class JournalRunner final : public ActionRunner {
public:
    explicit JournalRunner(Journal& journal) : m_journal(journal) {}
    void run(const Action& action) override { m_journal.note("run " + test::action_text(action)); }

private:
    Journal& m_journal;
};

class NullRunner final : public ActionRunner {
public:
    void run(const Action&) override {}
};

// A steady clock that counts how often it is read.
class CountingClock final : public Clock {
public:
    // Counts reads in an atomic, because the engine thread calls this while the test reads the
    // count from its own thread. The counter is mutable because now_ms is const.
    std::uint64_t now_ms() const override {
        ++m_reads;
        return m_clock.now_ms();
    }
    std::uint64_t reads() const { return m_reads.load(); }

private:
    SteadyClock m_clock;
    mutable std::atomic<std::uint64_t> m_reads{0};
};

struct Queues {
    // make_queue returns a sender and receiver pair; std::tie assigns both halves into the
    // members.
    Queues() {
        std::tie(engine_tx, engine_rx) = make_queue<EngineEvent>();
        std::tie(device_tx, device_rx) = make_queue<DeviceCommand>();
        std::tie(audio_tx, audio_rx) = make_queue<AudioCommand>();
        std::tie(sound_tx, sound_rx) = make_queue<SoundCommand>();
    }

    // The thread's start values; the queue's only sender stays here.
    EngineThreadStart start(Config config = sample_config(), bool config_invalid = false) {
        // Moves the thread's ends out of the Queues, so call it once per Queues. engine_tx stays
        // here, so the thread keeps running until the test replaces it.
        return {std::move(engine_rx), std::move(device_tx), std::move(audio_tx),
                std::move(sound_tx),  std::move(config),    config_invalid};
    }

    // Sends in vector order; the engine receives events in that order.
    void send(std::vector<EngineEvent> events) {
        for (auto& e : events) engine_tx.send(std::move(e));
    }

    // Waits for the screen line text, keeping what came before it in seen.
    bool wait_for_screen(const std::string& text, std::chrono::milliseconds timeout, Texts& seen) {
        // One deadline covers all the receives. Lines that arrive before the wanted one use up the
        // same timeout.
        auto until = std::chrono::steady_clock::now() + timeout;
        while (auto command = device_rx.receive_until(until)) {
            // Every line, including the matching one, is appended. seen therefore builds up across
            // successive calls and can be compared as a whole at the end.
            seen.push_back(device_text(*command));
            if (seen.back() == text) return true;
        }
        return false;
    }

    Sender<EngineEvent> engine_tx;
    Receiver<EngineEvent> engine_rx;
    Sender<DeviceCommand> device_tx;
    Receiver<DeviceCommand> device_rx;
    Sender<AudioCommand> audio_tx;
    Receiver<AudioCommand> audio_rx;
    Sender<SoundCommand> sound_tx;
    Receiver<SoundCommand> sound_rx;
};

struct StateHolder {
    // A state whose senders are default-constructed and that starts from sample_config().
    AppState state{Sender<EngineEvent>{}, Sender<SoundCommand>{}, "/tmp/config.json",
                   sample_config(), std::nullopt};
};

// One ordered run: connect, an outdated greeting (3), a current one (1), key 0 and a disconnect.
// The fake clock never advances, so no timer fires and the label "Copiar" stays on screen. The
// expected list shows that the state already holds the new value at each emission: "?" is sent
// after device-status, hello 3 shows the update notice, hello 1 clears the screen and shows page
// 1, and key 0 runs its hotkey before its label is drawn. On disconnect, connected and firmware
// are cleared before their events.
TEST(EngineThread, PublishesDeckStateBeforeTheEngineActs) {
    Queues q;
    StateHolder h;
    Journal journal(q.device_rx);
    JournalSink sink(journal, h.state);
    JournalRunner runner(journal);
    FakeClock clock(5000);

    q.send({engine_event::Connected{}, hello(3), hello(1), down(0), engine_event::Disconnected{}});
    // Drops the last sender, so engine_thread_main below returns after the five events.
    q.engine_tx = Sender<EngineEvent>();
    // Every sender is gone, so the thread body returns once the queue is drained.
    engine_thread_main(q.start(), h.state, sink, runner, clock);

    EXPECT_EQ(journal.entries(), (Texts{
                                     "event device-status true connected=true firmware=none",
                                     "?",
                                     "event firmware 3 connected=true firmware=3",
                                     "C",
                                     "B ATUALIZE",
                                     "T 2 firmware 3",
                                     "T 3 veja o app no PC",
                                     "event firmware 1 connected=true firmware=1",
                                     "C",
                                     "B INICIO",
                                     "T 3 pag 1/3",
                                     "run hotkey cmd+c",
                                     "T 3 Copiar",
                                     "event device-status false connected=false firmware=1",
                                     "event firmware null connected=false firmware=none",
                                 }));
    EXPECT_FALSE(h.state.connected.load());
    EXPECT_EQ(h.state.firmware.get(), std::nullopt);
}

// The thread runs alongside the test here, so the shared state is read while the engine is still
// alive. Two events (device-status and firmware) must arrive before the state is checked.
TEST(EngineThread, KeepsConnectionAndFirmwareInSharedState) {
    Queues q;
    StateHolder h;
    test::RecordingEventSink sink;
    NullRunner runner;
    FakeClock clock;

    q.send({engine_event::Connected{}, hello(1)});
    std::thread thread([&, start = q.start()]() mutable {
        engine_thread_main(std::move(start), h.state, sink, runner, clock);
    });
    ASSERT_TRUE(sink.wait_for_count(2, 5s));
    EXPECT_TRUE(h.state.connected.load());
    EXPECT_EQ(h.state.firmware.get(), 1u);

    // Key 2 ("Buzina") plays a.mp3 with hold set on page 0. The disconnect must then stop that
    // key's sound.
    q.send({down(2), engine_event::Disconnected{}});
    ASSERT_TRUE(sink.wait_for_count(4, 5s));
    // Drops the sender only after all four events are seen, so join returns once the queue is
    // drained.
    q.engine_tx = Sender<EngineEvent>();
    thread.join();

    auto events = sink.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].event, "device-status");
    EXPECT_EQ(events[2].payload, false);
    EXPECT_EQ(events[3].event, "firmware");
    EXPECT_TRUE(events[3].payload.is_null());
    for (const auto& e : events) EXPECT_EQ(e.window, "");
    EXPECT_FALSE(h.state.connected.load());
    EXPECT_EQ(h.state.firmware.get(), std::nullopt);

    // The held sound started by key 2 is stopped when the deck goes.
    Texts sounds;
    while (auto c = q.sound_rx.try_receive()) sounds.push_back(test::sound_text(*c));
    // Page 0 and key 2 appear in both commands, e.g. "sound Play a.mp3 0 2".
    EXPECT_EQ(sounds, (Texts{"sound Play a.mp3 0 2", "sound StopKey 0 2"}));
}

// Key 4 mutes the mic, pot 0 readings set the master volume, key 8 stops all sounds and key 6 sets
// output out-1. Audio and sound commands each keep their own order. In the expected audio list,
// the first pot reading (0) gives no command and 1023 gives 100%.
TEST(EngineThread, CarriesOutEachQueueInOrder) {
    Queues q;
    StateHolder h;
    test::RecordingEventSink sink;
    NullRunner runner;
    FakeClock clock;

    q.send({engine_event::Connected{}, hello(1), down(4), pot(0, 0), pot(0, 1023), down(8), down(6),
            engine_event::Config{sample_config()}});
    q.engine_tx = Sender<EngineEvent>();
    engine_thread_main(q.start(), h.state, sink, runner, clock);

    Texts audio, sound;
    while (auto c = q.audio_rx.try_receive()) audio.push_back(test::audio_text(*c));
    while (auto c = q.sound_rx.try_receive()) sound.push_back(test::sound_text(*c));
    EXPECT_EQ(audio, (Texts{"audio ToggleMicMute", "audio SetVolume master 100",
                            "audio SetOutput out-1"}));
    EXPECT_EQ(sound, (Texts{"sound StopAll"}));
}

// Throws on every broadcast, standing in for a page window that has gone away.
class FailingSink final : public EventSink {
public:
    void emit_all(std::string_view, const nlohmann::ordered_json&) override {
        throw std::runtime_error("window gone");
    }
    void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

// The thread swallows the sink's exceptions. The screen run ends with the label of key 4 ("Mudo"),
// and connected and firmware are still set.
TEST(EngineThread, FailedEmissionIsIgnored) {
    Queues q;
    StateHolder h;
    FailingSink sink;
    NullRunner runner;
    FakeClock clock;

    q.send({engine_event::Connected{}, hello(1), down(4)});
    q.engine_tx = Sender<EngineEvent>();
    engine_thread_main(q.start(), h.state, sink, runner, clock);

    Texts screen;
    while (auto c = q.device_rx.try_receive()) screen.push_back(device_text(*c));
    EXPECT_EQ(screen, (Texts{"?", "C", "B INICIO", "T 3 pag 1/3", "T 3 Mudo"}));
    EXPECT_TRUE(h.state.connected.load());
    EXPECT_EQ(h.state.firmware.get(), 1u);
}

TEST(EngineThread, PoisonedFirmwareLockStopsTheThread) {
    Queues q;
    StateHolder h;
    test::RecordingEventSink sink;
    NullRunner runner;
    FakeClock clock;
    // with() is given a function that throws. The test relies on that throw leaving the firmware
    // holder poisoned.
    try {
        h.state.firmware.with([](auto&) { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error&) {
    }

    q.send({engine_event::Connected{}, hello(1)});
    q.engine_tx = Sender<EngineEvent>();
    try {
        // With firmware poisoned, the thread must not carry on. The LockPoisoned exception must
        // reach the caller, and its what() must name the holder, "firmware".
        engine_thread_main(q.start(), h.state, sink, runner, clock);
        ADD_FAILURE() << "the thread went on";
    } catch (const LockPoisoned& e) {
        EXPECT_STREQ(e.what(), "firmware");
    }
}

// The thread runs on the real clock from here on: it must wake by itself at the engine's
// deadlines, and only then. Times are read in the engine's own whole milliseconds.
struct RunningThread {
    // h, sink and runner are declared before thread, so they are built before the thread starts
    // using them. The start values are taken from q in the lambda capture. The clock is held by
    // reference and must outlive this object.
    RunningThread(Queues& q, const Clock& clock)
        : thread([&clock, this, start = q.start()]() mutable {
              engine_thread_main(std::move(start), h.state, sink, runner, clock);
          }),
          queues(q) {}
    // Drops the sender so the thread returns, and joins it before the members it uses are
    // destroyed after this body.
    ~RunningThread() {
        queues.engine_tx = Sender<EngineEvent>();
        thread.join();
    }

    StateHolder h;
    test::RecordingEventSink sink;
    NullRunner runner;
    std::thread thread;
    Queues& queues;
};

// Key 0 replaces the page line with its label "Copiar". No further event is sent, so only the
// engine's own timer can bring back "B INICIO" and "T 3 pag 1/3".
TEST(EngineThread, PageLineReturnsTwoSecondsAfterALabel) {
    Queues q;
    SteadyClock clock;
    RunningThread running(q, clock);
    Texts seen;
    q.send({engine_event::Connected{}, hello(1)});
    ASSERT_TRUE(q.wait_for_screen("T 3 pag 1/3", 5s, seen));

    // Read before the key is sent, so the measured gap can only overstate the time since the
    // press.
    const std::uint64_t pressed = clock.now_ms();
    q.send({down(0)});
    ASSERT_TRUE(q.wait_for_screen("T 3 Copiar", 5s, seen));
    ASSERT_TRUE(q.wait_for_screen("T 3 pag 1/3", 10s, seen));
    // The gap is in the engine's whole milliseconds, so at least FLASH_MS must pass before the
    // page line returns.
    EXPECT_GE(clock.now_ms() - pressed, FLASH_MS);
    EXPECT_EQ(seen, (Texts{"?", "C", "B INICIO", "T 3 pag 1/3", "T 3 Copiar", "B INICIO",
                           "T 3 pag 1/3"}));
}

// No greeting follows the connect. The second "?" can only come from the thread waking at the
// retry deadline, no earlier than GREETING_RETRY_MS after the connect.
TEST(EngineThread, UnansweredQueryIsAskedAgainByAWakeUp) {
    Queues q;
    SteadyClock clock;
    RunningThread running(q, clock);
    Texts seen;
    const std::uint64_t connected = clock.now_ms();
    q.send({engine_event::Connected{}});
    ASSERT_TRUE(q.wait_for_screen("?", 5s, seen));
    ASSERT_TRUE(q.wait_for_screen("?", 10s, seen));
    EXPECT_GE(clock.now_ms() - connected, GREETING_RETRY_MS);
    q.send({hello(1)});
    ASSERT_TRUE(q.wait_for_screen("T 3 pag 1/3", 5s, seen));
    EXPECT_EQ(seen, (Texts{"?", "?", "C", "B INICIO", "T 3 pag 1/3"}));
}

// pot(0, 0) is the first reading. Of the next two, 512 is shown at once as "B Vol 50%". The 1023
// sent right after it waits and is shown as "B Vol 100%" only once POT_DISPLAY_MS has passed.
TEST(EngineThread, PendingPotValueIsShownByAWakeUp) {
    Queues q;
    SteadyClock clock;
    RunningThread running(q, clock);
    Texts seen;
    q.send({engine_event::Connected{}, hello(1), pot(0, 0)});
    ASSERT_TRUE(q.wait_for_screen("T 3 pag 1/3", 5s, seen));

    const std::uint64_t moved = clock.now_ms();
    q.send({pot(0, 512), pot(0, 1023)});
    ASSERT_TRUE(q.wait_for_screen("B Vol 50%", 5s, seen));
    ASSERT_TRUE(q.wait_for_screen("B Vol 100%", 5s, seen));
    EXPECT_GE(clock.now_ms() - moved, POT_DISPLAY_MS);
}

// A pot value is still pending when hello(2) marks the deck as outdated and the update notice
// replaces the screen.
TEST(EngineThread, OutdatedDeckLeavesNoTimerToSpinOn) {
    Queues q;
    CountingClock clock;
    RunningThread running(q, clock);
    Texts seen;
    q.send({engine_event::Connected{}, hello(1), pot(0, 0), pot(0, 512), pot(0, 1023), down(0),
            hello(2)});
    ASSERT_TRUE(q.wait_for_screen("T 3 veja o app no PC", 5s, seen));
    // Counts only the reads made after the notice is on screen.
    std::uint64_t reads = clock.reads();

    // Past the pending value's 100 ms: nothing more comes, and the thread sleeps meanwhile.
    EXPECT_EQ(q.device_rx.receive_for(300ms), std::nullopt);
    // A thread spinning on an expired deadline would read the clock far more often than four times
    // in 300 ms.
    EXPECT_LE(clock.reads() - reads, 4u);
}

}  // namespace
}  // namespace fw
