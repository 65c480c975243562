/*
 * Tests reading and writing the configuration as JSON, both as text and as parsed nlohmann::json
 * values, and tests the debug text of actions. Small helpers build a whole configuration text
 * around one key slot, action or pot, so each case spells out only the part under test.
 * read_action sends such a text through config_from_json and takes slot 0 of page 0 back out. The
 * round-trip tests write one sample in pretty and compact form and read it back through both
 * readers. The error tests check exact messages: the text reader appends " at line L column C",
 * the value reader gives the bare message, and a few inputs fail differently on the two paths.
 */
#include "config/config_json.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config_debug.h"

namespace fw {
namespace {

// Eleven empty slots. The helpers add one more slot, so a page reaches the twelve keys the reader
// requires; the error cases add or drop slots from here to get eleven or thirteen.
const std::string EMPTY_SLOTS_11 = "null,null,null,null,null,null,null,null,null,null,null";
// Exactly two pots, because the reader wants two; the second leaves out target so that its default
// is used.
const std::string POTS = R"([{"label":"a","target":{"type":"none"}},{"label":"b"}])";

// A configuration text with one page whose slot 0 is the given JSON and the rest empty.
std::string with_slot0(const std::string& slot) {
    return R"({"version":1,"pages":[{"name":"P","keys":[)" + slot + "," + EMPTY_SLOTS_11 +
           R"(]}],"pots":)" + POTS + "}";
}

// Wraps the action as the action member of a key labelled k in slot 0. The 22 characters before it
// move its start to column 65, so an action of "[]" ends at column 66.
std::string with_action(const std::string& action) {
    return with_slot0(R"({"label":"k","action":)" + action + "}");
}

// Makes a configuration with no pages, where pot 0 is the given JSON and pot 1 is a bare label.
// The pot text starts at column 33.
std::string with_pot0(const std::string& pot) {
    return R"({"version":1,"pages":[],"pots":[)" + pot + R"(,{"label":"b"}]})";
}

// Returns slot 0's action after a text read. A failed read is reported through EXPECT_TRUE
// together with the reader's error text.
Action read_action(const std::string& action) {
    auto read = config_from_json(with_action(action));
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().text);
    // With no page or an empty slot there is no action to dereference. NextPage is returned so
    // that the function still yields an Action, and the caller's comparison reports the mismatch.
    if (!read.ok() || read->pages.empty() || !read->pages[0].keys[0]) return action::NextPage{};
    return read->pages[0].keys[0]->action;
}

// Fills all twelve keys of the first page with one action of each kind. The texts hold accents,
// quotes, escapes and control bytes, and the numbers sit at their limits, so one round trip covers
// every variant. The second page has an empty name and only two keys, and the pots use the App and
// Soundboard targets.
Config sample_config() {
    Config config;
    config.version = 7;
    Page page;
    page.name = "Início ✓";
    page.keys[0] = KeyConfig{"Play/Pause", action::Media{MediaKey::PlayPause}};
    page.keys[1] = KeyConfig{"atalho", action::Hotkey{"cmd+shift+k"}};
    page.keys[2] = KeyConfig{"texto", action::Text{"olá \"mundo\"\n\t\\"}};
    page.keys[3] = KeyConfig{"abrir", action::Open{"https://example.com/a b"}};
    page.keys[4] = KeyConfig{"script", action::Script{"echo $HOME"}};
    page.keys[5] = KeyConfig{"próx", action::NextPage{}};
    page.keys[6] = KeyConfig{"ant", action::PrevPage{}};
    // The largest unsigned 64-bit value, so the page index must keep its full range through
    // writing and reading.
    page.keys[7] = KeyConfig{"ir", action::GotoPage{18446744073709551615ull}};
    page.keys[8] = KeyConfig{"mudo", action::MicMute{}};
    page.keys[9] = KeyConfig{"saída", action::SetOutput{"dev-1", "Fones"}};
    page.keys[10] = KeyConfig{
        "som", action::PlaySound{Sound{"/tmp/ç.mp3", SoundMode::Overlap, true, true, 255}}};
    page.keys[11] = KeyConfig{"parar", action::StopSounds{}};
    Page second;
    second.name = "";
    second.keys[4] = KeyConfig{"mic", action::ToggleVirtualMic{}};
    // A label made only of control bytes. The writer escapes 0x01 and 0x1f and keeps 0x7f as it
    // is, as WritesCompactLayoutWithEscapes shows.
    second.keys[5] = KeyConfig{"\x01\x1f\x7f", action::Media{MediaKey::VolumeDown}};
    config.pages = {page, second};
    config.pots[0] = PotConfig{"Volume", pot_target::App{"Spotify"}};
    config.pots[1] = PotConfig{"", pot_target::Soundboard{}};
    config.virtual_mic = true;
    // An empty device name, which must come back as an empty string rather than as none.
    config.mic_device = "";
    config.autostart = false;
    config.setup_done = false;
    return config;
}

// Each written form must read back equal to the original, through config_from_json on the text and
// through config_from_value on the parsed value.
TEST(ConfigJson, ReadsEveryVariantAndWritesItBack) {
    Config config = sample_config();
    for (const std::string& text : {config_to_pretty_json(config), config_to_json(config)}) {
        SCOPED_TRACE(text);
        auto read = config_from_json(text);
        ASSERT_TRUE(read.ok()) << read.error().text;
        EXPECT_EQ(*read, config);
        auto from_value = config_from_value(nlohmann::json::parse(text));
        ASSERT_TRUE(from_value.ok()) << from_value.error().text;
        EXPECT_EQ(*from_value, config);
    }
}

// Only version, pages and pots are required. virtual_mic defaults to false, mic_device to none,
// and autostart and setup_done to true. A pot without a target gets None, and twelve nulls give
// twelve empty slots.
TEST(ConfigJson, MissingOptionalMembersTakeDefaults) {
    auto read = config_from_json(R"({"version":3,"pages":[{"name":"A","keys":[)" + EMPTY_SLOTS_11 +
                                 R"(,null]}],"pots":[{"label":"x"},{"label":"y"}]})");
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read->version, 3u);
    EXPECT_FALSE(read->virtual_mic);
    EXPECT_EQ(read->mic_device, std::nullopt);
    EXPECT_TRUE(read->autostart);
    EXPECT_TRUE(read->setup_done);
    EXPECT_EQ(read->pots[0].target, PotTarget{pot_target::None{}});
    ASSERT_EQ(read->pages.size(), 1u);
    for (const auto& slot : read->pages[0].keys) EXPECT_FALSE(slot.has_value());
}

