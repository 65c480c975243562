// The sound thread against a private PulseAudio server: sounds reach the headphones, the
// microphone and the soundboard reach the virtual microphone, a vanished sink is noticed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/clock.h"
#include "platform/linux/pulse_audio_host.h"
#include "sound/device_names.h"
#include "sound/sound_engine.h"
#include "support/recording_event_sink.h"
#include "support/services.h"
#include "support/temp_dir.h"

// posix_spawnp is given this process's environment, so parecord and paplay inherit whatever the
// test runs under.
extern char** environ;

namespace fw {
namespace {

using namespace std::chrono_literals;

// A child program stopped by SIGINT and reaped by its pid.
class Child {
public:
    // The pointers point into argv's own strings, which live until the constructor returns. That
    // is long enough, because the spawned program gets its own copy of its arguments. If spawning
    // fails, m_pid becomes -1 so that stop does nothing.
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) m_pid = -1;
    }
    ~Child() { stop(); }
    // Sends SIGINT and waits for the child to exit, so a recorder has finished writing before the
    // test reads its file. Resetting m_pid makes a later call, such as the destructor's after an
    // explicit stop, do nothing.
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGINT);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Fields as sox stat reports them, in seconds and amplitudes; field leaves -1 in a field whose
// line was not in the output.
struct Stat {
    double length = 0;
    double max_amplitude = 0;
    double rms = 0;
};

// Parses the number after the first colon that follows the first occurrence of name; std::stod
// skips the padding spaces. For example, "Maximum amplitude:     0.500000" gives 0.5. A missing
// name gives -1, and text after the colon that is not a number makes stod throw.
double field(const std::string& text, const std::string& name) {
    auto at = text.find(name);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(text.find(':', at) + 1));
}

// Seconds from the first to the last sample above threshold.
double active_seconds(const std::string& file, float threshold = 0.05f) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return -1;
    // Samples are read interleaved, so an index counts single channel samples rather than frames.
    std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    // first starts past the end so that a file with no sample above threshold leaves first > last,
    // and the result is 0.
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first > last) return 0;
    // The index distance is divided by channels and rate: with 2 channels at 44100 Hz, hits at
    // indices 0 and 88200 give 88200 / 2 / 44100 = 1.0 s.
    return static_cast<double>(last - first) / info.channels / info.samplerate;
}

// sox stat of a recording, optionally through a band-pass filter.
Stat measure(const std::string& file, const std::string& effects = "") {
    // sox reads the file, writes to the null output and prints the stat report on stderr, hence
    // 2>&1. The path is put into the shell command unquoted, so it must hold no spaces.
    std::string out = test::run_command("sox " + file + " -n " + effects + " stat 2>&1");
    return Stat{field(out, "Length (seconds)"), field(out, "Maximum amplitude"),
                field(out, "RMS     amplitude")};
}

// sinc with a range such as "900-1100" is a band-pass. The RMS then counts only energy near that
// frequency, which lets one recording be checked for a 1000 Hz tone and a 440 Hz tone separately.
Stat measure_band(const std::string& file, const std::string& band) {
    return measure(file, "sinc " + band);
}

class SoundPulseTest : public ::testing::Test {
protected:
    // The command receiver waits in inbox until start moves it into the sound thread. The sound
    // thread reports engine events through engine_tx, which the test reads on engine_rx.
    void SetUp() override {
        ASSERT_TRUE(pulse.running());
        host = make_pulse_audio_host();
        auto [tx, rx] = make_queue<SoundCommand>();
        sound_tx = std::move(tx);
        inbox = std::move(rx);
        auto [etx, erx] = make_queue<EngineEvent>();
        engine_tx = std::move(etx);
        engine_rx = std::move(erx);
    }

    void TearDown() override {
        // The test's command sender is dropped before the join, and the join waits for
        // sound_thread_main to return.
        sound_tx = Sender<SoundCommand>();
        if (thread.joinable()) thread.join();
    }

