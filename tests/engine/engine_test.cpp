/*
 * Drives Engine through scripted events and timestamps, checking the outputs each event returns,
 * printed by outputs_text, and the deadline the engine then asks to be woken at. Most tests build
 * a list of Step values for play, which also checks that each deadline is served by a Tick;
 * greeted gives an engine already connected and greeted by firmware 1. Times are counts in
 * milliseconds: a deadline 2000 after a query matches the 2 s retry, and 1050 is 50 ms after 1000.
 * A few tests call pot_percent and page_title directly.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/output_text.h"

namespace fw {
namespace {

using test::outputs_text;
using test::sample_config;
using Texts = std::vector<std::string>;
using Deadline = std::optional<std::uint64_t>;
// Expected when the engine has nothing to wake for; it is the default deadline of a Step.
constexpr Deadline no_timer = std::nullopt;

EngineEvent connected() { return engine_event::Connected{}; }
EngineEvent disconnected() { return engine_event::Disconnected{}; }
// Firmware 1 is the version treated as supported below; 2 and 7 bring up the update screen.
EngineEvent hello(std::uint32_t v) { return engine_event::Device{device_message::Hello{v}}; }
EngineEvent down(std::uint8_t k) { return engine_event::Device{device_message::Key{k, true}}; }
EngineEvent up(std::uint8_t k) { return engine_event::Device{device_message::Key{k, false}}; }
EngineEvent pot(std::uint8_t p, std::uint16_t v) {
    return engine_event::Device{device_message::Pot{p, v}};
}
EngineEvent deck_error(std::string text) {
    return engine_event::Device{device_message::Error{std::move(text)}};
}
EngineEvent tick() { return engine_event::Tick{}; }
EngineEvent muted(bool m) { return engine_event::MicMuted{m}; }
EngineEvent new_config(Config c) { return engine_event::Config{std::move(c)}; }
EngineEvent mic_missing() { return engine_event::VirtualMicMissing{}; }
EngineEvent mic_ready() { return engine_event::VirtualMicReady{}; }

const Texts first_page = {"C", "B INICIO", "T 3 pag 1/3"};
// What a passing message's end restores: the same page without the clear.
const Texts page_screen = {"B INICIO", "T 3 pag 1/3"};
const Texts update_screen = {"C", "B ATUALIZE", "T 2 firmware 2", "T 3 veja o app no PC"};

struct Step {
    const char* what;
    EngineEvent event;
    std::uint64_t now;
    Texts outputs;
    Deadline deadline = no_timer;
};

// Runs the steps in order, checking each step's outputs and the deadline after it. Every
// deadline the engine gives must be served by a Tick at that time, or the engine thread would
// wake again and again.
void play(Engine& engine, std::vector<Step> steps) {
    for (auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Each step's event is moved into handle, so a Step list is only good for one run.
        EXPECT_EQ(outputs_text(engine.handle(std::move(step.event), step.now)), step.outputs);
        EXPECT_EQ(engine.next_deadline(), step.deadline);
        if (auto due = engine.next_deadline()) {
            // The copy lets the tick be tried without changing the engine the next steps run on.
            Engine probe = engine;
            // A deadline already in the past is served at the step's own time, as a late tick
            // would be.
            std::uint64_t at = std::max(*due, step.now);
            (void)probe.handle(tick(), at);
            auto after = probe.next_deadline();
            // Served means the deadline is gone or lies after the tick; one left at or before it
            // would wake the engine thread again and again.
            EXPECT_TRUE(!after || *after > at) << "deadline " << *due << " not served";
        }
    }
}

// Both events' outputs are dropped, leaving an engine on the first page, greeted and with no
// deadline.
Engine greeted(Config config = sample_config(), bool config_invalid = false) {
    Engine engine(std::move(config), config_invalid);
    (void)engine.handle(connected(), 0);
    (void)engine.handle(hello(1), 0);
    return engine;
}

TEST(Engine, PotReadingBecomesPercent) {
    struct Case {
        std::uint16_t raw;
        int percent;
    };
    // The cases fit rounding raw × 100 / 1023 to the nearest whole: 5 gives 0.49, so 0, while 6
    // gives 0.59, so 1, and 511 and 512 both land on 50.
    constexpr Case cases[] = {{0, 0}, {5, 0}, {6, 1}, {511, 50}, {512, 50}, {1023, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(pot_percent(c.raw), c.percent);
    }
}

TEST(Engine, PageTitleIsFullUnicodeUpperCase) {
    struct Case {
        const char* name;
        const char* title;
    };
    // Upper-casing follows full Unicode rules, so one character can become two ("ß" to "SS") or a
    // ligature can split. The last case checks that an invalid byte is not passed through as it
    // stands.
    const Case cases[] = {
        {"Início", "INÍCIO"},
        {"Straße", "STRASSE"},
        {"ﬁm", "FIM"},
        {"ação 2", "AÇÃO 2"},
        {"", ""},
        {"a\xff", "A\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_title(c.name), c.title);
    }
}

// The engine hands texts over as configured; folding and cutting happen when encoded.
TEST(Engine, ScreenTextsAreLeftForTheEncoder) {
    Config config = sample_config();
    config.pots[0].label = "Açúcar";
    Engine engine = greeted(config);
    struct Case {
        const char* what;
        EngineEvent event;
        Texts raw;
    };
    // Accents survive here, while the encoded texts elsewhere read "Saida" and "TRES PAG": the
    // encoder folds them to ASCII and cuts the big line, eight characters in this case.
    Case cases[] = {
        {"label", down(6), {"audio SetOutput out-1", "T 3 Saída"}},
        {"long page name", down(10), {"C", "B TRÊS PÁGINAS", "T 3 pag 3/3"}},
        {"pot first", pot(0, 0), {}},
        {"pot label", pot(0, 1023), {"audio SetVolume master 100", "B Açú 100%"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Texts raw;
        for (const auto& o : engine.handle(std::move(c.event), 0)) {
            const auto* d = std::get_if<engine_output::Device>(&o);
            // Deck commands are printed raw, before encoding; other outputs use the usual text.
            raw.push_back(d ? test::raw_device_text(d->command) : test::output_text(o));
        }
        EXPECT_EQ(raw, c.raw);
    }
}

TEST(Engine, KeysAndPotsCountOnlyAfterSupportedGreeting) {
    Engine engine(sample_config(), false);
    // Keys and pots are ignored until a supported greeting; an outdated one answers the query and
    // so stops the retry timer. A label message sets a deadline 2000 after the key (5003 gives
    // 7003), a deck error line leaves everything as it was, and a disconnect clears the deadline.
    play(engine, {
                     {"key before connecting", down(0), 0, {}},
                     {"connect asks for the greeting", connected(), 0, {"?"}, 2000},
                     {"key before greeting", down(0), 1, {}, 2000},
                     {"pot before greeting", pot(0, 500), 1, {}, 2000},
                     {"pot again before greeting", pot(0, 900), 2, {}, 2000},
                     {"outdated firmware", hello(2), 3, update_screen},
                     {"key while outdated", down(0), 4, {}},
                     {"pot while outdated", pot(0, 100), 4, {}},
                     {"tick while outdated", tick(), 5000, {}},
                     {"supported greeting", hello(1), 5001, first_page},
                     {"greeting again redraws", hello(1), 5002, first_page},
                     {"key now heard", down(0), 5003, {"run hotkey cmd+c", "T 3 Copiar"}, 7003},
                     {"deck error line", deck_error("motor"), 5004, {}, 7003},
                     {"disconnect", disconnected(), 5005, {}},
                     {"key after disconnect", down(0), 5006, {}},
                     {"reconnect", connected(), 6000, {"?"}, 8000},
                     {"greeting after reconnect", hello(1), 6001, first_page},
                 });
}

// A query can be lost (a deck that stalled, a line it could not read): until a greeting comes,
// the engine asks again every 2 s, and only while the deck is connected.
TEST(Engine, UnansweredQueryIsAskedAgain) {
    Engine engine(sample_config(), false);
    // A late tick at 9000 asks once and sets the next query at 11000, counted from the tick rather
    // than catching up on the missed 4000 to 8000. Any greeting, supported or not, ends the
    // asking, and so does a disconnect.
    play(engine, {
                     {"connect", connected(), 0, {"?"}, 2000},
                     {"not yet", tick(), 1999, {}, 2000},
                     {"asked again", tick(), 2000, {"?"}, 4000},
                     {"key before greeting", down(0), 2500, {}, 4000},
                     {"late tick asks once", tick(), 9000, {"?"}, 11000},
                     {"greeting ends the asking", hello(1), 9100, first_page},
                     {"nothing more", tick(), 20000, {}},
                     {"disconnect", disconnected(), 20001, {}},
                     {"reconnect", connected(), 30000, {"?"}, 32000},
                     {"an outdated greeting is an answer too", hello(2), 30001, update_screen},
                     {"no more asking", tick(), 40000, {}},
                     {"reconnect again", connected(), 50000, {"?"}, 52000},
                     {"disconnect before the greeting", disconnected(), 50001, {}},
                     {"nothing asked while away", tick(), 60000, {}},
                 });
}

TEST(Engine, DeckErrorLineChangesNothingInAnyState) {
    // Built with the config marked invalid, so the supported greeting adds the status line "config
    // invalida".
    Engine engine(sample_config(), true);
    play(engine,
         {
             {"before connecting", deck_error(""), 0, {}},
             {"connect", connected(), 0, {"?"}, 2000},
             {"not greeted", deck_error("x"), 1, {}, 2000},
             {"outdated",
              hello(7),
              2,
              {"C", "B ATUALIZE", "T 2 firmware 7", "T 3 veja o app no PC"}},
             {"while outdated", deck_error("x"), 3, {}},
             {"greeted", hello(1), 4, {"C", "B INICIO", "T 3 pag 1/3", "T 2 config invalida"}},
             {"while greeted", deck_error("x"), 5, {}},
         });
}

TEST(Engine, StatusLineFollowsMuteAndConfigState) {
    Engine engine(sample_config(), true);
    Config fixed = sample_config();
    play(engine, {
                     {"mute before greeting shows nothing", muted(true), 0, {}},
                     {"connect", connected(), 0, {"?"}, 2000},
                     {"greeting shows the mute",
                      hello(1),
                      1,
                      {"C", "B INICIO", "T 3 pag 1/3", "T 2 MIC MUDO"}},
                     {"same mute again", muted(true), 2, {}},
                     {"unmute shows invalid config", muted(false), 3, {"T 2 config invalida"}},
                     {"saved config clears the status", new_config(fixed), 4, first_page},
                     {"mute", muted(true), 5, {"T 2 MIC MUDO"}},
                     {"unmute clears line 2", muted(false), 6, {"T 2 "}},
                     {"unmute again", muted(false), 7, {}},
                     {"disconnect", disconnected(), 8, {}},
                     {"mute while disconnected", muted(true), 9, {}},
                     {"reconnect", connected(), 10, {"?"}, 2010},
                     {"greeting redraws with the status",
                      hello(1),
                      11,
                      {"C", "B INICIO", "T 3 pag 1/3", "T 2 MIC MUDO"}},
                 });
}

TEST(Engine, PageKeysMoveAndRedrawWithoutLabel) {
    Engine engine = greeted();
    // Key 1 moves to the next page and key 10 to the previous one, both wrapping. Any page change
    // ends a running message, so the tick at 2015 finds nothing to restore.
    play(engine,
         {
             {"next page", down(1), 10, {"C", "B STRASSE", "T 3 pag 2/3"}},
             {"release of a page key", up(1), 11, {}},
             {"prev page", down(1), 12, first_page},
             {"prev page wraps to the last", down(10), 13, {"C", "B TRES PAG", "T 3 pag 3/3"}},
             {"empty slot on the last page", down(2), 14, {}},
             {"label on the last page", down(0), 15, {"run hotkey cmd+c", "T 3 Copiar"}, 2015},
             {"next page wraps to the first and ends the message", down(1), 16, first_page},
             {"no page return later", tick(), 2015, {}},
         });

    Engine from_first = greeted();
    play(from_first, {
                         {"message", down(0), 100, {"run hotkey cmd+c", "T 3 Copiar"}, 2100},
                         {"goto beyond the end shows the last page, ends the message",
                          down(9),
                          200,
                          {"C", "B TRES PAG", "T 3 pag 3/3"}},
                         {"no page return later", tick(), 2100, {}},
                     });

    Config one_page = sample_config();
    one_page.pages.resize(1);
    Engine single = greeted(one_page);
    // With one page each page key stays put but still redraws in full, status line included.
    play(single, {
                     {"mute", muted(true), 0, {"T 2 MIC MUDO"}},
                     {"next page stays and redraws",
                      down(1),
                      1,
                      {"C", "B INICIO", "T 3 pag 1/1", "T 2 MIC MUDO"}},
                     {"prev page stays and redraws",
                      down(10),
                      2,
                      {"C", "B INICIO", "T 3 pag 1/1", "T 2 MIC MUDO"}},
                     {"goto 5 stays", down(9), 3, {"C", "B INICIO", "T 3 pag 1/1", "T 2 MIC MUDO"}},
                 });
}

TEST(Engine, ActionKeysSendTheirCommandThenTheLabel) {
    struct Case {
        const char* what;
        int page_downs;  // next-page presses before the key
        std::uint8_t key;
        Texts outputs;
    };
    const Case cases[] = {
        {"hotkey", 0, 0, {"run hotkey cmd+c", "T 3 Copiar"}},
        {"play without hold", 0, 3, {"sound Play b.mp3 0 3", "T 3 Sino"}},
        {"play with hold", 0, 2, {"sound Play a.mp3 0 2", "T 3 Buzina"}},
        {"empty label blanks line 3", 0, 7, {"sound Play c.mp3 0 7", "T 3 "}},
        {"mic mute", 0, 4, {"audio ToggleMicMute", "T 3 Mudo"}},
        {"set output sends the id", 0, 6, {"audio SetOutput out-1", "T 3 Saida"}},
        {"stop sounds", 0, 8, {"sound StopAll", "T 3 Parar"}},
        {"virtual mic", 0, 5, {"sound SetVirtualMic true", "T 3 Mic virtual ON"}},
        {"empty slot", 0, 11, {}},
        {"key number out of range", 0, 12, {}},
        {"text", 1, 0, {"run text olá", "T 3 Texto"}},
        {"open", 1, 2, {"run open https://example.com", "T 3 Site"}},
        {"media", 1, 3, {"run media 0", "T 3 Play"}},
        {"script keeps the label's blanks", 1, 4, {"run script make", "T 3   Build "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine engine = greeted();
        // Outputs of the page presses are dropped; only the action key is checked.
        for (int i = 0; i < c.page_downs; ++i) (void)engine.handle(down(1), 0);
        EXPECT_EQ(outputs_text(engine.handle(down(c.key), 500)), c.outputs);
        // Any label starts a message ending at 500 + 2000 = 2500.
        EXPECT_EQ(engine.next_deadline(), c.outputs.empty() ? no_timer : Deadline(2500));
    }
}

TEST(Engine, VirtualMicKeyToggles) {
    Engine engine = greeted();
    // The second press flips the state and restarts the message timer at 2 + 2000 = 2002.
    play(engine,
         {
             {"on", down(5), 0, {"sound SetVirtualMic true", "T 3 Mic virtual ON"}, 2000},
             {"release", up(5), 1, {}, 2000},
             {"off", down(5), 2, {"sound SetVirtualMic false", "T 3 Mic virtual OFF"}, 2002},
         });
}

TEST(Engine, HeldSoundStopsOnReleaseWithItsOwnPage) {
    Engine engine = greeted();
    // The stop names the page where the key was pressed (0), though page 2 is showing on release.
    // Only a held sound is stopped on release, and only once.
    play(engine,
         {
             {"release without hold", up(2), 0, {}},
             {"press held", down(2), 10, {"sound Play a.mp3 0 2", "T 3 Buzina"}, 2010},
             {"page change in between", down(1), 20, {"C", "B STRASSE", "T 3 pag 2/3"}},
             {"release stops page 0 key 2", up(2), 30, {"sound StopKey 0 2"}},
             {"second release", up(2), 40, {}},
             {"back", down(1), 50, first_page},
             {"release of unheld play", down(3), 60, {"sound Play b.mp3 0 3", "T 3 Sino"}, 2060},
             {"no stop", up(3), 70, {}, 2060},
         });
}

TEST(Engine, DisconnectStopsHeldSoundsInKeyOrder) {
    Engine engine = greeted();
    // On disconnect held sounds stop ordered by key, 2 before 7, whatever the press order; unheld
    // key 3 gets no stop. After that, releases and a second disconnect do nothing.
    play(engine, {
                     {"hold 7", down(7), 0, {"sound Play c.mp3 0 7", "T 3 "}, 2000},
                     {"hold 2", down(2), 1, {"sound Play a.mp3 0 2", "T 3 Buzina"}, 2001},
                     {"unheld play", down(3), 2, {"sound Play b.mp3 0 3", "T 3 Sino"}, 2002},
                     {"disconnect", disconnected(), 3, {"sound StopKey 0 2", "sound StopKey 0 7"}},
                     {"releases after disconnect", up(2), 4, {}},
                     {"disconnect again", disconnected(), 5, {}},
                 });
}

TEST(Engine, FirstPotReadingOnlyRecords) {
    Engine engine = greeted();
    // A master pot's first reading only records, but a soundboard pot's first reading sets the
    // volume silently (307 gives 30). After a reconnect the readings are forgotten, and a first
    // reading of 512 matches the remembered 50, so nothing is sent.
    play(engine,
         {
             {"master pot", pot(0, 512), 0, {}},
             {"soundboard pot sets volume silently", pot(1, 307), 1, {"sound SetBoardVolume 30"}},
             {"soundboard moves", pot(1, 512), 2, {"sound SetBoardVolume 50", "B P2 50%"}, 2002},
             {"disconnect forgets readings", disconnected(), 3, {}},
             {"reconnect", connected(), 4, {"?"}, 2004},
             {"greet", hello(1), 5, first_page},
             {"soundboard first reading at same volume", pot(1, 512), 6, {}},
             {"master first reading again", pot(0, 0), 7, {}},
             {"master moves", pot(0, 1023), 8, {"audio SetVolume master 100", "B Vol 100%"}, 2008},
         });

    Engine full = greeted();
    // A first reading of 100 sends nothing, which fits a board volume starting at 100.
    play(full, {{"soundboard at 100 sends nothing", pot(1, 1023), 0, {}}});
}

TEST(Engine, PotDisplayIsThrottled) {
    Engine engine = greeted();
    // A display is shown at once when at least 100 ms have passed since the last one; otherwise
    // the volume command goes out and the display waits, with the deadline set to 1000 + 100 =
    // 1100. The pending display is replaced by newer ones, even from the other pot.
    play(engine,
         {
             {"first reading", pot(0, 0), 900, {}},
             {"shown at once", pot(0, 410), 1000, {"audio SetVolume master 40", "B Vol 40%"}, 3000},
             {"same percent", pot(0, 409), 1010, {}, 3000},
             {"50 ms later waits", pot(0, 614), 1050, {"audio SetVolume master 60"}, 1100},
             {"other pot's first reading", pot(1, 1023), 1055, {}, 1100},
             {"other pot replaces the pending value",
              pot(1, 512),
              1060,
              {"sound SetBoardVolume 50"},
              1100},
             {"early tick", tick(), 1099, {}, 1100},
             {"tick 100 ms after the display", tick(), 1100, {"B P2 50%"}, 3100},
             {"nothing pending", tick(), 1200, {}, 3100},
             {"shown again after 100 ms",
              pot(0, 1023),
              1200,
              {"audio SetVolume master 100", "B Vol 100%"},
              3200},
             {"message ends", tick(), 3200, page_screen},
         });
}

TEST(Engine, PotLabelIsCutToThreeCharacters) {
    struct Case {
        const char* label;
        std::uint8_t pot;
        const char* big;
    };
    // Labels are trimmed of blanks, Unicode spaces included, folded to ASCII and cut to three
    // characters: "Vo l" cuts to "Vo " and the trailing blank goes. A blank label becomes P and
    // the pot number counted from 1.
    const Case cases[] = {
        {"Volume", 0, "B Vol 40%"},      {"Vo l", 0, "B Vo 40%"},
        {"  ab  ", 0, "B ab 40%"},       {"", 0, "B P1 40%"},
        {" \t ", 1, "B P2 40%"},         {"Açúcar", 0, "B Acu 40%"},
        {"\u00A0x\u3000", 1, "B x 40%"}, {"Mic", 1, "B Mic 40%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Config config = sample_config();
        config.pots[c.pot] = PotConfig{c.label, pot_target::None{}};
        Engine engine = greeted(config);
        EXPECT_EQ(outputs_text(engine.handle(pot(c.pot, 0), 0)), Texts{});
        // A pot without target still shows its value, and sends nothing.
        EXPECT_EQ(outputs_text(engine.handle(pot(c.pot, 410), 10)), Texts{c.big});
    }
}

TEST(Engine, PotTargetsBecomeVolumeCommands) {
    Config config = sample_config();
    config.pots[0] = PotConfig{"Mic", pot_target::Mic{}};
    config.pots[1] = PotConfig{"Spot", pot_target::App{"Spotify"}};
    Engine engine = greeted(config);
    // An app target carries the app's name; raw 6 gives 1% as in the percent cases.
    play(engine, {
                     {"first mic", pot(0, 0), 0, {}},
                     {"first app", pot(1, 0), 0, {}},
                     {"mic", pot(0, 1023), 1000, {"audio SetVolume mic 100", "B Mic 100%"}, 3000},
                     {"app", pot(1, 6), 2000, {"audio SetVolume app Spotify 1", "B Spo 1%"}, 4000},
                 });
}

TEST(Engine, PassingMessageEndsAtFirstTickAfterTwoSeconds) {
    Engine engine = greeted();
    // A newer message restarts the timer at 1500 + 2000 = 3500; a tick after that ends it once,
    // however late.
    play(engine,
         {
             {"label", down(0), 1000, {"run hotkey cmd+c", "T 3 Copiar"}, 3000},
             {"newer message restarts", down(4), 1500, {"audio ToggleMicMute", "T 3 Mudo"}, 3500},
             {"early", tick(), 3499, {}, 3500},
             {"late tick still returns the page", tick(), 4000, page_screen},
             {"only once", tick(), 4001, {}},
         });
}

TEST(Engine, PotAndMessageDeadlinesTakeTheEarlier) {
    Engine engine = greeted();
    // The label at 1002 would end at 3002, but the pending pot display at 1100 is earlier and
    // wins. Drawing that display then starts a new message ending at 3100.
    play(engine, {
                     {"first", pot(0, 0), 0, {}},
                     {"shown", pot(0, 512), 1000, {"audio SetVolume master 50", "B Vol 50%"}, 3000},
                     {"pending", pot(0, 1023), 1001, {"audio SetVolume master 100"}, 1100},
                     {"label message", down(0), 1002, {"run hotkey cmd+c", "T 3 Copiar"}, 1100},
                     {"pending pot wins the tick", tick(), 1100, {"B Vol 100%"}, 3100},
                 });
}

TEST(Engine, ConfigRedrawsAndPassesChangedSettings) {
    Config with_mic = sample_config();
    with_mic.virtual_mic = true;
    with_mic.mic_device = "USB";
    Config empty_name = sample_config();
    empty_name.mic_device = "";
    Config no_board = sample_config();
    no_board.pots[1].target = pot_target::None{};
    Config two_pages = sample_config();
    two_pages.pages.resize(2);

    Engine engine = greeted();
    // A new config redraws the current page and sends only the settings that changed, keeping a
    // running message. An empty device name differs from none. Removing the soundboard pot sends
    // volume 100; restoring it sends the remembered 30. With fewer pages the current page moves to
    // the new last one.
    play(engine,
         {
             {"toggle key", down(5), 0, {"sound SetVirtualMic true", "T 3 Mic virtual ON"}, 2000},
             {"same virtualMic sends none, message goes on", new_config(sample_config()), 1,
              first_page, 2000},
             {"changed mic settings",
              new_config(with_mic),
              2,
              {"C", "B INICIO", "T 3 pag 1/3", "sound SetVirtualMic true",
               "sound SetMicDevice \"USB\""},
              2000},
             {"back to defaults",
              new_config(sample_config()),
              3,
              {"C", "B INICIO", "T 3 pag 1/3", "sound SetVirtualMic false",
               "sound SetMicDevice none"},
              2000},
             {"empty name differs from none",
              new_config(empty_name),
              4,
              {"C", "B INICIO", "T 3 pag 1/3", "sound SetMicDevice \"\""},
              2000},
             {"board pot read", pot(1, 307), 5, {"sound SetBoardVolume 30"}, 2000},
             {"same board pot keeps volume", new_config(empty_name), 6, first_page, 2000},
             {"board pot removed",
              new_config(no_board),
              7,
              {"C", "B INICIO", "T 3 pag 1/3", "sound SetBoardVolume 100",
               "sound SetMicDevice none"},
              2000},
             {"board pot back",
              new_config(sample_config()),
              8,
              {"C", "B INICIO", "T 3 pag 1/3", "sound SetBoardVolume 30"},
              2000},
             {"last page", down(10), 9, {"C", "B TRES PAG", "T 3 pag 3/3"}},
             {"fewer pages moves to the new last",
              new_config(two_pages),
              10,
              {"C", "B STRASSE", "T 3 pag 2/2"}},
         });
}

TEST(Engine, ConfigUsesTheFirstSoundboardPot) {
    Config both = sample_config();
    both.pots[0].target = pot_target::Soundboard{};
    Engine engine = greeted();
    // With two soundboard pots the first is used; pot 0 has no reading yet, so the volume goes to
    // 100.
    play(engine, {
                     {"pot 1 read", pot(1, 307), 0, {"sound SetBoardVolume 30"}},
                     {"pot 0 unread soundboard gives 100",
                      new_config(both),
                      1,
                      {"C", "B INICIO", "T 3 pag 1/3", "sound SetBoardVolume 100"}},
                 });
}

TEST(Engine, ConfigBeforeGreetingDrawsNothing) {
    Config changed = sample_config();
    changed.virtual_mic = true;
    changed.pages.resize(1);
    Engine engine(sample_config(), true);
    // Before a greeting a new config only passes on its settings. The later greeting draws the new
    // single page and shows no invalid-config line, since the sent config counts as valid.
    play(engine, {
                     {"connect", connected(), 0, {"?"}, 2000},
                     {"config", new_config(changed), 1, {"sound SetVirtualMic true"}, 2000},
                     {"greeting shows the new config, valid now",
                      hello(1),
                      2,
                      {"C", "B INICIO", "T 3 pag 1/1"}},
                 });
}

TEST(Engine, VirtualMicMissingAndReady) {
    Engine engine = greeted();
    // A ready event turns the virtual mic on only after a missing one and only once. Once the key
    // has switched it on, a later ready sends nothing.
    play(engine, {
                     {"ready without missing", mic_ready(), 0, {}},
                     {"missing", mic_missing(), 100, {"T 3 Sem mic virtual"}, 2100},
                     {"ready once", mic_ready(), 200, {"sound SetVirtualMic true"}, 2100},
                     {"ready again", mic_ready(), 300, {}, 2100},
                     {"missing again", mic_missing(), 400, {"T 3 Sem mic virtual"}, 2400},
                     {"key switches on from off",
                      down(5),
                      500,
                      {"sound SetVirtualMic true", "T 3 Mic virtual ON"},
                      2500},
                     {"ready after key does nothing", mic_ready(), 600, {}, 2500},
                 });

    Engine quiet(sample_config(), false);
    // Before a greeting the missing message is not drawn, but the ready command is still sent and
    // sets no deadline.
    play(quiet, {
                    {"missing before greeting shows nothing", mic_missing(), 0, {}},
                    {"ready", mic_ready(), 1, {"sound SetVirtualMic true"}},
                });
}

TEST(Engine, UnsupportedGreetingStopsTimers) {
    Engine engine = greeted();
    // An outdated greeting drops the pending display and message timers, so later ticks serve
    // nothing. After the supported greeting the pot is shown at once, though 5002 is far past
    // 1100. A connect without a disconnect restarts the query, and the tick at 8000 asks again,
    // next due at 10000.
    play(engine,
         {
             {"first", pot(0, 0), 0, {}},
             {"shown", pot(0, 512), 1000, {"audio SetVolume master 50", "B Vol 50%"}, 3000},
             {"pending", pot(0, 1023), 1020, {"audio SetVolume master 100"}, 1100},
             {"outdated greeting", hello(2), 1030, update_screen},
             {"ticks serve nothing", tick(), 5000, {}},
             {"supported again", hello(1), 5001, first_page},
             {"pot shows at once", pot(0, 0), 5002, {"audio SetVolume master 0", "B Vol 0%"}, 7002},
             {"reconnect without disconnect", connected(), 5003, {"?"}, 7003},
             {"old timers serve nothing, the greeting is asked again", tick(), 8000, {"?"}, 10000},
         });
}

}  // namespace
}  // namespace fw