// Names match exactly. Version, Target, VirtualMic, autoStart and setupdone are unknown members
// and are skipped, so "Version" does not count as a duplicate of version, and the other fields
// keep their defaults.
TEST(ConfigJson, MemberNamesAreCaseSensitive) {
    auto read = config_from_json(
        R"({"Version":9,"version":2,"pages":[],"pots":[{"label":"a","Target":{"type":"mic"}},)"
        R"({"label":"b"}],"VirtualMic":true,"autoStart":false,"setupdone":false})");
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read->version, 2u);
    EXPECT_FALSE(read->virtual_mic);
    EXPECT_TRUE(read->autostart);
    EXPECT_TRUE(read->setup_done);
    EXPECT_EQ(read->pots[0].target, PotTarget{pot_target::None{}});
}

// An action is either an object tagged by its type member, with members in any order, or an array
// whose first element names the variant and whose later elements give the fields in order. Unknown
// members are skipped even when nested, and a member the variant does not use, such as index on
// nextPage, is ignored.
TEST(ConfigJson, ReadsActionForms) {
    struct Case {
        const char* json;
        Action expected;
    };
    // In playSound, missing members default to mode toggle, loop and hold false and volume 100,
    // and the array form may leave off the trailing volume. A volume of 101 is accepted because it
    // still fits a u8. JSON escapes, including a surrogate pair and \/, decode to UTF-8. -0 reads
    // as index 0.
    const Case cases[] = {
        {R"({"type":"nextPage","index":3})", action::NextPage{}},
        {R"({"index":3,"type":"gotoPage"})", action::GotoPage{3}},
        {R"({"keys":"a","Type":"x","type":"hotkey"})", action::Hotkey{"a"}},
        {R"({"type":"playSound","file":"a.mp3"})", action::PlaySound{Sound{"a.mp3"}}},
        {R"({"volume":0,"file":"b","type":"playSound","loop":true,"mode":"restart"})",
         action::PlaySound{Sound{"b", SoundMode::Restart, true, false, 0}}},
        {R"({"type":"playSound","file":"a","volume":101})",
         action::PlaySound{Sound{"a", SoundMode::Toggle, false, false, 101}}},
        {R"(["setOutput","i","n"])", action::SetOutput{"i", "n"}},
        {R"(["playSound","f","overlap",false,true])",
         action::PlaySound{Sound{"f", SoundMode::Overlap, false, true, 100}}},
        {R"(["stopSounds"])", action::StopSounds{}},
        {R"({"type":"media","key":"volumeUp","extra":{"deep":[1,2,{"x":null}]}})",
         action::Media{MediaKey::VolumeUp}},
        {R"({"type":"text","text":"\u00e9\ud83d\ude00\/"})", action::Text{"é😀/"}},
        {R"({"type":"gotoPage","index":18446744073709551615})",
         action::GotoPage{18446744073709551615ull}},
        {R"({"type":"gotoPage","index":-0})", action::GotoPage{0}},
    };
    // Each case is read twice: once from text and once from the value parsed from the same text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_action(c.json), c.expected);
        auto from_value = config_from_value(nlohmann::json::parse(with_action(c.json)));
        ASSERT_TRUE(from_value.ok()) << from_value.error().text;
        EXPECT_EQ(from_value->pages[0].keys[0]->action, c.expected);
    }
}

