/*
 * Tests the property-access layer, with a fresh FakePropertyHost for each case. It covers reading
 * the system's default device, reading a device name with its fallback and UTF-8 repair,
 * snapshotting the default input's volume and mute, parsing device ids and applying mic
 * operations. Most tests are tables: each case builds its own host, scripts any failure, then
 * compares the result, the error text or the recorded writes. Error texts carry the raw status and
 * the selector in hex, so an expected string ties a case to the exact call that failed.
 */
#include "audio/property_access.h"

#include <gtest/gtest.h>

#include "audio/fake_devices.h"

namespace fw::test {
namespace {

constexpr AudioObjectId mic_id = 73;

TEST(PropertyAccess, ReadSystemDevice) {
    struct Case {
        const char* label;
        std::optional<std::uint32_t> value;  // empty = property missing
        std::optional<std::int32_t> failure;
        Result<AudioObjectId> expected;
    };
    // A stored 0 reads fine but means no default device, so it becomes an error rather than id 0.
    // A missing property and a scripted failure both put the host's status number into the
    // message.
    const Case cases[] = {
        {"device", 73u, std::nullopt, AudioObjectId{73}},
        {"none", 0u, std::nullopt, Error{"nenhum dispositivo padrão"}},
        {"missing", std::nullopt, std::nullopt, Error{"Core Audio 2003332927 ao ler 0x64496e20"}},
        {"negative status", 73u, -50, Error{"Core Audio -50 ao ler 0x64496e20"}},
        {"not running", 73u, property_status::not_running,
         Error{"Core Audio 1937010544 ao ler 0x64496e20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakePropertyHost host;
        // An empty value leaves the selector unset on the system object. The resulting status
        // number is the same one the mic-op table pairs with unknown_property.
        if (c.value) set_default(host, selector::default_input, *c.value);
        // The failure is scripted while the value is still stored, so the error comes from the
        // script and not from a missing property.
        if (c.failure)
            host.fail(PropertyCall::Get, system_object, selector::default_input, *c.failure);
        auto device = read_system_device(host, selector::default_input);
        ASSERT_EQ(device.ok(), c.expected.ok());
        if (device) {
            EXPECT_EQ(*device, *c.expected);
        } else {
            EXPECT_EQ(device.error().text, c.expected.error().text);
        }
    }
    // Reading the output selector on an empty host shows that the message names whichever selector
    // was read.
    FakePropertyHost host;
    EXPECT_EQ(read_system_device(host, selector::default_output).error().text,
              "Core Audio 2003332927 ao ler 0x644f7574");
}

TEST(PropertyAccess, DeviceNameFallsBackToQuestionMark) {
    struct Case {
        const char* label;
        std::optional<PropertyValue> stored;
        bool fails;
        std::string expected;
    };
    // Any failure to get a usable string gives "?": an absent property, an empty reference, a
    // failed read or a non-string value such as a u32. Bytes that are not valid UTF-8 are
    // repaired, not rejected.
    const Case cases[] = {
        {"name", std::optional<std::string>("Microfone Ébano"), false, "Microfone Ébano"},
        {"missing", std::nullopt, false, "?"},
        {"null reference", std::optional<std::string>(), false, "?"},
        {"read fails", std::optional<std::string>("Mic"), true, "?"},
        {"wrong type", std::uint32_t{5}, false, "?"},
        {"invalid bytes", std::optional<std::string>("Mic\xff!"), false, "Mic\xEF\xBF\xBD!"},
        {"cut sequence", std::optional<std::string>("a\xC3"), false, "a\xEF\xBF\xBD"},
        {"surrogate", std::optional<std::string>("\xED\xA0\x80"), false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", std::optional<std::string>("\xC0\xAF"), false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"four bytes", std::optional<std::string>("\xF0\x9F\x8E\xA4"), false, "\xF0\x9F\x8E\xA4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakePropertyHost host;
        if (c.stored) host.set_property(mic_id, global_address(selector::name), *c.stored);
        if (c.fails)
            host.fail(PropertyCall::Get, mic_id, selector::name, property_status::bad_object);
        // Each repair inserts the same three-byte replacement sequence. There is one for the lone
        // bad byte and one for the truncated lead byte, and one for each byte of the surrogate and
        // overlong encodings, so three bytes in give three replacements. The valid four-byte
        // sequence passes through intact.
        EXPECT_EQ(device_string_property(host, mic_id), c.expected);
    }
}

TEST(PropertyAccess, ReadMicStateSnapshotsTheDefaultInput) {
    struct Case {
        const char* label;
        FakeMic mic;
        std::optional<std::pair<PropertyCall, std::uint32_t>> failure;
        MicState expected;
    };
    // MicState reads as id text, volume, mute settable, muted. Settable is false when mute is
    // absent or its settable query fails, and any nonzero mute such as 7 counts as muted. Volume
    // prefers 'volm' over 'vmvc' and falls back to 1.0 when neither can be read.
    const Case cases[] = {
        {"plain", FakeMic{}, std::nullopt, {"73", 0.8f, true, false}},
        {"muted", FakeMic{}.with_mute(1u), std::nullopt, {"73", 0.8f, true, true}},
        {"mute not settable",
         FakeMic{}.with_mute(7u).with_fixed_mute(),
         std::nullopt,
         {"73", 0.8f, false, true}},
        {"no mute", FakeMic{}.with_mute(std::nullopt), std::nullopt, {"73", 0.8f, false, false}},
        {"settable query fails",
         FakeMic{}.with_mute(1u),
         std::pair{PropertyCall::IsSettable, selector::mute},
         {"73", 0.8f, false, true}},
        {"mute read fails",
         FakeMic{}.with_mute(1u),
         std::pair{PropertyCall::Get, selector::mute},
         {"73", 0.8f, true, false}},
        {"scalar preferred",
         FakeMic{}.with_volume(0.3f).with_main_volume(0.9f),
         std::nullopt,
         {"73", 0.3f, true, false}},
        {"main volume fallback",
         FakeMic{}.with_volume(std::nullopt).with_main_volume(0.4f),
         std::nullopt,
         {"73", 0.4f, true, false}},
        {"no volume", FakeMic{}.with_volume(std::nullopt), std::nullopt, {"73", 1.0f, true, false}},
        {"volume read fails",
         FakeMic{}.with_volume(0.2f),
         std::pair{PropertyCall::Get, selector::volume_scalar},
         {"73", 1.0f, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakePropertyHost host;
        set_default(host, selector::default_input, mic_id);
        add_mic(host, mic_id, c.mic);
        // Every scripted failure here uses status -1; only which call and which selector fail
        // matters.
        if (c.failure) host.fail(c.failure->first, mic_id, c.failure->second, -1);
        // A present default input yields a vector with exactly one state.
        EXPECT_EQ(read_mic_state(host), std::vector<MicState>{c.expected});
    }
}

// An absent default-input property and a default of 0 both give an empty list, even with a mic
// stored at id 0. Reading never writes.
TEST(PropertyAccess, ReadMicStateWithoutDefaultInputIsEmpty) {
    FakePropertyHost empty;
    EXPECT_TRUE(read_mic_state(empty).empty());
    FakePropertyHost none;
    set_default(none, selector::default_input, 0);
    add_mic(none, 0, FakeMic{});
    EXPECT_TRUE(read_mic_state(none).empty());
    EXPECT_TRUE(none.writes().empty());
}

TEST(PropertyAccess, ParseDeviceIdIsStrictDecimal) {
    struct Case {
        const char* text;
        std::optional<AudioObjectId> expected;
    };
    // Only decimal digits are accepted, with at most one leading plus and any leading zeros, up to
    // the 32-bit maximum 4294967295. Whitespace, a minus, a second sign, a hex prefix, letters and
    // anything past 32 bits give nullopt.
    const Case cases[] = {
        {"73", 73u},
        {"+73", 73u},
        {"0073", 73u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"+0", 0u},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 73", std::nullopt},
        {"73 ", std::nullopt},
        {"-1", std::nullopt},
        {"++73", std::nullopt},
        {"+-73", std::nullopt},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"7a", std::nullopt},
        {"0x49", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_device_id(c.text), c.expected);
    }
}

TEST(PropertyAccess, ApplyMicOpRejectsBadIdsUnchanged) {
    FakePropertyHost host;
    add_mic(host, mic_id, FakeMic{});
    // Each bad id is refused before the host is touched. The message repeats the text exactly as
    // given, leading space included.
    for (const char* text : {"", " 73", "-1", "4294967296", "mic"}) {
        SCOPED_TRACE(text);
        auto applied = apply_mic_op(host, text, mic_op::Mute{true});
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().text, std::string("mic inválido: ") + text);
    }
    EXPECT_TRUE(host.writes().empty());
    // "+73" parses as 73, as it does in parse_device_id, and writes 1 to that mic's mute.
    ASSERT_TRUE(apply_mic_op(host, "+73", mic_op::Mute{true}));
    EXPECT_EQ(host.property(mic_id, input_address(selector::mute)), PropertyValue{1u});
}

TEST(PropertyAccess, ApplyMicOpWritesTheRightProperty) {
    struct Case {
        const char* label;
        FakeMic mic;
        MicOp op;
        std::optional<std::int32_t> write_failure;
        std::optional<FakePropertyHost::Write> write;
        std::optional<std::string> error;
    };
    // Builds the write record the fake logs, always for mic_id at input scope; a status of 0 means
    // success.
    const auto write = [](std::uint32_t sel, PropertyValue value, std::int32_t status = 0) {
        return FakePropertyHost::Write{mic_id, input_address(sel), std::move(value), status};
    };
    // Volume goes to 'volm' when it exists, even if 'vmvc' does too, and otherwise to 'vmvc'. With
    // neither, the op fails before any write, naming the device or "?". Mute writes 1 or 0 and is
    // tried even when the property is absent, so that write is logged with its failing status.
    const Case cases[] = {
        {"scalar volume", FakeMic{}.with_main_volume(0.1f), mic_op::Volume{0.25f}, std::nullopt,
         write(selector::volume_scalar, 0.25f), std::nullopt},
        {"main volume", FakeMic{}.with_volume(std::nullopt).with_main_volume(0.1f),
         mic_op::Volume{0.25f}, std::nullopt, write(selector::virtual_main_volume, 0.25f),
         std::nullopt},
        {"no volume control", FakeMic{}.with_volume(std::nullopt), mic_op::Volume{0.5f},
         std::nullopt, std::nullopt, "mic sem controle de volume: Mic"},
        {"no volume control, no name", FakeMic{}.with_volume(std::nullopt).with_name(std::nullopt),
         mic_op::Volume{0.5f}, std::nullopt, std::nullopt, "mic sem controle de volume: ?"},
        {"mute", FakeMic{}, mic_op::Mute{true}, std::nullopt, write(selector::mute, 1u),
         std::nullopt},
        {"unmute", FakeMic{}.with_mute(1u), mic_op::Mute{false}, std::nullopt,
         write(selector::mute, 0u), std::nullopt},
        {"mute without property", FakeMic{}.with_mute(std::nullopt), mic_op::Mute{true},
         std::nullopt, write(selector::mute, 1u, property_status::unknown_property),
         "Core Audio 2003332927 ao gravar 0x6d757465"},
        {"volume write fails", FakeMic{}, mic_op::Volume{0.0f}, -10851,
         write(selector::volume_scalar, 0.0f, -10851), "Core Audio -10851 ao gravar 0x766f6c6d"},
        {"main volume write fails", FakeMic{}.with_volume(std::nullopt).with_main_volume(0.1f),
         mic_op::Volume{1.0f}, property_status::not_running,
         write(selector::virtual_main_volume, 1.0f, property_status::not_running),
         "Core Audio 1937010544 ao gravar 0x766d7663"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakePropertyHost host;
        add_mic(host, mic_id, c.mic);
        if (c.write_failure) {
            // Both volume selectors are set to fail, so whichever one the op picks returns the
            // scripted status.
            for (auto sel : {selector::volume_scalar, selector::virtual_main_volume}) {
                host.fail(PropertyCall::Set, mic_id, sel, *c.write_failure);
            }
        }
        auto applied = apply_mic_op(host, "73", c.op);
        EXPECT_EQ(applied.ok(), !c.error);
        if (!applied && c.error) {
            EXPECT_EQ(applied.error().text, *c.error);
        }
        std::vector<FakePropertyHost::Write> expected;
        if (c.write) expected.push_back(*c.write);
        // Failed writes are still logged with their status. A case with no expected write requires
        // the log to be empty.
        EXPECT_EQ(host.writes(), expected);
    }
}

}  // namespace
}  // namespace fw::test
