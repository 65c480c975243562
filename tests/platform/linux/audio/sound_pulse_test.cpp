// The sound thread and its audio host against a private PulseAudio server: sounds reach the
// headphones whole, the microphone and the soundboard reach the virtual microphone, a vanished
// sink is noticed, a stopped server blocks nothing, and the stream thread runs real-time where
// the system grants it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"
#include "sound/device_names.h"
#include "sound/sound_engine.h"
#include "sound/sound_file.h"
#include "support/program.h"
#include "support/recording_event_sink.h"
#include "support/services.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fw {
namespace {

using namespace std::chrono_literals;

// A child program stopped by SIGINT and reaped by its pid.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) m_pid = -1;
    }
    ~Child() { stop(); }
    pid_t pid() const { return m_pid; }
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGINT);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

struct Stat {
    double length = 0;
    double rms = 0;
};

double field(const std::string& text, const std::string& name) {
    auto at = text.find(name);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(text.find(':', at) + 1));
}

// sox stat of a recording through a band-pass filter (with a narrow transition, so that a tone
// inside the band passes whole).
Stat measure_band(const std::string& file, const std::string& band) {
    std::string out = test::run_command("sox " + file + " -n sinc -t 100 " + band + " stat 2>&1");
    return Stat{field(out, "Length (seconds)"), field(out, "RMS     amplitude")};
}

// How many seconds of a sine of the given peak the band's energy in a recording makes: the
// length of the sound that came through, however long the recording around it.
double band_seconds(const std::string& file, const std::string& band, double peak) {
    const Stat stat = measure_band(file, band);
    return stat.length * stat.rms * stat.rms / (peak * peak / 2);
}

// Whether the server lists a playback stream of this process.
bool plays_from(const test::PulseServer& pulse, pid_t pid) {
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    return pulse.pactl("list sink-inputs").find(owner) != std::string::npos;
}

// Whether this process has streams of the kind ("sink-inputs", "source-outputs") on the device
// with that index, all of them corked (true) or all running (false); nullopt when it has none
// there or they differ.
std::optional<bool> own_streams_corked(const test::PulseServer& pulse, const std::string& kind,
                                       const std::string& device) {
    const std::string owner = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    const std::string on = kind == "sink-inputs" ? "Sink: " : "Source: ";
    std::istringstream lines(pulse.pactl("list " + kind));
    std::optional<bool> all;
    bool mixed = false;
    std::string line, here;
    bool corked = false;
    bool ours = false;
    auto close_block = [&] {
        if (ours && here == device) {
            mixed = mixed || (all && *all != corked);
            all = corked;
        }
        here.clear();
        ours = false;
    };
    while (std::getline(lines, line)) {
        const auto text = line.substr(std::min(line.find_first_not_of('\t'), line.size()));
        if (line.rfind("Sink Input #", 0) == 0 || line.rfind("Source Output #", 0) == 0) {
            close_block();
        } else if (text.rfind(on, 0) == 0) {
            here = text.substr(on.size());
        } else if (text.rfind("Corked: ", 0) == 0) {
            corked = text == "Corked: yes";
        } else if (text == owner) {
            ours = true;
        }
    }
    close_block();
    if (mixed) return std::nullopt;
    return all;
}

