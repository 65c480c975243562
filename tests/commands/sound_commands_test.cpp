/*
 * Tests the sound commands. Preview and virtual_mic_ready pass a message to the sound or engine
 * queue and answer null. The queries send a command carrying a reply channel and wait a bounded
 * time for it. FakeSoundThread answers queries from the sound queue so results can be checked.
 * Other tests leave the queue unread, drop the reply or close the queue, and check that each query
 * still ends with an empty list or no device. sound_duration is checked on a WAV file, on inputs
 * it cannot read and on a named pipe.
 */
#include "commands/sound_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

#include "config/config_validate.h"
#include "support/command_harness.h"

namespace fw {
namespace {

using namespace std::chrono_literals;
using test::CommandHarness;

// A 16-bit PCM WAV file whose header states frames at rate.
std::string wav_bytes(std::uint32_t frames, std::uint32_t rate) {
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    const std::uint32_t data = frames * 2;
    out += "RIFF";
    // The RIFF size counts the 36 header bytes after it plus the data.
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    out.append(data, '\0');
    return out;
}

// Answers the sound queries in the order they arrive, each with its own number.
class FakeSoundThread {
public:
    explicit FakeSoundThread(Receiver<SoundCommand>& inbox) : m_inbox(inbox) {
        m_thread = std::thread([this] { run(); });
    }
    ~FakeSoundThread() {
        m_stop = true;
        m_thread.join();
    }

private:
    // Each poll waits at most 20 ms, so the destructor's m_stop is seen soon after it is set. n
    // counts list replies, so the first reads "Mic 1"; other commands are taken and dropped.
    void run() {
        int n = 0;
        while (!m_stop) {
            auto command = m_inbox.receive_for(20ms);
            if (!command) continue;
            if (auto* list = std::get_if<sound_command::ListInputs>(&*command)) {
                list->reply.send({"Mic " + std::to_string(++n), "USB"});
            } else if (auto* get = std::get_if<sound_command::GetVirtualMicDevice>(&*command)) {
                get->reply.send(std::optional<std::string>("ferrowave Mic"));
            }
        }
    }

    Receiver<SoundCommand>& m_inbox;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(SoundCommands, PreviewAndReadySendTheirMessagesAndAnswerNull) {
    CommandHarness h(default_config());
    // A full Sound object; every field must arrive in the Preview command, with "restart" read as
    // SoundMode::Restart.
    auto preview = h.call("sound_preview", {{"sound",
                                             {{"file", "/nao/existe.mp3"},
                                              {"mode", "restart"},
                                              {"loop", true},
                                              {"hold", false},
                                              {"volume", 70}}}});
    ASSERT_TRUE(preview->ok);
    EXPECT_TRUE(preview->value.is_null());
    auto sent = h.sound_rx.try_receive();
    ASSERT_TRUE(sent);
    auto* p = std::get_if<sound_command::Preview>(&*sent);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sound, (Sound{"/nao/existe.mp3", SoundMode::Restart, true, false, 70}));

    EXPECT_TRUE(h.call("virtual_mic_ready")->value.is_null());
    auto ready = h.engine_rx.try_receive();
    ASSERT_TRUE(ready);
    EXPECT_TRUE(std::holds_alternative<engine_event::VirtualMicReady>(*ready));