// The whole configuration, its pages, keys and pots can also be positional arrays. Config takes
// version, pages, pots, virtualMic and micDevice in that order, and here the trailing autostart is
// left off and becomes true.
TEST(ConfigJson, ReadsRecordArrayForms) {
    auto read = config_from_json(R"([1,[["P",[["k",["nextPage"]],)" + EMPTY_SLOTS_11 +
                                 R"(]]],[["a",["app","x"]],["b"]],true,"mic"])");
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_TRUE(read->virtual_mic);
    EXPECT_EQ(read->mic_device, "mic");
    EXPECT_TRUE(read->autostart);
    EXPECT_EQ(read->pots[0], (PotConfig{"a", pot_target::App{"x"}}));
    EXPECT_EQ(read->pages[0].keys[0], (KeyConfig{"k", action::NextPage{}}));

    // insert(1, ...) places micDevice as the object's first member. An empty device string stays
    // an empty string instead of becoming none.
    auto empty_device =
        config_from_json(with_pot0(R"({"label":"a"})").insert(1, R"("micDevice":"",)"));
    ASSERT_TRUE(empty_device.ok()) << empty_device.error().text;
    EXPECT_EQ(empty_device->mic_device, std::optional<std::string>(""));
}

// One malformed input with the error it must produce.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;     // the error from a value, and from text before " at line"
    std::string position;    // " at line L column C", from text
    bool value_same = true;  // the parsed value gives message too
};