class SoundPulseTest : public ::testing::TestWithParam<test::AudioServerKind> {
protected:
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
        sound_tx = Sender<SoundCommand>();
        if (thread.joinable()) thread.join();
    }

    void start(std::optional<std::string> mic, bool virtual_mic) {
        thread = std::thread([this, mic, virtual_mic, rx = std::move(inbox)]() mutable {
            sound_thread_main(std::move(rx), engine_tx, events, *host, clock, mic, virtual_mic);
        });
    }

    // A sine of the given frequency, or a linear sweep written as "500:1500".
    std::string tone(const std::string& name, const std::string& frequency, double seconds,
                     double volume = 0.5) {
        std::string path = (dir / name).string();
        int status = -1;
        test::run_command("sox -n -r 44100 -c 2 " + path + " synth " + std::to_string(seconds) +
                              " sine " + frequency + " vol " + std::to_string(volume) + " 2>&1",
                          &status);
        EXPECT_EQ(status, 0);
        return path;
    }

    // Waits until a progress report with an empty list arrives.
    bool wait_for_closing_report(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t& seen = m_events_seen;
        while (std::chrono::steady_clock::now() < deadline) {
            events.wait_for_count(seen + 1, 100ms);
            auto all = events.events();
            for (; seen < all.size(); ++seen) {
                if (all[seen].payload.empty()) {
                    ++seen;
                    return true;
                }
            }
        }
        return false;
    }

    test::PulseServer pulse{GetParam()};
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

