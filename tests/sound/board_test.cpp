/*
 * Tests how play_sound starts, stops and restarts voices on a fake audio host, and checks volume,
 * loops, NaN samples, resampling, error texts and sound file probing. Each test uses the fixture's
 * headphones device as the default output and a tone of 72000 stereo frames at 48 kHz and level
 * 0.5, which lasts 1.5 s. The tests then render that device's live stream or read the mixer's
 * voices through its with accessor. Table cases reset the board so that voices from one case do
 * not carry into the next.
 */
#include "sound/board.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>

#include "platform/fakes/fake_audio_host.h"
#include "sound/audio_files.h"
#include "sound/sound_file.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The device is made the default output, so play_sound opens its stream on it; the tone
        // takes write_wav's default level of 0.5.
        headphones = host.add_device("Headphones", false, true);
        host.default_output_id = headphones.id;
        ASSERT_TRUE(test::write_wav(tone, 48000, 2, 72000));
    }

    // Arguments go in Sound's field order: file, mode, looped, hold, volume. Volume 100 leaves
    // samples unchanged.
    Sound sound(SoundMode mode, bool hold = false, bool looped = false) {
        return Sound{tone, mode, looped, hold, 100};
    }

    // Gathers the played count of every voice that has this key, in mixer order; an empty result
    // means the key has no voice. It dereferences board.headphones, so a stream must have been
    // opened first.
    std::vector<std::uint64_t> played_of(std::uint64_t key) {
        std::vector<std::uint64_t> out;
        board.headphones->mixer->with([&](Mixer& m) {
            for (const Voice& v : m.voices) {
                if (v.key == key) out.push_back(v.played);
            }
        });
        return out;
    }

    void render(std::size_t samples = 512) {
        // Renders the first live stream of the headphones device; at(0) throws if none was opened.
        host.live_streams(headphones.id).at(0)->render(samples);
    }

    test::TempDir dir;
    std::string tone = (dir / "tone.wav").string();
    FakeAudioHost host;
    AudioDevice headphones;
    Board board;
};

// Each Toggle press flips whether key 1 has a voice: one, then none, then one again.
TEST_F(BoardTest, ToggleStartsStopsAndStartsAgain) {
    ASSERT_TRUE(play_sound(host, board, 0, 1, sound(SoundMode::Toggle), true).ok());
    EXPECT_EQ(played_of(1).size(), 1u);
    ASSERT_TRUE(play_sound(host, board, 0, 1, sound(SoundMode::Toggle), true).ok());
    EXPECT_TRUE(played_of(1).empty());
    ASSERT_TRUE(play_sound(host, board, 0, 1, sound(SoundMode::Toggle), true).ok());
    EXPECT_EQ(played_of(1).size(), 1u);
}

// After one 512-sample render the voice has played 512. A second press leaves a single voice at 0,
// so it was restarted rather than added, in Restart mode and whenever hold is set.
TEST_F(BoardTest, RestartPlaysFromTheBeginningAndHoldAlwaysRestarts) {
    struct Case {
        const char* name;
        Sound sound;
    };
    const Case cases[] = {
        {"restart", sound(SoundMode::Restart)},
        {"hold with toggle", sound(SoundMode::Toggle, true)},
        {"hold with overlap", sound(SoundMode::Overlap, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board = Board{};
        ASSERT_TRUE(play_sound(host, board, 2, 3, c.sound, true).ok());
        render();
        EXPECT_EQ(played_of(3), std::vector<std::uint64_t>{512});
        ASSERT_TRUE(play_sound(host, board, 2, 3, c.sound, true).ok());
        EXPECT_EQ(played_of(3), std::vector<std::uint64_t>{0});
    }
}

TEST_F(BoardTest, OverlapPilesUpToTheVoiceLimit) {
    // Every render adds 512 to each live voice. Of 17 presses the first is pushed out, so the
    // oldest left is the second press, which was rendered 16 times.
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(play_sound(host, board, 0, 4, sound(SoundMode::Overlap), true).ok());
        render();
    }
    auto played = played_of(4);
    ASSERT_EQ(played.size(), VOICE_LIMIT);
    // The first press was pushed out: the oldest left has mixed 16 buffers.
    EXPECT_EQ(played.front(), 16u * 512u);
    EXPECT_EQ(played.back(), 512u);
}

TEST_F(BoardTest, VolumeIsClampedAndAppliedToDecodedSamples) {
    struct Case {
        std::uint8_t volume;
        float level;
    };
    // Volume acts as a percentage capped at 100: 250 and 100 keep 0.5, 50 gives 0.25 and 0 gives
    // silence.
    const Case cases[] = {{250, 0.5f}, {100, 0.5f}, {50, 0.25f}, {0, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.volume));
        board = Board{};
        Sound s = sound(SoundMode::Overlap);
        s.volume = c.volume;
        ASSERT_TRUE(play_sound(host, board, 0, 0, s, true).ok());
        auto out = host.live_streams(headphones.id).at(0)->render(512);
        for (float v : out) ASSERT_FLOAT_EQ(v, c.level);
    }
}