// Only the first problem met is reported. Text errors point where reading stopped, often the
// closing brace or bracket of the offending value. Cases with value_same false fail differently,
// or not at all, once parsed into a value: a parsed object keeps one value per member name, and an
// array read from a value is judged by its whole length rather than by trailing characters.
TEST(ConfigJson, ReportsReadErrors) {
    // The variant tags in the order the unknown-variant message lists them.
    const std::string actions =
        "expected one of `hotkey`, `text`, `open`, `media`, `script`, `nextPage`, `prevPage`, "
        "`gotoPage`, `micMute`, `setOutput`, `playSound`, `stopSounds`, `toggleVirtualMic`";
    const ErrorCase cases[] = {
        {"missing pages", "{\n  \"version\": 1\n}", "missing field `pages`", " at line 3 column 1"},
        {"CRLF lines", "{\r\n\t\"version\": 1\r\n}", "missing field `pages`",
         " at line 3 column 1"},
        {"only the first missing", R"({"setupDone":true})", "missing field `version`",
         " at line 1 column 18"},
        {"duplicate", with_slot0(R"({"label":"a","label":"b","action":["nextPage"]})"),
         "duplicate field `label`", " at line 1 column 63", false},
        {"key without action", with_slot0(R"({"label":"a"})"), "missing field `action`",
         " at line 1 column 55"},
        {"11 slots", R"({"version":1,"pages":[{"name":"x","keys":[)" + EMPTY_SLOTS_11 + "]}]}",
         "invalid length 11, expected an array of length 12", " at line 1 column 97"},
        {"13 slots",
         R"({"version":1,"pages":[{"name":"x","keys":[)" + EMPTY_SLOTS_11 + ",null,null]}]}",
         "trailing characters", " at line 1 column 103", false},
        {"unknown variant", with_action(R"({"type":"NextPage"})"),
         "unknown variant `NextPage`, " + actions, " at line 1 column 82"},
        {"tag missing", with_action(R"({"index":1})"), "missing field `type`",
         " at line 1 column 75"},
        {"tag twice", with_action(R"({"type":"text","text":"a","type":"text"})"),
         "duplicate field `type`", " at line 1 column 97", false},
        {"tag twice after", with_action(R"({"text":"a","type":"text","type":"hotkey"})"),
         "duplicate field `type`", " at line 1 column 97", false},
        {"goto without index", with_action(R"({"type":"gotoPage"})"), "missing field `index`",
         " at line 1 column 83"},
        {"tag not text", with_action(R"({"type":5})"),
         "invalid type: integer `5`, expected variant identifier", " at line 1 column 73"},
        {"empty tagged array", with_action("[]"),
         "invalid length 0, expected internally tagged enum Action", " at line 1 column 66"},
        {"short variant array", with_action(R"(["gotoPage"])"),
         "invalid length 0, expected struct variant Action::GotoPage with 1 element",
         " at line 1 column 76"},
        {"short sound array", with_action(R"(["playSound"])"),
         "invalid length 0, expected struct Sound with 5 elements", " at line 1 column 77"},
        {"long unit variant array", with_action(R"(["micMute",1])"), "trailing characters",
         " at line 1 column 76", false},
        {"action of wrong kind", with_action(R"("nextPage")"),
         "invalid type: string \"nextPage\", expected internally tagged enum Action",
         " at line 1 column 74"},
        {"page of wrong kind", R"({"version":1,"pages":["x"]})",
         "invalid type: string \"x\", expected struct Page", " at line 1 column 25"},
        {"page array short", R"({"version":1,"pages":[["x"]]})",
         "invalid length 1, expected struct Page with 2 elements", " at line 1 column 27"},
        {"pages not array", R"({"version":1,"pages":{}})", "invalid type: map, expected a sequence",
         " at line 1 column 22"},
        {"one pot", R"({"version":1,"pages":[],"pots":[{"label":"a"}]})",
         "invalid length 1, expected an array of length 2", " at line 1 column 46"},
        {"three pots", R"({"version":1,"pages":[],"pots":[["a"],["b"],["c"]]})",
         "trailing characters", " at line 1 column 45", false},
        {"pot without label", with_pot0(R"({"target":{"type":"master"}})"), "missing field `label`",
         " at line 1 column 60"},
        {"pot target unknown", with_pot0(R"({"label":"a","target":{"type":"App"}})"),
         "unknown variant `App`, expected one of `none`, `master`, `mic`, `app`, `soundboard`",
         " at line 1 column 67"},
        {"volume 256", with_action(R"({"type":"playSound","file":"a","volume":256})"),
         "invalid value: integer `256`, expected u8", " at line 1 column 107"},
        {"volume -1", with_action(R"({"type":"playSound","file":"a","volume":-1})"),
         "invalid value: integer `-1`, expected u8", " at line 1 column 106"},
        {"volume 50.5", with_action(R"({"type":"playSound","file":"a","volume":50.5})"),
         "invalid type: floating point `50.5`, expected u8", " at line 1 column 108"},
        {"volume 1e2", with_action(R"({"type":"playSound","file":"a","volume":1e2})"),
         "invalid type: floating point `100.0`, expected u8", " at line 1 column 107"},
        {"volume text", with_action(R"({"type":"playSound","file":"a","volume":"9"})"),
         "invalid type: string \"9\", expected u8", " at line 1 column 107"},
        {"version too big", R"({"version":4294967296})",
         "invalid value: integer `4294967296`, expected u32", " at line 1 column 21"},
        {"index beyond u64", with_action(R"({"type":"gotoPage","index":18446744073709551616})"),
         "invalid value: integer `18446744073709551616`, expected u64", " at line 1 column 111",
         false},
        {"mode unknown", with_action(R"({"type":"playSound","file":"a","mode":"Loop"})"),
         "unknown variant `Loop`, expected one of `toggle`, `restart`, `overlap`",
         " at line 1 column 108"},
        {"media unknown", with_action(R"({"type":"media","key":"stop"})"),
         "unknown variant `stop`, expected one of `playPause`, `next`, `previous`, `volumeUp`, "
         "`volumeDown`, `mute`",
         " at line 1 column 92"},
        {"label null", with_slot0(R"({"label":null,"action":["micMute"]})"),
         "invalid type: null, expected a string", " at line 1 column 55"},
        {"bool as text", R"({"version":1,"pages":[],"pots":[["a"],["b"]],"autostart":"yes"})",
         "invalid type: string \"yes\", expected a boolean", " at line 1 column 62"},
        {"mic device bool", R"({"version":1,"pages":[],"pots":[["a"],["b"]],"micDevice":true})",
         "invalid type: boolean `true`, expected a string", " at line 1 column 61"},
        {"config not object", "\"x\\n\"", "invalid type: string \"x\\n\", expected struct Config",
         " at line 1 column 5"},
        {"config short array", "[1]", "invalid length 1, expected struct Config with 7 elements",
         " at line 1 column 3"},
    };
    // The text error must be the message plus the position, and the value error the bare message.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = config_from_json(c.text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, c.message + c.position);
        if (!c.value_same) continue;
        auto from_value = config_from_value(nlohmann::json::parse(c.text));
        ASSERT_FALSE(from_value.ok());
        EXPECT_EQ(from_value.error().text, c.message);
    }
}