    void start(std::optional<std::string> mic, bool virtual_mic) {
        // inbox is moved into the thread, so start can run once per test. The thread holds
        // references to fixture members, which stay valid because TearDown joins the thread before
        // the fixture is destroyed.
        thread = std::thread([this, mic, virtual_mic, rx = std::move(inbox)]() mutable {
            sound_thread_main(std::move(rx), engine_tx, events, *host, clock, mic, virtual_mic);
        });
    }

    std::string tone(const std::string& name, int frequency, double seconds, double volume = 0.5) {
        std::string path = (dir / name).string();
        int status = -1;
        // Writes a stereo 44.1 kHz sine with sox; vol scales the peak, so a volume of 0.5 gives a
        // maximum amplitude near 0.5.
        test::run_command("sox -n -r 44100 -c 2 " + path + " synth " + std::to_string(seconds) +
                              " sine " + std::to_string(frequency) + " vol " +
                              std::to_string(volume) + " 2>&1",
                          &status);
        EXPECT_EQ(status, 0);
        return path;
    }

    // Waits until a progress report with an empty list arrives.
    bool wait_for_closing_report(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // seen refers to the fixture's counter, so each call only looks at events after the
        // previous closing report. With 3 events recorded and seen at 1, indices 1 and 2 are
        // scanned. Each round waits up to 100 ms for a new event and then scans everything not
        // seen yet. The result is false once the deadline passes.
        std::size_t& seen = m_events_seen;
        while (std::chrono::steady_clock::now() < deadline) {
            events.wait_for_count(seen + 1, 100ms);
            auto all = events.events();
            for (; seen < all.size(); ++seen) {
                if (all[seen].payload.empty()) {
                    // seen moves past the report it found, so the next call cannot match the same
                    // one.
                    ++seen;
                    return true;
                }
            }
        }
        return false;
    }

    // pulse is declared first, so the server runs before SetUp and is destroyed last, after the
    // host and the sound thread that talk to it.
    test::PulseServer pulse;
    test::TempDir dir;
    std::unique_ptr<AudioHost> host;
    SteadyClock clock;
    test::RecordingEventSink events;
    Sender<SoundCommand> sound_tx;
    Receiver<SoundCommand> inbox;
    Sender<EngineEvent> engine_tx;
    Receiver<EngineEvent> engine_rx;
    std::thread thread;
    std::size_t m_events_seen = 0;
};

TEST_F(SoundPulseTest, HostListsDevicesWithoutMonitors) {
    auto devices = host->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().text;
    bool headphones = false;
    for (const AudioDevice& d : *devices) {
        // Every listed device needs a nonzero id, and no monitor source may be offered as a
        // device.
        EXPECT_NE(d.id, 0u);
        EXPECT_EQ(d.name.find("Monitor"), std::string::npos) << d.name;
        headphones = headphones || (d.name == "Headphones" && d.can_output);
    }
    EXPECT_TRUE(headphones);
    auto out = host->default_output();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->name, "Headphones");
    auto config = host->default_output_config(*out);
    ASSERT_TRUE(config.ok());
    EXPECT_GT(config->sample_rate, 0u);
    EXPECT_GT(config->channels, 0u);
    EXPECT_EQ(host->default_input(), std::nullopt);  // only the monitor exists
}