// Voices are decoded ahead by the sound thread, and forgotten there once they left their mixer
// or their decoding ended.
TEST_F(BoardTest, VoicesAreDecodedAheadUntilTheyEndOrLeave) {
    const std::string short_file = (dir / "short.wav").string();
    // 100 stereo frames, so 200 samples at level 0.25.
    ASSERT_TRUE(test::write_wav(short_file, 48000, 2, 100, 0.25f));
    ASSERT_TRUE(play_sound(host, board, 0, 1, sound(SoundMode::Toggle), true).ok());
    ASSERT_TRUE(
        play_sound(host, board, 0, 2, Sound{short_file, SoundMode::Overlap, false, false, 100},
                   true)
            .ok());
    // Each started voice has one feed in board.feeds until refill_voices forgets it.
    ASSERT_EQ(board.feeds.size(), 2u);
    refill_voices(board);
    EXPECT_EQ(board.feeds.size(), 1u) << "the short sound is all decoded";
    auto out = host.live_streams(headphones.id).at(0)->render(512);
    // Index 199 is the short sound's last sample mixed with the tone's 0.5; from index 200 on only
    // the tone is left.
    EXPECT_FLOAT_EQ(out[199], 0.5f + 0.25f);
    EXPECT_FLOAT_EQ(out[200], 0.5f);
    // The second Toggle press removes the tone's voice from the mixer, so the next refill drops
    // its feed.
    ASSERT_TRUE(play_sound(host, board, 0, 1, sound(SoundMode::Toggle), true).ok());  // stops
    refill_voices(board);
    EXPECT_TRUE(board.feeds.empty());
}

TEST_F(BoardTest, TotalFollowsTheOutputFormatAndIsAbsentWhenLooped) {
    ASSERT_TRUE(play_sound(host, board, 0, 0, sound(SoundMode::Overlap), true).ok());
    ASSERT_TRUE(play_sound(host, board, 0, 1, sound(SoundMode::Overlap, false, true), true).ok());
    board.headphones->mixer->with([](Mixer& m) {
        ASSERT_EQ(m.voices.size(), 2u);
        // The total counts output samples: 72000 frames × 2 channels = 144000. The looped voice
        // has no end, so it has no total.
        EXPECT_EQ(m.voices[0].total, std::optional<std::uint64_t>(144000));
        EXPECT_EQ(m.voices[1].total, std::nullopt);
    });
}

TEST_F(BoardTest, LoopedSoundStartsAgainAndShortSoundEnds) {
    const std::string short_file = (dir / "short.wav").string();
    ASSERT_TRUE(test::write_wav(short_file, 48000, 2, 100, 0.25f));
    ASSERT_TRUE(
        play_sound(host, board, 0, 0, Sound{short_file, SoundMode::Overlap, true, false, 100}, true)
            .ok());
    ASSERT_TRUE(play_sound(host, board, 0, 1,
                           Sound{short_file, SoundMode::Overlap, false, false, 100}, true)
                    .ok());
    // Both 200-sample sounds sum to 0.5 up to index 199. After that only the looped one goes on,
    // starting over every 200 samples, so it stays at 0.25 and reaches a played count of 1024,
    // while the one-shot voice has left.
    auto out = host.live_streams(headphones.id).at(0)->render(1024);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[199], 0.5f);
    EXPECT_FLOAT_EQ(out[200], 0.25f);
    EXPECT_FLOAT_EQ(out[1023], 0.25f);
    EXPECT_EQ(played_of(0), std::vector<std::uint64_t>{1024});
    EXPECT_TRUE(played_of(1).empty());
}