// For inputs whose value read differs from the text read, the value reader reports the whole
// array's length as too long. It also rejects versions built in code as -5 or 1.0, which do not
// fit a u32.
TEST(ConfigJson, ValueErrorsWhereTextDiffers) {
    struct Case {
        const char* name;
        nlohmann::json value;
        std::string message;
    };
    // Thirteen nulls for one page's keys, one more than a page allows.
    const nlohmann::json slots = nlohmann::json::parse("[" + EMPTY_SLOTS_11 + ",null,null]");
    const Case cases[] = {
        {"13 slots",
         {{"version", 1}, {"pages", {{{"name", "x"}, {"keys", slots}}}}},
         "invalid length 13, expected fewer elements in array"},
        {"three pots",
         nlohmann::json::parse(R"({"version":1,"pages":[],"pots":[["a"],["b"],["c"]]})"),
         "invalid length 3, expected fewer elements in array"},
        {"negative integer", {{"version", -5}}, "invalid value: integer `-5`, expected u32"},
        {"float", {{"version", 1.0}}, "invalid type: floating point `1.0`, expected u32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = config_from_value(c.value);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, c.message);
    }
}

TEST(ConfigJson, ReportsSyntaxErrorsWithPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{\"version\":1", "EOF while parsing an object at line 1 column 12"},
        {"{\"version\" 1}", "expected `:` at line 1 column 12"},
        {"{\"version\":1 \"pages\":[]}", "expected `,` or `}` at line 1 column 14"},
        {"{\"version\":1,}", "trailing comma at line 1 column 14"},
        {"{version:1}", "key must be a string at line 1 column 2"},
        {"{\"version\":01}", "invalid number at line 1 column 13"},
        {"{\"version\":tru}", "expected ident at line 1 column 15"},
        {"{\"x\":\"a\\qb\"}", "invalid escape at line 1 column 9"},
        {"{\"x\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at "
         "line 1 column 8"},
        {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
        {"{\"x\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 7"},
        {"{\"x\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 12"},
        {"{\"x\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 12"},
        {"{\"x\":1e400}", "number out of range at line 1 column 10"},
        {"{\"x\":[1,]}", "trailing comma at line 1 column 9"},
        {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"{\"x\":\"abc", "EOF while parsing a string at line 1 column 9"},
        {"{\"x\":@}", "expected value at line 1 column 6"},
        {R"({"version":1,"pages":[],"pots":[["a"],["b"]]} {})",
         "trailing characters at line 1 column 47"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = config_from_json(c.text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, c.error);
    }
}

// Unknown members are skipped whatever they hold, but nesting deep enough to exhaust the stack
// is refused.
TEST(ConfigJson, LimitsNestingOfSkippedValues) {
    // A 49-character prefix that opens an unknown member x, whose value holds the nested arrays.
    const std::string base = R"({"version":1,"pages":[],"pots":[["a"],["b"]],"x":)";
    // A hundred levels of nesting stay under the limit and are skipped.
    std::string shallow = base + std::string(100, '[') + std::string(100, ']') + "}";
    auto read = config_from_json(shallow);
    EXPECT_TRUE(read.ok()) << read.error().text;

    // The refusal comes at column 176, the 127th bracket after the prefix; with the enclosing
    // object that is the 128th open level. Reading stops there instead of going deeper.
    std::string deep = base + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto refused = config_from_json(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "recursion limit exceeded at line 1 column 176");
}

// Settings, which holds virtualMic, micDevice and autostart, can be read on its own. virtualMic is
// required, while micDevice and autostart may be missing from an object. An array form needs all
// three elements, even when the missing ones would be null.
TEST(ConfigJson, ReadsSettingsAndSoundFromValues) {
    auto settings =
        settings_from_value(nlohmann::json::parse(R"({"virtualMic":true,"autostart":false})"));
    ASSERT_TRUE(settings.ok()) << settings.error().text;
    // In field order: virtual_mic true, no mic_device, autostart false.
    EXPECT_EQ(*settings, (Settings{true, std::nullopt, false}));

    auto device = settings_from_value(
        nlohmann::json::parse(R"({"virtualMic":false,"micDevice":"USB","autostart":true})"));
    ASSERT_TRUE(device.ok()) << device.error().text;
    EXPECT_EQ(device->mic_device, "USB");

    struct Case {
        const char* json;
        const char* error;
    };
    const Case settings_errors[] = {
        {R"({"autostart":true})", "missing field `virtualMic`"},
        {"[true]", "invalid length 1, expected struct Settings with 3 elements"},
        {"[true,null]", "invalid length 2, expected struct Settings with 3 elements"},
        {R"("x")", "invalid type: string \"x\", expected struct Settings"},
    };
    for (const Case& c : settings_errors) {
        SCOPED_TRACE(c.json);
        auto read = settings_from_value(nlohmann::json::parse(c.json));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, c.error);
    }

    // Only file is required, and the missing fields give mode Toggle, loop false and volume 100.
    auto sound = sound_from_value(nlohmann::json::parse(R"({"file":"a.wav","hold":true})"));
    ASSERT_TRUE(sound.ok()) << sound.error().text;
    EXPECT_EQ(*sound, (Sound{"a.wav", SoundMode::Toggle, false, true, 100}));
    // An unknown member such as type is skipped, so a playSound action object also reads as a
    // Sound.
    auto tagged = sound_from_value(nlohmann::json::parse(R"({"type":"playSound","file":"b"})"));
    ASSERT_TRUE(tagged.ok()) << tagged.error().text;
    EXPECT_EQ(tagged->file, "b");
    const Case sound_errors[] = {
        {R"({"mode":"toggle"})", "missing field `file`"},
        {"[]", "invalid length 0, expected struct Sound with 5 elements"},
        {R"(["a","toggle",false,false,100,1])",
         "invalid length 6, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct Sound"},
        {R"({"file":"a","volume":300})", "invalid value: integer `300`, expected u8"},
    };
    for (const Case& c : sound_errors) {
        SCOPED_TRACE(c.json);
        auto read = sound_from_value(nlohmann::json::parse(c.json));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().text, c.error);
    }
}