TEST(PulseAudioHost, ReconnectsAfterTheServerWentAway) {
    auto first = std::make_unique<test::PulseServer>();
    ASSERT_TRUE(first->running());
    auto host = make_pulse_audio_host();
    auto out = host->default_output();
    ASSERT_TRUE(out);
    // The error callback may run on a stream thread, hence the atomic flag.
    std::atomic<bool> failed{false};
    auto stream = host->open_output(
        *out, StreamConfig{48000, 2},
        [](std::span<float> b) { std::fill(b.begin(), b.end(), 0.0f); },
        [&](const StreamError& e) {
            if (e.kind == StreamErrorKind::Other) failed = true;
        },
        StreamRouting::Movable);
    ASSERT_TRUE(stream.ok()) << stream.error().text;

    // Destroying the server ends the stream's connection. The loop then waits up to 100 × 20 ms =
    // 2 s for the error callback to report a StreamErrorKind::Other.
    first.reset();
    for (int i = 0; i < 100 && !failed; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(host->devices().ok());
    // The dead stream is closed before a new server starts, so the host's next call has to connect
    // again by itself.
    stream->reset();

    test::PulseServer second;
    ASSERT_TRUE(second.running());
    auto devices = host->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().text;
    EXPECT_FALSE(devices->empty());
}

// Runs call on a thread of its own and tells whether it returned within limit. When it did not,
// the server is let go so that the call can end, and the thread is joined either way.
bool returns_while_stopped(test::StoppedServer& stopped, const std::function<void()>& call,
                           std::chrono::seconds limit = 60s) {
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    // The worker captures call and done by reference, which is fine because it is joined before
    // this function returns.
    std::thread worker([&] {
        call();
        done.set_value();
    });
    const bool in_time = returned.wait_for(limit) == std::future_status::ready;
    // A call that is still stuck on the stopped server can only return once the server runs again.
    // Without resume, the join would never return.
    if (!in_time) stopped.resume();
    worker.join();
    return in_time;
}

TEST(PulseAudioHost, EveryCallReturnsWhileTheServerIsStopped) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    auto host = make_pulse_audio_host();
    auto out = host->default_output();
    ASSERT_TRUE(out);
    auto config = host->default_output_config(*out);
    ASSERT_TRUE(config.ok());
    auto silence = [](std::span<float> b) { std::fill(b.begin(), b.end(), 0.0f); };
    auto playing = host->open_output(
        *out, *config, silence, [](const StreamError&) {}, StreamRouting::Movable);
    ASSERT_TRUE(playing.ok()) << playing.error().text;

    struct Case {
        const char* name;
        std::function<bool()> fails;
    };
    // For the input calls, an input device is made from the output's id with an empty name.
    const AudioDevice input{out->id, "", true, false};
    // Each case returns true when the call reported failure. Closing a stream gives no result, so
    // that case passes as long as it returns within the limit.
    const Case cases[] = {
        {"devices", [&] { return !host->devices().ok(); }},
        {"default_output", [&] { return !host->default_output(); }},
        {"default_input", [&] { return !host->default_input(); }},
        {"default_output_config", [&] { return !host->default_output_config(*out).ok(); }},
        {"default_input_config", [&] { return !host->default_input_config(input).ok(); }},
        {"open_output",
         [&] {
             return !host->open_output(
                             *out, *config, silence, [](const StreamError&) {},
                             StreamRouting::Movable)
                         .ok();
         }},
        {"open_input",
         [&] {
             return !host->open_input(
                             input, *config, [](std::span<const float>) {},
                             [](const StreamError&) {}, StreamRouting::Pinned)
                         .ok();
         }},
        {"closing a stream",
         [&] {
             playing->reset();
             return true;
         }},
    };
    {
        // The server stays stopped for as long as stopped lives, and leaving this block lets it
        // run again.
        test::StoppedServer stopped(pulse.pid());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            bool failed = false;
            // ASSERT ends the test at the first call that outlasts the limit, once
            // returns_while_stopped has resumed the server and joined the worker.
            ASSERT_TRUE(returns_while_stopped(stopped, [&] { failed = c.fails(); }));
            EXPECT_TRUE(failed);
        }
    }
    // The same host goes on once the server runs again.
    auto devices = host->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().text;
    auto again = host->open_output(
        *out, *config, silence, [](const StreamError&) {}, StreamRouting::Movable);
    EXPECT_TRUE(again.ok()) << again.error().text;
}