    // With the threads gone, both still answer null.
    h.sound_rx.close();
    h.engine_rx.close();
    EXPECT_TRUE(h.call("virtual_mic_ready")->value.is_null());
    // A preview giving only file and mode is still accepted.
    EXPECT_TRUE(h.call("sound_preview", {{"sound", {{"file", "a.wav"}, {"mode", "toggle"}}}})->ok);
}

TEST(SoundCommands, QueriesAnswerWhatTheSoundThreadSays) {
    CommandHarness h(default_config());
    FakeSoundThread sound(h.sound_rx);
    // This is the fake thread's first ListInputs reply.
    EXPECT_EQ(h.call("audio_inputs")->value, AnswerJson::parse(R"(["Mic 1","USB"])"));
    EXPECT_EQ(h.call("virtual_mic_device")->value, "ferrowave Mic");
}

TEST(SoundCommands, NoAnswerInTimeGivesAnEmptyListAndALateAnswerIsLost) {
    auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
    const auto start = std::chrono::steady_clock::now();
    // Nobody reads the queue, so the query waits out its 100 ms and returns empty.
    EXPECT_TRUE(audio_inputs(sound_tx, 100ms).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(virtual_mic_device(sound_tx, 100ms), std::nullopt);

    // The busy thread answers the first query late: nobody receives it.
    auto late = sound_rx.try_receive();
    ASSERT_TRUE(late);
    // The asker has given up, so send on its reply returns false.
    EXPECT_FALSE(
        std::get<sound_command::ListInputs>(*late).reply.send(std::vector<std::string>{"tarde"}));
    // The virtual_mic_device query is still queued as well.
    ASSERT_TRUE(sound_rx.try_receive());

    // Once free it answers the next query.
    std::thread answer([&] {
        auto next = sound_rx.receive_for(10s);
        std::get<sound_command::ListInputs>(*next).reply.send({"Mic"});
    });
    EXPECT_EQ(audio_inputs(sound_tx, 10s), std::vector<std::string>{"Mic"});
    answer.join();
}

TEST(SoundCommands, DroppedReplyOrClosedQueueAnswersNothing) {
    auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
    // Takes each query and lets its reply go out of scope unanswered.
    std::thread dropper([&] {
        for (int i = 0; i < 2; ++i) (void)sound_rx.receive_for(30s);  // dropped unanswered
    });
    // A dropped reply ends the wait at once: long before these deadlines, however busy the
    // machine.
    constexpr auto deadline = 30s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(audio_inputs(sound_tx, deadline).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(virtual_mic_device(sound_tx, deadline), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, deadline);
    dropper.join();
    sound_rx.close();
    // With the receiver closed, the default-timeout queries also give an empty list and nullopt.
    EXPECT_TRUE(audio_inputs(sound_tx).empty());
    EXPECT_EQ(virtual_mic_device(sound_tx), std::nullopt);
}

TEST(SoundCommands, QueryThroughTheDispatcherGivesUpAfterTwoSeconds) {
    CommandHarness h(default_config());  // nobody reads the sound queue
    const auto start = std::chrono::steady_clock::now();
    auto answer = h.call("virtual_mic_device");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(answer->ok);
    EXPECT_TRUE(answer->value.is_null());
    // SOUND_QUERY_TIMEOUT bounds the wait from below, and ten times it bounds it from above.
    EXPECT_GE(waited, SOUND_QUERY_TIMEOUT);
    // It gives up rather than wait on: the bound leaves room for any load.
    EXPECT_LT(waited, 10 * SOUND_QUERY_TIMEOUT);
}

TEST(SoundCommands, SoundDurationReadsTheFileOrAnswersNull) {
    CommandHarness h(default_config());
    test::write_file(h.dir / "som.wav", wav_bytes(72000, 48000));
    test::write_file(h.dir / "texto.mp3", "isto não é um som\n");
    struct Case {
        std::string path;
        AnswerJson answer;
    };
    // A valid WAV gives its length in seconds. Text with a sound extension, a missing path and a
    // directory each give null, still with ok set.
    const Case cases[] = {
        {(h.dir / "som.wav").string(), 1.5},
        {(h.dir / "texto.mp3").string(), nullptr},
        {(h.dir / "nao-existe.wav").string(), nullptr},
        {h.dir.path().string(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = h.call("sound_duration", {{"path", c.path}});
        ASSERT_TRUE(answer->ok);
        EXPECT_EQ(answer->value, c.answer);
    }
}

// More requests than workers, each for a named pipe that nobody writes: every one answers.
TEST(SoundCommands, SoundDurationOfANamedPipeNeverTiesUpTheWorkers) {
    CommandHarness h(default_config());
    const std::string fifo = (h.dir / "pipe.mp3").string();
    // The pipe is readable and writable by its owner only. Opening a FIFO for reading normally
    // blocks until a writer appears, and none ever does here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    constexpr int requests = 5;
    for (int i = 0; i < requests; ++i) ASSERT_TRUE(h.post("sound_duration", {{"path", fifo}}));
    for (int i = 0; i < requests; ++i) {
        // Each answer gets up to 20 s; all five must come, each ok with null.
        auto answer = h.answers().receive_for(20s);
        ASSERT_TRUE(answer) << "only " << i << " answers";
        EXPECT_TRUE(answer->ok);
        EXPECT_TRUE(answer->value.is_null());
    }
}

}  // namespace
}  // namespace fw