TEST(ConfigJson, WritesCompactLayoutWithEscapes) {
    Config config;
    Page page;
    page.name = "\"\\\b\f\n\r\t\x01\x1f\x7f é/";
    page.keys[11] = KeyConfig{"", action::PlaySound{Sound{"s"}}};
    config.pages = {page};
    config.pots[1].target = pot_target::App{"a"};
    const std::string expected =
        R"({"version":1,"pages":[{"name":"\"\\\b\f\n\r\t\u0001\u001f)"
        "\x7f"
        R"( é/","keys":[)" +
        EMPTY_SLOTS_11 +
        R"(,{"label":"","action":{"type":"playSound","file":"s","mode":"toggle","loop":false,"hold":false,"volume":100}}]}],"pots":[{"label":"","target":{"type":"none"}},{"label":"","target":{"type":"app","name":"a"}}],"virtualMic":false,"micDevice":null,"autostart":true,"setupDone":true})";
    // A default Config holds version 1, and page 0's twelve keys come out as eleven nulls plus the
    // one key set.
    EXPECT_EQ(config_to_json(config), expected);
}

// The pretty form indents by two spaces, puts ": " after each name and ends at the closing brace,
// with no newline after it.
TEST(ConfigJson, WritesPrettyLayout) {
    Config config;
    config.pots[0] = PotConfig{"V", pot_target::Master{}};
    config.mic_device = "m";
    EXPECT_EQ(config_to_pretty_json(config),
              "{\n"
              "  \"version\": 1,\n"
              "  \"pages\": [],\n"
              "  \"pots\": [\n"
              "    {\n"
              "      \"label\": \"V\",\n"
              "      \"target\": {\n"
              "        \"type\": \"master\"\n"
              "      }\n"
              "    },\n"
              "    {\n"
              "      \"label\": \"\",\n"
              "      \"target\": {\n"
              "        \"type\": \"none\"\n"
              "      }\n"
              "    }\n"
              "  ],\n"
              "  \"virtualMic\": false,\n"
              "  \"micDevice\": \"m\",\n"
              "  \"autostart\": true,\n"
              "  \"setupDone\": true\n"
              "}");
}