TEST_F(SoundPulseTest, SoundKeyWithTheServerStoppedLeavesTheThreadAnswering) {
    // A null source named Mic gives ListInputs a known answer once the server is back.
    pulse.pactl("load-module module-null-source source_name=mic description=Mic");
    // The host connects first, so the sound thread meets a stopped server rather than a missing
    // one.
    ASSERT_TRUE(host->devices().ok());  // connected before the server stops
    const std::string file = tone("tone.wav", 1000, 0.2);
    const Sound sound{file, SoundMode::Overlap, false, false, 100};
    start(std::nullopt, false);
    auto list_inputs = [&](std::chrono::seconds limit) {
        auto [reply_tx, reply_rx] = make_queue<std::vector<std::string>>();
        sound_tx.send(sound_command::ListInputs{std::move(reply_tx)});
        return reply_rx.receive_for(limit);
    };
    {
        test::StoppedServer stopped(pulse.pid());
        // A Play sent while the server is stopped must not hold the thread. The ListInputs that
        // follows still has to be answered within 60 s, with an empty list because the server
        // cannot be read.
        sound_tx.send(sound_command::Play{sound, 0, 1});
        auto answer = list_inputs(60s);
        ASSERT_TRUE(answer) << "the sound thread stays blocked on the stopped server";
        EXPECT_EQ(*answer, std::vector<std::string>{});
    }
    // With the server back, the next key plays and the next query answers.
    sound_tx.send(sound_command::Play{sound, 0, 1});
    // After the resume, the closing report shows that the same thread played the next sound.
    EXPECT_TRUE(wait_for_closing_report(60s));
    auto answer = list_inputs(60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::vector<std::string>{"Mic"});
}

TEST_F(SoundPulseTest, EachFormatPlaysOnTheHeadphonesWithItsLengthAndLevel) {
    start(std::nullopt, false);
    for (const char* ext : {"wav", "ogg", "mp3"}) {
        SCOPED_TRACE(ext);
        const std::string file = tone(std::string("tone.") + ext, 1000, 1.0);
        const std::string recording = (dir / (std::string("rec-") + ext + ".wav")).string();
        Child recorder({"parecord", "--latency-msec=20", "-d", "headphones.monitor",
                        "--file-format=wav", recording});
        std::this_thread::sleep_for(300ms);  // the recorder must be running before the sound
        sound_tx.send(
            sound_command::Play{Sound{file, SoundMode::Overlap, false, false, 100}, 0, 1});
        ASSERT_TRUE(wait_for_closing_report(10s));
        // Waits a little longer so that the end of the sound reaches the recording before the
        // recorder stops.
        std::this_thread::sleep_for(300ms);
        recorder.stop();
        // The audible span must be 1 s within 60 ms, whichever decoder the format needs.
        EXPECT_NEAR(active_seconds(recording), 1.0, 0.06);
        Stat stat = measure(recording);
        EXPECT_NEAR(stat.max_amplitude, 0.5, 0.06);
        EXPECT_GT(measure_band(recording, "900-1100").rms, 0.05);
        // Over the whole recording the tone's energy is that of about one second at 0.5.
        const double tone_seconds = stat.length * stat.rms * stat.rms / (0.5 * 0.5 / 2);
        EXPECT_NEAR(tone_seconds, 1.0, 0.1);
    }
}