TEST_F(BoardTest, NanSamplesNeverReachTheOutput) {
    const std::string nan_file = (dir / "nan.wav").string();
    ASSERT_TRUE(test::write_wav(nan_file, 48000, 2, 4800, std::numeric_limits<float>::quiet_NaN()));
    ASSERT_TRUE(
        play_sound(host, board, 0, 0, Sound{nan_file, SoundMode::Overlap, false, false, 100}, true)
            .ok());
    ASSERT_TRUE(play_sound(host, board, 0, 1, sound(SoundMode::Overlap), true).ok());
    auto out = host.live_streams(headphones.id).at(0)->render(512);
    // Every sample must be exactly zero, so the tone's 0.5 does not come through beside the NaN
    // voice either.
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST_F(BoardTest, ResampledAndRemixedSoundKeepsItsLength) {
    const std::string mono = (dir / "mono44.wav").string();
    ASSERT_TRUE(test::write_wav(mono, 44100, 1, 44100, 0.5f));
    // One second of mono 44.1 kHz audio, opened for 48 kHz stereo, should give about 48000 frames
    // × 2 = 96000 samples. The duration stays at the file's 1.0 s.
    auto opened = open_sound(mono, Looping::No, 48000, 2);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_DOUBLE_EQ(*opened->duration, 1.0);
    std::vector<float> block(4096);
    std::size_t total = 0;
    float middle = 0.0f;
    while (std::size_t n = opened->source->read(block)) {
        // When this block spans sample 48000, the halfway point, it is found at offset 48000 -
        // total within the block.
        if (total < 48000 && total + n > 48000) middle = block[48000 - total];
        total += n;
        // A short read is the last block, so the loop stops before asking again.
        if (n < block.size()) break;
    }
    // The ±200 tolerance allows for frames gained or lost at the resampler's edges.
    EXPECT_NEAR(static_cast<double>(total), 96000.0, 200.0);
    EXPECT_NEAR(middle, 0.5f, 1e-3f);
}

TEST_F(BoardTest, FailuresGiveTheirTexts) {
    Sound missing{(dir / "missing.mp3").string(), SoundMode::Overlap, false, false, 100};
    auto played = play_sound(host, board, 0, 0, missing, true);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().text, "som " + missing.file + ": No such file or directory");

    const std::string text_file = (dir / "fake.mp3").string();
    test::write_file(text_file, "not a sound at all, just words\n");
    played = play_sound(host, board, 0, 0, Sound{text_file, SoundMode::Overlap, false, false, 100},
                        true);
    ASSERT_FALSE(played.ok());
    // For a file that is not sound only the prefix is checked, since the decoder's message follows
    // it.
    EXPECT_EQ(played.error().text.rfind("som " + text_file + ": ", 0), 0u);

    Board no_output;
    // With no default output, play_sound cannot open any stream.
    host.default_output_id.reset();
    played = play_sound(host, no_output, 0, 0, sound(SoundMode::Overlap), true);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().text, "nenhuma saída de áudio");

    host.default_output_id = headphones.id;
    // The default output is back, but its format query now fails. That error is prefixed, and the
    // board is left without a headphones stream.
    host.output_configs.insert_or_assign(headphones.id, Result<StreamConfig>(Error{"sem formato"}));
    played = play_sound(host, no_output, 0, 0, sound(SoundMode::Overlap), true);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().text, "saída de áudio: sem formato");
    EXPECT_FALSE(no_output.headphones);
}