// Records built in code may hold bytes that are not UTF-8; writing must not fail on them.
TEST(ConfigJson, WritesInvalidUtf8AsReplacementCharacter) {
    Config config;
    config.mic_device = std::string(
        "a\xff"
        "b");
    std::string text = config_to_json(config);
    // The invalid byte 0xff is replaced by the UTF-8 encoding of U+FFFD, and the bytes around it
    // are kept.
    EXPECT_NE(text.find("\"micDevice\":\"a\xef\xbf\xbd"
                        "b\""),
              std::string::npos)
        << text;
    // The written text must stay readable, because the reader refuses invalid UTF-8 as an invalid
    // code point.
    EXPECT_TRUE(config_from_json(text).ok());
}

TEST(ConfigDebug, DebugTextOfActions) {
    struct Case {
        Action action;
        const char* text;
    };
    const Case cases[] = {
        {action::GotoPage{2}, "GotoPage { index: 2 }"},
        {action::Media{MediaKey::PlayPause}, "Media { key: PlayPause }"},
        {action::Media{MediaKey::VolumeDown}, "Media { key: VolumeDown }"},
        {action::NextPage{}, "NextPage"},
        {action::PrevPage{}, "PrevPage"},
        {action::MicMute{}, "MicMute"},
        {action::StopSounds{}, "StopSounds"},
        {action::ToggleVirtualMic{}, "ToggleVirtualMic"},
        {action::Hotkey{"cmd+k"}, "Hotkey { keys: \"cmd+k\" }"},
        {action::Text{"a\"b\\c\td\re\nf"}, R"(Text { text: "a\"b\\c\td\re\nf" })"},
        {action::Open{std::string("x\0y\x01\x7f", 5)}, R"(Open { target: "x\0y\u{1}\u{7f}" })"},
        {action::Script{"é ✓ \u200b"}, "Script { command: \"é ✓ \\u{200b}\" }"},
        {action::SetOutput{"id", "nome"}, R"(SetOutput { id: "id", name: "nome" })"},
        {action::PlaySound{Sound{"a.mp3", SoundMode::Restart, true, false, 80}},
         R"(PlaySound(Sound { file: "a.mp3", mode: Restart, looped: true, hold: false, volume: 80 }))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(debug_action(c.action), c.text);
    }
    // An invalid byte shows as the escaped replacement code point.
    EXPECT_EQ(debug_quote("a\xff"), "\"a\\u{fffd}\"");
}