TEST_F(SoundPulseTest, MicrophoneAndSoundReachTheVirtualMicButNotTheHeadphones) {
    const int sink_module = pulse.load_null_sink("fwmic", "ferrowave Mic");
    ASSERT_GE(sink_module, 0);
    // The remap source exposes the virtual mic sink's monitor as an ordinary source with its own
    // description.
    pulse.pactl(
        "load-module module-remap-source master=fwmic.monitor source_name=fwmic_in "
        "source_properties=device.description=\\\"ferrowave\\ Mic\\\"");
    ASSERT_GE(pulse.load_null_sink("fakemic_feed", "Fake Mic Feed"), 0);
    // Whatever paplay writes into fakemic_feed comes out of the source FakeMic, which the sound
    // thread opens as its microphone.
    pulse.pactl(
        "load-module module-remap-source master=fakemic_feed.monitor source_name=fakemic "
        "source_properties=device.description=FakeMic");

    // The 440 Hz voice lasts 6 s, well past the 1 s sound and the waits, so the microphone carries
    // signal for the whole recording. The 1000 Hz board tone can be told apart from it by band.
    const std::string voice = tone("voice.wav", 440, 6.0, 0.3);
    const std::string board_sound = tone("board.wav", 1000, 1.0, 0.3);
    Child feed({"paplay", "--latency-msec=20", "-d", "fakemic_feed", voice});
    const std::string mic_rec = (dir / "mic.wav").string();
    const std::string phones_rec = (dir / "phones.wav").string();
    Child mic_recorder(
        {"parecord", "--latency-msec=20", "-d", "fwmic.monitor", "--file-format=wav", mic_rec});
    Child phones_recorder({"parecord", "--latency-msec=20", "-d", "headphones.monitor",
                           "--file-format=wav", phones_rec});
    // The feed and both recorders have to be running before the sound thread starts.
    std::this_thread::sleep_for(300ms);

    start(std::string("FakeMic"), false);
    sound_tx.send(sound_command::SetVirtualMic{true});
    sound_tx.send(
        sound_command::Play{Sound{board_sound, SoundMode::Overlap, false, false, 100}, 0, 1});
    ASSERT_TRUE(wait_for_closing_report(10s));
    std::this_thread::sleep_for(1s);
    mic_recorder.stop();
    phones_recorder.stop();

    // The 350-530 band holds the 440 Hz voice and the 900-1100 band holds the 1000 Hz board sound.
    // The virtual mic must carry both, and the headphones only the board sound, below a threshold
    // ten times lower for the voice.
    EXPECT_GT(measure_band(mic_rec, "350-530").rms, 0.05) << "microphone on the virtual mic";
    EXPECT_GT(measure_band(mic_rec, "900-1100").rms, 0.05) << "sound on the virtual mic";
    EXPECT_GT(measure_band(phones_rec, "900-1100").rms, 0.05) << "sound on the headphones";
    EXPECT_LT(measure_band(phones_rec, "350-530").rms, 0.005) << "no microphone on the headphones";
    // Routing to the virtual mic must raise no engine event, such as VirtualMicMissing.
    EXPECT_FALSE(engine_rx.try_receive().has_value());

    auto [reply_tx, reply_rx] = make_queue<std::optional<std::string>>();
    sound_tx.send(sound_command::GetVirtualMicDevice{std::move(reply_tx)});
    auto answer = reply_rx.receive_for(2s);
    ASSERT_TRUE(answer);
    // The virtual mic device is reported by the sink's description.
    EXPECT_EQ(*answer, std::optional<std::string>("ferrowave Mic"));

    auto [list_tx, list_rx] = make_queue<std::vector<std::string>>();
    sound_tx.send(sound_command::ListInputs{std::move(list_tx)});
    auto inputs = list_rx.receive_for(2s);
    ASSERT_TRUE(inputs);
    // Only FakeMic is listed: the remapped source of the virtual mic and the monitors are not
    // offered as inputs.
    EXPECT_EQ(*inputs, std::vector<std::string>{"FakeMic"});
}

TEST_F(SoundPulseTest, UnloadedSinkSendsVirtualMicMissing) {
    const int sink_module = pulse.load_null_sink("fwmic", "ferrowave Mic");
    ASSERT_GE(sink_module, 0);
    start(std::nullopt, true);
    sound_tx.send(sound_command::SetVirtualMic{true});
    // For 500 ms with the sink present, no event may arrive. Unloading the sink then has to
    // produce VirtualMicMissing within 5 s.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(engine_rx.try_receive().has_value());
    pulse.unload_module(sink_module);
    auto event = engine_rx.receive_for(5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(std::holds_alternative<engine_event::VirtualMicMissing>(*event));
}

}  // namespace
}  // namespace fw