TEST_F(BoardTest, OutputWithoutFormatGetsNoVoice) {
    OutputStream broken;
    broken.mixer = make_shared_mixer(1.0f);
    broken.error_flag = std::make_shared<std::atomic<bool>>(false);
    // A sample rate of 0 is an invalid output format, so the sound is refused with a file-prefixed
    // error and no voice is added.
    broken.sample_rate = 0;
    broken.channels = 2;
    board.headphones = std::move(broken);
    auto played = play_sound(host, board, 0, 0, sound(SoundMode::Overlap), true);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().text, "som " + tone + ": formato de saída inválido");
    EXPECT_TRUE(played_of(0).empty());
}

TEST_F(BoardTest, StopsTheKeyOnEveryTargetEvenWhenPreparationFails) {
    ASSERT_TRUE(play_sound(host, board, 0, 5, sound(SoundMode::Restart), true).ok());
    Sound broken = sound(SoundMode::Restart);
    broken.file = (dir / "gone.wav").string();
    // The file is missing, so this press fails, yet key 5's running voice is gone: the key is
    // stopped before preparation can fail.
    EXPECT_FALSE(play_sound(host, board, 0, 5, broken, true).ok());
    EXPECT_TRUE(played_of(5).empty());
}

TEST_F(BoardTest, PoisonedMixerIsLeftAlone) {
    ASSERT_TRUE(play_sound(host, board, 0, 0, sound(SoundMode::Overlap), true).ok());
    try {
        // The throw escapes with. Afterwards play_sound still reports success, but the stream
        // renders only silence.
        board.headphones->mixer->with([](Mixer&) { throw std::runtime_error("broken"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(play_sound(host, board, 0, 0, sound(SoundMode::Toggle), true).ok());
    auto out = host.live_streams(headphones.id).at(0)->render(64);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(SoundFile, DurationOfFilesAndNonFiles) {
    test::TempDir dir;
    const std::string wav = (dir / "a.wav").string();
    ASSERT_TRUE(test::write_wav(wav, 48000, 2, 72000));
    // 72000 frames at 48 kHz last 1.5 s, and 22050 frames at 44.1 kHz last 0.5 s, within 0.01 for
    // Ogg Vorbis. Missing and non-sound files have no duration.
    EXPECT_EQ(sound_file_duration(wav), std::optional<double>(1.5));
    const std::string ogg = (dir / "a.ogg").string();
    ASSERT_TRUE(
        test::write_level_file(ogg, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, 22050, 0.3f));
    ASSERT_TRUE(sound_file_duration(ogg).has_value());
    EXPECT_NEAR(*sound_file_duration(ogg), 0.5, 0.01);
    EXPECT_EQ(sound_file_duration((dir / "none.wav").string()), std::nullopt);
    const std::string text = (dir / "text.mp3").string();
    test::write_file(text, "hello\n");
    EXPECT_EQ(sound_file_duration(text), std::nullopt);
}

// Opening a named pipe would wait for a writer, and a device would give data without end.
TEST(SoundFile, NamedPipesAndDevicesAreRefusedWithoutWaiting) {
    test::TempDir dir;
    const std::string fifo = (dir / "pipe.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = (dir / "zero.wav").string();
    // Both paths end in .wav, so only the kind of file can set them apart.
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const std::string& path : {fifo, zero}) {
        SCOPED_TRACE(path);
        // The open runs on its own thread, so one that blocks shows up as a timeout instead of
        // hanging the whole test.
        auto opening = std::async(std::launch::async, [&] {
            auto opened = open_sound(path, Looping::No, 48000, 2);
            return std::pair(opened ? std::string() : opened.error().text,
                             sound_file_duration(path));
        });
        if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A reader stuck on the named pipe gets its end of data.
            for (int i = 0; i < 2; ++i) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            FAIL() << "the open waited";
        }
        auto [error, duration] = opening.get();
        // Both paths are refused with the same text and have no duration.
        EXPECT_EQ(error, "não é um arquivo comum");
        EXPECT_EQ(duration, std::nullopt);
    }
}

}  // namespace
}  // namespace fw