// A quoted text stays on one line of the log and shows what it holds: separators and format
// characters (bidirectional controls, zero-width ones) are written as escapes.
TEST(ConfigDebug, QuotingEscapesSeparatorsAndFormatCharacters) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    // The no-break spaces U+00A0 and U+3000 are space separators, not line separators or format
    // characters, so they are left unescaped.
    const Case cases[] = {
        {"a\u2028b", R"("a\u{2028}b")"},
        {"a\u2029b", R"("a\u{2029}b")"},
        {"\u202eevil", R"("\u{202e}evil")"},
        {"\u200e\u2066", R"("\u{200e}\u{2066}")"},
        {"\ufeffx", R"("\u{feff}x")"},
        {"soft\u00adhy", R"("soft\u{ad}hy")"},
        {"\U000e0001", R"("\u{e0001}")"},
        {"a\u0085b", R"("a\u{85}b")"},
        {"é\u00a0\u3000✓", "\"é\u00a0\u3000✓\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(debug_quote(c.text), c.quoted);
    }
    // Every separator, format and control character, whatever its plane.
    for (gunichar code = 0x80; code <= 0x10FFFF; ++code) {
        // GLib's Unicode types choose the characters that must be escaped: line and paragraph
        // separators, format characters and control characters from U+0080 up.
        const GUnicodeType type = g_unichar_type(code);
        if (type != G_UNICODE_LINE_SEPARATOR && type != G_UNICODE_PARAGRAPH_SEPARATOR &&
            type != G_UNICODE_FORMAT && type != G_UNICODE_CONTROL) {
            continue;
        }
        char utf8[8];
        // g_unichar_to_utf8 writes at most six bytes and no terminator, so the view takes the
        // returned length.
        const int length = g_unichar_to_utf8(code, utf8);
        char expected[24];
        std::snprintf(expected, sizeof expected, "\"\\u{%x}\"", static_cast<unsigned>(code));
        // ASSERT stops at the first mismatch, so one wrong rule cannot flood the output across the
        // whole code range.
        ASSERT_EQ(debug_quote(std::string_view(utf8, static_cast<std::size_t>(length))), expected);
    }
}

}  // namespace
}  // namespace fw