TEST_P(SoundPulseTest, HostListsDevicesWithoutMonitors) {
    auto devices = host->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().text;
    bool headphones = false;
    for (const AudioDevice& d : *devices) {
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

// The host's own behaviour on each server.
class PulseAudioHostTest : public ::testing::TestWithParam<test::AudioServerKind> {};

TEST_P(PulseAudioHostTest, ReconnectsAfterTheServerWentAway) {
    auto first = std::make_unique<test::PulseServer>(GetParam());
    ASSERT_TRUE(first->running());
    auto host = make_pulse_audio_host();
    auto out = host->default_output();
    ASSERT_TRUE(out);
    std::atomic<bool> failed{false};
    auto stream = host->open_output(
        *out, StreamConfig{48000, 2},
        [](std::span<float> b) { std::fill(b.begin(), b.end(), 0.0f); },
        [&](const StreamError& e) {
            if (e.kind == StreamErrorKind::Other) failed = true;
        },
        StreamRouting::Movable);
    ASSERT_TRUE(stream.ok()) << stream.error().text;

    first.reset();
    EXPECT_TRUE(test::eventually([&] { return failed.load(); }, 60s));
    EXPECT_FALSE(host->devices().ok());
    stream->reset();

    test::PulseServer second(GetParam());
    ASSERT_TRUE(second.running());
    auto devices = host->devices();
    ASSERT_TRUE(devices.ok()) << devices.error().text;
    EXPECT_FALSE(devices->empty());
}

// What the program's decoder makes of a file at rate and channels; on the 16-bit grid of the
// sinks when the server keeps them in 16 bits (PulseAudio here; PipeWire's are float).
test::Recording decoded(const std::string& file, int rate, int channels, bool grid16) {
    test::Recording out{rate, channels, {}};
    auto opened = open_sound(file, Looping::No, static_cast<std::uint32_t>(rate),
                             static_cast<std::uint16_t>(channels));
    if (!opened) return out;
    std::vector<float> block(4096);
    std::size_t got;
    do {
        got = opened->source->read(block);
        out.samples.insert(out.samples.end(), block.begin(),
                           block.begin() + static_cast<std::ptrdiff_t>(got));
    } while (got == block.size());
    if (!grid16) return out;
    for (float& s : out.samples) s = std::round(std::clamp(s, -1.0f, 1.0f) * 32768.0f) / 32768.0f;
    return out;
}

// Drops CAP_SYS_NICE from the calling thread's effective set; threads it starts inherit that.
void drop_nice_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    syscall(SYS_capget, &header, data);
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    syscall(SYS_capset, &header, data);
}

// Standard error redirected into a file while it lives.
class CapturedStderr {
public:
    explicit CapturedStderr(std::filesystem::path file) : m_file(std::move(file)) {
        std::fflush(stderr);
        m_saved = dup(2);
        const int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        return test::read_file(m_file);
    }

private:
    void restore() {
        if (m_saved < 0) return;
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    std::filesystem::path m_file;
    int m_saved = -1;
};

TEST_P(PulseAudioHostTest, StreamCallbacksRunRealTimeWhereTheSystemGrantsIt) {
    test::PulseServer pulse(GetParam());
    ASSERT_TRUE(pulse.running());
    test::TempDir dir;
    for (const bool keep_nice : {true, false}) {
        SCOPED_TRACE(keep_nice ? "as started" : "without CAP_SYS_NICE");
        // The host's thread, and the mainloop thread it starts, carry this thread's rights.
        std::thread opener([&] {
            if (!keep_nice) drop_nice_capability();
            const bool granted = test::realtime_granted(4);
            std::atomic<int> policy{-1};
            CapturedStderr stderr_text(dir / "stderr");
            {
                auto host = make_pulse_audio_host();
                auto out = host->default_output();
                ASSERT_TRUE(out);
                auto stream = host->open_output(
                    *out, StreamConfig{48000, 2},
                    [&](std::span<float> b) {
                        std::fill(b.begin(), b.end(), 0.0f);
                        policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
                    },
                    [](const StreamError&) {}, StreamRouting::Movable);
                ASSERT_TRUE(stream.ok()) << stream.error().text;
                EXPECT_TRUE(test::eventually([&] { return policy.load() >= 0; }, 60s));
            }
            EXPECT_EQ(policy.load(), granted ? SCHED_RR : SCHED_OTHER);
            // A refusal is silent: nothing of libpulse's own on standard error.
            EXPECT_EQ(stderr_text.text(), "");
        });
        opener.join();
    }
}

// Runs call on a thread of its own and tells whether it returned within limit. When it did not,
// the server is let go so that the call can end, and the thread is joined either way.
bool returns_while_stopped(test::StoppedServer& stopped, const std::function<void()>& call,
                           std::chrono::seconds limit = 60s) {
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread worker([&] {
        call();
        done.set_value();
    });
    const bool in_time = returned.wait_for(limit) == std::future_status::ready;
    if (!in_time) stopped.resume();
    worker.join();
    return in_time;
}

TEST_P(PulseAudioHostTest, EveryCallReturnsWhileTheServerIsStopped) {
    test::PulseServer pulse(GetParam());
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
    const AudioDevice input{out->id, "", true, false};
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
        test::StoppedServer stopped(pulse.pid());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            bool failed = false;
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

TEST_P(SoundPulseTest, SoundKeyWithTheServerStoppedLeavesTheThreadAnswering) {
    ASSERT_GE(pulse.load_mic("mic", "Mic"), 0);
    ASSERT_TRUE(host->devices().ok());  // connected before the server stops
    const std::string file = tone("tone.wav", "1000", 0.2);
    const Sound sound{file, SoundMode::Overlap, false, false, 100};
    start(std::nullopt, false);
    auto list_inputs = [&](std::chrono::seconds limit) {
        auto [reply_tx, reply_rx] = make_queue<std::vector<std::string>>();
        sound_tx.send(sound_command::ListInputs{std::move(reply_tx)});
        return reply_rx.receive_for(limit);
    };
    {
        test::StoppedServer stopped(pulse.pid());
        sound_tx.send(sound_command::Play{sound, 0, 1});
        auto answer = list_inputs(60s);
        ASSERT_TRUE(answer) << "the sound thread stays blocked on the stopped server";
        EXPECT_EQ(*answer, std::vector<std::string>{});
    }
    // With the server back, the next key plays and the next query answers.
    sound_tx.send(sound_command::Play{sound, 0, 1});
    EXPECT_TRUE(wait_for_closing_report(60s));
    auto answer = list_inputs(60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::vector<std::string>{"Mic"});
}

constexpr float level_tolerance = 2e-3f;

// The frames [first, end) from the first frame with sound to the last; quiet frames (below the
// tolerance, such as a decoder's fading tail) at either end do not count.
std::pair<std::size_t, std::size_t> sounding_frames(const std::vector<float>& samples,
                                                    std::size_t channels) {
    auto quiet = [&](std::size_t f) {
        for (std::size_t c = 0; c < channels; ++c) {
            if (!(std::fabs(samples[f * channels + c]) < level_tolerance)) return false;
        }
        return true;
    };
    std::size_t first = 0;
    std::size_t end = channels == 0 ? 0 : samples.size() / channels;
    while (first < end && quiet(first)) ++first;
    while (end > first && quiet(end - 1)) --end;
    return {first, end};
}

// What a server may do to a sound on its way to the headphones besides playing it.
// - Both may put silence between its samples when the stream ran dry, and the sound goes on
//   where it was.
// - PipeWire keeps its graph's clock: a cycle that a late stream missed is dropped, so silence
//   may also take the place of up to as many frames of the sound (at most a couple of cycles at
//   either end of it); and where it adapts a stream's rate, samples come out shifted by a
//   fraction of a frame.
struct Leeway {
    bool silence_replaces = false;
    float frames = 0.0f;  // how far in time a sample may have moved
};

// Empty when the recording holds the sound frame by frame, in order and at its level, with
// nothing skipped or repeated but as the leeway allows; otherwise where it does not.
std::string holds_sound(const test::Recording& heard, const test::Recording& sound, Leeway leeway) {
    constexpr std::size_t min_gap = 4;  // frames of exact zeros that make a silence
    constexpr std::size_t edge = 512;   // frames a dropped cycle or two take at an end
    constexpr std::size_t probe = 64;   // frames that must fit where the sound goes on
    const auto ch = static_cast<std::size_t>(heard.channels);
    const auto [sound_first, sound_end] = sounding_frames(sound.samples, ch);
    auto [f, end] = sounding_frames(heard.samples, ch);
    if (f == end) return "nothing heard";
    // Sound frame k, counted from its first sounding frame; beyond its end it is silent.
    auto level = [&](std::size_t k, std::size_t c) {
        const std::size_t at = sound_first + k;
        return at < sound_end ? sound.samples[at * ch + c] : 0.0f;
    };
    const std::size_t sound_frames = sound_end - sound_first;
    auto zero = [&](std::size_t h) {
        for (std::size_t c = 0; c < ch; ++c) {
            if (heard.samples[h * ch + c] != 0.0f) return false;
        }
        return true;
    };
    // Heard frame h is sound frame k, within the leeway in time.
    auto same = [&](std::size_t h, std::size_t k) {
        for (std::size_t c = 0; c < ch; ++c) {
            const float at = level(k, c);
            const float before = k > 0 ? level(k - 1, c) : 0.0f;
            const float slope = std::max(std::fabs(level(k + 1, c) - at), std::fabs(at - before));
            const float allowed = level_tolerance + leeway.frames * slope;
            if (!(std::fabs(heard.samples[h * ch + c] - at) < allowed)) return false;
        }
        return true;
    };
    auto quiet = [&](std::size_t k) {
        for (std::size_t c = 0; c < ch; ++c) {
            if (!(std::fabs(level(k, c)) < level_tolerance)) return false;
        }
        return true;
    };
    // How many frames of the sound, at most most, were skipped where sound frame k goes on at
    // heard frame h: the skip that fits the next frames best, if they all match with it.
    auto goes_on = [&](std::size_t h, std::size_t k,
                       std::size_t most) -> std::optional<std::size_t> {
        const std::size_t n = std::min(probe, end - h);
        std::optional<std::size_t> best;
        double best_error = 0;
        for (std::size_t skip = 0; skip <= most; ++skip) {
            double error = 0;
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < ch; ++c) {
                    const double d = heard.samples[(h + i) * ch + c] - level(k + skip + i, c);
                    error += d * d;
                }
            }
            if (!best || error < best_error) {
                best = skip;
                best_error = error;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!same(h + i, k + *best + i)) return std::nullopt;
        }
        return best;
    };
    const bool replacing = leeway.silence_replaces;
    auto first = goes_on(f, 0, replacing ? edge : 0);
    if (!first) return "the sound does not start with its first frames";
    std::size_t s = *first;
    while (f < end) {
        std::size_t run = 0;
        while (f + run < end && zero(f + run)) ++run;
        if (run >= min_gap) {
            f += run;
            // The sound's own near-silence there is part of the run.
            std::size_t own = 0;
            while (own < run && quiet(s + own)) ++own;
            auto skip = goes_on(f, s, replacing ? run : own);
            if (!skip) {
                return "after a silence of " + std::to_string(run) + " frames, sound frame " +
                       std::to_string(s) + " does not go on";
            }
            s += *skip;
            continue;
        }
        if (!same(f, s)) return "frame " + std::to_string(s) + " of the sound differs";
        ++f;
        ++s;
    }
    if (s < sound_frames && sound_frames - s > (replacing ? edge : 0)) {
        return "the last " + std::to_string(sound_frames - s) + " frames are missing";
    }
    return "";
}

// The check runs on two recordings made side by side: a recording can lose part of what the
// headphones played (a monitor stream that misses a cycle under load) but never add to it, so
// the sound reached the headphones whole when either holds it.
TEST_P(SoundPulseTest, EachFormatPlaysOnTheHeadphonesWithItsLengthAndLevel) {
    const bool pipewire = GetParam() == test::AudioServerKind::PipeWire;
    start(std::nullopt, false);
    for (const char* ext : {"wav", "ogg", "mp3"}) {
        SCOPED_TRACE(ext);
        // A rising sweep: a sample out of its place shows.
        const std::string file = tone(std::string("sweep.") + ext, "500:1500", 1.0);
        const auto first = dir / (std::string("rec-") + ext + "-1.wav");
        const auto second = dir / (std::string("rec-") + ext + "-2.wav");
        {
            test::Recorder one(pulse, "headphones.monitor", first);
            test::Recorder other(pulse, "headphones.monitor", second);
            ASSERT_TRUE(one.running() && other.running());
            sound_tx.send(
                sound_command::Play{Sound{file, SoundMode::Overlap, false, false, 100}, 0, 1});
            ASSERT_TRUE(wait_for_closing_report(60s));
            const auto until = std::chrono::steady_clock::now() + 300ms;
            ASSERT_TRUE(one.stop_after(until));
            ASSERT_TRUE(other.stop_after(until));
        }

        const test::Recording heard = test::read_recording(first);
        ASSERT_GT(heard.channels, 0);
        const test::Recording written = decoded(file, heard.rate, heard.channels, !pipewire);
        const auto [from, to] =
            sounding_frames(written.samples, static_cast<std::size_t>(heard.channels));
        ASSERT_NEAR(static_cast<double>(to - from) / heard.rate, 1.0, 0.05);
        const Leeway leeway = pipewire ? Leeway{true, 0.5f} : Leeway{};
        std::string why = holds_sound(heard, written, leeway);
        if (!why.empty()) {
            const test::Recording also = test::read_recording(second);
            ASSERT_EQ(also.channels, heard.channels);
            const std::string also_why = holds_sound(also, written, leeway);
            why = also_why.empty() ? "" : why + "; " + also_why;
        }
        EXPECT_EQ(why, "") << "every sample, in its place and at its level, none twice";
    }
}

// An idle headphone output waits corked, so that the server may suspend the device, and is
// moved along to a new default output; the next sound plays there whole, on the same stream.
TEST_P(SoundPulseTest, IdleHeadphonesWaitCorkedAndTheNextSoundPlaysOnTheNewDefault) {
    const std::string beep = tone("beep.wav", "1000", 0.3, 0.3);
    const std::string headphones = pulse.device_index("sinks", "headphones");
    start(std::nullopt, false);
    sound_tx.send(sound_command::Play{Sound{beep, SoundMode::Overlap, false, false, 100}, 0, 1});
    ASSERT_TRUE(wait_for_closing_report(60s));
    ASSERT_TRUE(test::eventually(
        [&] { return own_streams_corked(pulse, "sink-inputs", headphones) == true; }, 60s))
        << "corked once idle";

    ASSERT_GE(pulse.load_null_sink("speakers", "Speakers"), 0);
    pulse.pactl("set-default-sink speakers");
    const std::string speakers = pulse.device_index("sinks", "speakers");
    ASSERT_TRUE(test::eventually(
        [&] { return own_streams_corked(pulse, "sink-inputs", speakers).has_value(); }, 60s))
        << "moved to the new default";
    const auto heard = dir / "speakers.wav";
    test::Recorder recorder(pulse, "speakers.monitor", heard);
    ASSERT_TRUE(recorder.running());
    sound_tx.send(sound_command::Play{Sound{beep, SoundMode::Overlap, false, false, 100}, 0, 1});
    ASSERT_TRUE(wait_for_closing_report(60s));
    EXPECT_EQ(own_streams_corked(pulse, "sink-inputs", speakers), std::optional<bool>(false));
    ASSERT_TRUE(recorder.stop_after(std::chrono::steady_clock::now() + 300ms));
    EXPECT_NEAR(band_seconds(heard.string(), "900-1100", 0.3), 0.3, 0.06);
    const std::string owner = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    const std::string inputs = pulse.pactl("list sink-inputs");
    std::size_t ours = 0;
    for (auto at = inputs.find(owner); at != std::string::npos; at = inputs.find(owner, at + 1)) {
        ++ours;
    }
    EXPECT_EQ(ours, 1u) << "one stream all along";
}

TEST_P(SoundPulseTest, MicrophoneAndSoundReachTheVirtualMicButNotTheHeadphones) {
    const int sink_module = pulse.load_null_sink("fwmic", "ferrowave Mic");
    ASSERT_GE(sink_module, 0);
    pulse.pactl(
        "load-module module-remap-source master=fwmic.monitor source_name=fwmic_in "
        "source_properties=\\\"device.description=\\\'ferrowave Mic\\\'\\\"");
    ASSERT_GE(pulse.load_mic("fakemic", "FakeMic"), 0);

    // The voice outlasts the test however slowly it runs; it is stopped at the end.
    const std::string voice = tone("voice.wav", "440", 60.0, 0.3);
    const std::string board_sound = tone("board.wav", "1000", 1.0, 0.3);
    Child feed({"paplay", "--latency-msec=20", "-d", "fakemic_feed", voice});
    ASSERT_TRUE(test::eventually([&] { return plays_from(pulse, feed.pid()); }, 60s));
    const auto mic_rec = dir / "mic.wav";
    const auto phones_rec = dir / "phones.wav";
    test::Recorder mic_recorder(pulse, "fwmic.monitor", mic_rec);
    test::Recorder phones_recorder(pulse, "headphones.monitor", phones_rec);
    ASSERT_TRUE(mic_recorder.running() && phones_recorder.running());

    start(std::string("FakeMic"), false);
    sound_tx.send(sound_command::SetVirtualMic{true});
    sound_tx.send(
        sound_command::Play{Sound{board_sound, SoundMode::Overlap, false, false, 100}, 0, 1});
    ASSERT_TRUE(wait_for_closing_report(60s));
    const auto until = std::chrono::steady_clock::now() + 300ms;
    ASSERT_TRUE(mic_recorder.stop_after(until));
    ASSERT_TRUE(phones_recorder.stop_after(until));
    feed.stop();

    // Energies, in seconds of a sine at the level played, so that they hold however long the
    // recordings ran around the sound.
    EXPECT_GT(band_seconds(mic_rec, "350-530", 0.3), 0.5) << "microphone on the virtual mic";
    EXPECT_NEAR(band_seconds(mic_rec, "900-1100", 0.3), 1.0, 0.2) << "sound on the virtual mic";
    EXPECT_NEAR(band_seconds(phones_rec, "900-1100", 0.3), 1.0, 0.2) << "sound on the headphones";
    EXPECT_LT(band_seconds(phones_rec, "350-530", 0.3), 0.01) << "no microphone on the headphones";
    EXPECT_FALSE(engine_rx.try_receive().has_value());

    auto [reply_tx, reply_rx] = make_queue<std::optional<std::string>>();
    sound_tx.send(sound_command::GetVirtualMicDevice{std::move(reply_tx)});
    auto answer = reply_rx.receive_for(60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::optional<std::string>("ferrowave Mic"));

    auto [list_tx, list_rx] = make_queue<std::vector<std::string>>();
    sound_tx.send(sound_command::ListInputs{std::move(list_tx)});
    auto inputs = list_rx.receive_for(60s);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(*inputs, std::vector<std::string>{"FakeMic"});
}

TEST_P(SoundPulseTest, InstalledInputHearsMicAndBoardOnlyWhenOnAndAgainAfterARestart) {
    ASSERT_GE(pulse.load_mic("fakemic", "FakeMic"), 0);
    pulse.pactl("set-default-source fakemic");
    auto installer = make_pulse_virtual_mic();
    auto installed = installer->install();
    ASSERT_TRUE(installed) << installed.error().text;
    // As the engine does after VirtualMicMissing, once the device is back.
    installer->keep_installed([tx = sound_tx] { tx.send(sound_command::SetVirtualMic{true}); });
    const std::string board_sound = tone("board.wav", "1000", 1.0, 0.3);
    const Sound sound{board_sound, SoundMode::Overlap, false, false, 100};
    // The board's energy on the "ferrowave Mic" input while one key plays, in seconds of the
    // sine; with a voice on the microphone, also the voice's.
    auto heard_on_input = [&](const std::string& name, bool voice) {
        const auto recording = dir / (name + ".wav");
        std::unique_ptr<Child> feed;
        if (voice) {
            feed = std::make_unique<Child>(
                std::vector<std::string>{"paplay", "--latency-msec=20", "-d", "fakemic_feed",
                                         tone("voice.wav", "440", 60.0, 0.3)});
            EXPECT_TRUE(test::eventually([&] { return plays_from(pulse, feed->pid()); }, 60s));
        }
        test::Recorder recorder(pulse, "ferrowave_mic_in", recording);
        EXPECT_TRUE(recorder.running());
        if (voice) {
            // The microphone reaches the input from when the route runs for the recorder.
            const std::string mic = pulse.device_index("sources", "fakemic");
            EXPECT_TRUE(test::eventually(
                [&] { return own_streams_corked(pulse, "source-outputs", mic) == false; }, 60s));
        }
        sound_tx.send(sound_command::Play{sound, 0, 1});
        EXPECT_TRUE(wait_for_closing_report(60s));
        EXPECT_TRUE(recorder.stop_after(std::chrono::steady_clock::now() + 300ms));
        return std::pair(band_seconds(recording.string(), "900-1100", 0.3),
                         band_seconds(recording.string(), "350-530", 0.3));
    };

    start(std::nullopt, false);
    EXPECT_LT(heard_on_input("off", false).first, 0.01) << "nothing of the board while off";

    sound_tx.send(sound_command::SetVirtualMic{true});
    ASSERT_TRUE(test::eventually([&] { return pulse.plays_on("ferrowave_mic"); }, 60s));
    const auto on = heard_on_input("on", true);
    EXPECT_NEAR(on.first, 1.0, 0.2) << "the board on the input";
    EXPECT_GT(on.second, 0.5) << "the microphone on the input";

    pulse.stop();
    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(test::eventually([&] { return pulse.plays_on("ferrowave_mic"); }, 60s))
        << "the route plays into the device again";
    EXPECT_NEAR(heard_on_input("again", false).first, 1.0, 0.2);
}

// With nobody recording the "ferrowave Mic" input, the route's streams stay corked; a recorder
// that comes hears the microphone and a key, the headphones hear the key as ever, and once the
// recorder has gone the route is corked again.
TEST_P(SoundPulseTest, RouteIdlesUntilARecorderComesAndThenCarriesMicAndBoard) {
    ASSERT_GE(pulse.load_mic("fakemic", "FakeMic"), 0);
    pulse.pactl("set-default-source fakemic");
    auto installed = make_pulse_virtual_mic()->install();
    ASSERT_TRUE(installed) << installed.error().text;
    const std::string voice = tone("voice.wav", "440", 60.0, 0.3);
    const std::string board_sound = tone("board.wav", "1000", 1.0, 0.3);
    Child feed({"paplay", "--latency-msec=20", "-d", "fakemic_feed", voice});
    ASSERT_TRUE(test::eventually([&] { return plays_from(pulse, feed.pid()); }, 60s));
    const std::string sink = pulse.device_index("sinks", "ferrowave_mic");
    const std::string mic = pulse.device_index("sources", "fakemic");
    ASSERT_FALSE(sink.empty() || mic.empty());
    auto route_corked = [&](bool corked) {
        return own_streams_corked(pulse, "sink-inputs", sink) == corked &&
               own_streams_corked(pulse, "source-outputs", mic) == corked;
    };

    start(std::nullopt, true);
    ASSERT_TRUE(test::eventually([&] { return route_corked(true); }, 60s))
        << "idle while unrecorded";

    const auto mic_rec = dir / "mic.wav";
    const auto phones_rec = dir / "phones.wav";
    {
        test::Recorder phones_recorder(pulse, "headphones.monitor", phones_rec);
        test::Recorder mic_recorder(pulse, "ferrowave_mic_in", mic_rec);
        ASSERT_TRUE(mic_recorder.running() && phones_recorder.running());
        // However late the server's news of the recorder arrives, the key plays into a route
        // that already runs.
        ASSERT_TRUE(test::eventually([&] { return route_corked(false); }, 60s))
            << "running when recorded";
        sound_tx.send(
            sound_command::Play{Sound{board_sound, SoundMode::Overlap, false, false, 100}, 0, 1});
        ASSERT_TRUE(wait_for_closing_report(60s));
        EXPECT_TRUE(route_corked(false)) << "running while recorded";
        const auto until = std::chrono::steady_clock::now() + 300ms;
        ASSERT_TRUE(mic_recorder.stop_after(until));
        ASSERT_TRUE(phones_recorder.stop_after(until));
    }
    EXPECT_GT(band_seconds(mic_rec.string(), "350-530", 0.3), 0.5) << "microphone on the input";
    EXPECT_NEAR(band_seconds(mic_rec.string(), "900-1100", 0.3), 1.0, 0.2) << "key on the input";
    EXPECT_NEAR(band_seconds(phones_rec.string(), "900-1100", 0.3), 1.0, 0.2)
        << "key on the headphones";
    EXPECT_LT(band_seconds(phones_rec.string(), "350-530", 0.3), 0.01);
    EXPECT_TRUE(test::eventually([&] { return route_corked(true); }, 60s)) << "idle again";
    EXPECT_FALSE(engine_rx.try_receive().has_value());
}

TEST_P(SoundPulseTest, UnloadedSinkSendsVirtualMicMissing) {
    const int sink_module = pulse.load_null_sink("fwmic", "ferrowave Mic");
    ASSERT_GE(sink_module, 0);
    start(std::nullopt, true);
    sound_tx.send(sound_command::SetVirtualMic{true});
    ASSERT_TRUE(test::eventually([&] { return pulse.plays_on("fwmic"); }, 60s)) << "route built";
    EXPECT_FALSE(engine_rx.try_receive().has_value());
    pulse.unload_module(sink_module);
    auto event = engine_rx.receive_for(60s);
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(std::holds_alternative<engine_event::VirtualMicMissing>(*event));
}

auto server_name = [](const auto& info) { return test::audio_server_name(info.param); };
INSTANTIATE_TEST_SUITE_P(, SoundPulseTest, ::testing::ValuesIn(test::every_audio_server),
                         server_name);
INSTANTIATE_TEST_SUITE_P(, PulseAudioHostTest, ::testing::ValuesIn(test::every_audio_server),
                         server_name);

}  // namespace
}  // namespace fw
