// Property access: the table of every answered property, the negative sweep, room rules,
// exact values, writes with their notifications and configuration requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <variant>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "plugin_host.h"

namespace fwtest {
namespace {

// Checks every property answer the plugin gives against expected rows from property_table: for
// each object, selector and scope, what HasProperty reports, whether the property is settable, its
// data size and, where checked, its value. Row and Value hold those expectations. Text adds how a
// returned CFString reference is expected to be owned, and Unchecked marks rows whose value is not
// compared here. Each PropertyTest registers the bundle and initializes a PluginHost first, then
// clears the bundles afterwards, so every test starts from the initial state. The other tests
// cover unlisted selectors, null pointers, short buffers, list truncation, qualifier lookups and
// values read from the bundle, and several compare the live object count before and after to show
// the calls leave nothing alive.
enum class Ref { Created, Constant, Retained };
// Expected string answer: the text the returned CFString must hold, and in kind how its reference
// must be owned, which check_value tests differently per case.
struct Text {
    const char* text;
    Ref kind;
};
// Marks rows whose value check_value skips; their presence, settable flag and size are still
// compared, and FormatsRatesAndLayout and the qualifier tests read some of them.
struct Unchecked {};
using Value = std::variant<Unchecked, UInt32, Float32, Float64, std::vector<UInt32>, Text>;

// One expected answer for an object, selector and scope; has is what HasProperty must return,
// while the settable, size and get checks expect status 0 even where has is false.
struct Row {
    AudioObjectID object;
    UInt32 selector;
    UInt32 scope;
    bool has;
    bool settable;
    // Byte count the size query must report and that a get with ample room must return, e.g. 8 for
    // a two-ID list or a CFString reference.
    UInt32 size;
    Value value;
};

// Label for SCOPED_TRACE so a failing expectation names the row it came from.
std::string describe(const Row& row) {
    return "object " + std::to_string(row.object) + " " + code_text(row.selector) + " scope " +
           code_text(row.scope);
}

using Ids = std::vector<UInt32>;

// Rows shared by every stream and control, then each class's own.
void add_common(std::vector<Row>& rows, AudioObjectID object, UInt32 base, UInt32 cls) {
    rows.push_back({object, c("bcls"), kGlobal, true, false, 4, base});
    rows.push_back({object, c("clas"), kGlobal, true, false, 4, cls});
    // Streams and controls report 3 here, while the plugin object reports 0 and the box and
    // devices report 1.
    rows.push_back({object, c("stdv"), kGlobal, true, false, 4, UInt32{3}});
    // An empty list reports size 0, and check_value then copies nothing into the empty vector.
    rows.push_back({object, c("ownd"), kGlobal, true, false, 0, Ids{}});
}

// Controls add their scope and element to the common rows; the volume and mute pairs take input
// for the first ID and output for the second.
void add_control(std::vector<Row>& rows, AudioObjectID object, UInt32 base, UInt32 cls,
                 UInt32 scope) {
    add_common(rows, object, base, cls);
    rows.push_back({object, c("cscp"), kGlobal, true, false, 4, scope});
    rows.push_back({object, c("celm"), kGlobal, true, false, 4, UInt32{0}});
}

// The initial state, right after Initialize with empty storage.
std::vector<Row> property_table() {
    // Objects 1 and 2 come first; the loops below add both devices, both streams, the controls 5
    // to 10 and the clock control 11 under the same rules.
    std::vector<Row> rows = {
        {1, c("bcls"), kGlobal, true, false, 4, c("aobj")},
        {1, c("clas"), kGlobal, true, false, 4, c("aplg")},
        {1, c("stdv"), kGlobal, true, false, 4, UInt32{0}},
        {1, c("lmak"), kGlobal, true, false, 8, Text{"Apple Inc.", Ref::Constant}},
        {1, c("ownd"), kGlobal, true, false, 8, Ids{2, 3}},
        {1, c("box#"), kGlobal, true, false, 4, Ids{2}},
        {1, c("uidb"), kGlobal, true, false, 4, Unchecked{}},
        {1, c("dev#"), kGlobal, true, false, 8, Ids{3, 12}},
        {1, c("uidd"), kGlobal, true, false, 4, Unchecked{}},
        {1, c("rsrc"), kGlobal, true, false, 8, Text{"", Ref::Constant}},

        {2, c("bcls"), kGlobal, true, false, 4, c("aobj")},
        {2, c("clas"), kGlobal, true, false, 4, c("abox")},
        {2, c("stdv"), kGlobal, true, false, 4, UInt32{1}},
        {2, c("lnam"), kGlobal, true, true, 8, Text{"ferrowave Mic Box", Ref::Retained}},
        {2, c("lmod"), kGlobal, true, false, 8, Text{"ferrowave", Ref::Constant}},
        {2, c("lmak"), kGlobal, true, false, 8, Text{"ferrowave", Ref::Constant}},
        {2, c("ownd"), kGlobal, true, false, 0, Ids{}},
        {2, c("iden"), kGlobal, true, true, 4, UInt32{0}},
        {2, c("snum"), kGlobal, true, false, 8,
         Text{"dd658747-4b9a-4de8-a001-c6a2ef1bb235", Ref::Constant}},
        {2, c("fwvn"), kGlobal, true, false, 8, Text{FW_MIC_VERSION, Ref::Retained}},
        {2, c("buid"), kGlobal, true, false, 8, Text{"ferrowave_UID", Ref::Created}},
        {2, c("tran"), kGlobal, true, false, 4, c("virt")},
        {2, c("bhau"), kGlobal, true, false, 4, UInt32{1}},
        {2, c("bhvi"), kGlobal, true, false, 4, UInt32{0}},
        {2, c("bhmi"), kGlobal, true, false, 4, UInt32{0}},
        {2, c("bpro"), kGlobal, true, false, 4, UInt32{0}},
        {2, c("bxon"), kGlobal, true, true, 4, UInt32{1}},
        {2, c("bxof"), kGlobal, true, false, 4, UInt32{0}},
        {2, c("bdv#"), kGlobal, true, false, 8, Ids{3, 12}},
    };
    // Both devices share their streams and controls 4 to 9; only device 3 also owns 10 and 11, and
    // only device 12 is hidden.
    for (AudioObjectID device : {3u, 12u}) {
        const bool mic = device == 3;
        // Appends a row for the current device, so every row in this loop carries its object ID
        // without repeating it.
        auto add = [&](UInt32 selector, UInt32 scope, bool has, bool settable, UInt32 size,
                       Value value) {
            rows.push_back({device, selector, scope, has, settable, size, std::move(value)});
        };
        add(c("bcls"), kGlobal, true, false, 4, c("aobj"));
        add(c("clas"), kGlobal, true, false, 4, c("adev"));
        add(c("stdv"), kGlobal, true, false, 4, UInt32{1});
        add(c("lnam"), kGlobal, true, false, 8,
            Text{mic ? "ferrowave Mic" : "ferrowave Mirror", Ref::Created});
        add(c("lmak"), kGlobal, true, false, 8, Text{"ferrowave", Ref::Constant});
        add(c("uid "), kGlobal, true, false, 8,
            Text{mic ? "ferrowave_UID" : "ferrowave_2_UID", Ref::Created});
        add(c("muid"), kGlobal, true, false, 8, Text{"ferrowave_ModelUID", Ref::Created});
        add(c("tran"), kGlobal, true, false, 4, c("virt"));
        // The list holds the device's own ID, so it is 4 bytes long.
        add(c("akin"), kGlobal, true, false, 4, Ids{device});
        add(c("clkd"), kGlobal, true, false, 4, UInt32{0});
        add(c("livn"), kGlobal, true, false, 4, UInt32{1});
        add(c("goin"), kGlobal, true, false, 4, UInt32{0});
        add(c("nsrt"), kGlobal, true, true, 8, Float64{48000.0});
        // 208 bytes is 13 AudioValueRange items of 16 bytes each, one per rate listed in
        // FormatsRatesAndLayout.
        add(c("nsr#"), kGlobal, true, false, 208, Unchecked{});
        add(c("icon"), kGlobal, true, false, 8, Unchecked{});
        // Device 3 reports 0 and device 12 reports 1.
        add(c("hidn"), kGlobal, true, false, 4, UInt32{mic ? 0u : 1u});
        add(c("ring"), kGlobal, true, false, 4, UInt32{16384});
        // Input or output scope only for HasProperty; answered in any scope.
        for (UInt32 scope : {kGlobal, kInput, kOutput, kWildcard}) {
            const bool has = scope == kInput || scope == kOutput;
            add(c("dflt"), scope, has, false, 4, UInt32{1});
            add(c("sflt"), scope, has, false, 4, UInt32{0});
            add(c("ltnc"), scope, has, false, 4, UInt32{0});
            add(c("saft"), scope, has, false, 4, UInt32{0});
            // Two channel numbers at 4 bytes each; ListsAreCutToWholeItems shows this record is
            // refused unless both fit.
            add(c("dch2"), scope, has, false, 8, Ids{1, 2});
            // 52 bytes is a 12-byte AudioChannelLayout header plus two 20-byte channel
            // descriptions, matching the layout read in FormatsRatesAndLayout.
            add(c("srnd"), scope, has, false, 52, Unchecked{});
        }
        // Owned lists differ per scope: input covers 4 to 6, output starts at 7, global joins
        // both, and the wildcard scope gives an empty list.
        const Ids owned_global = mic ? Ids{4, 5, 6, 7, 8, 9, 10, 11} : Ids{4, 5, 6, 7, 8, 9};
        const Ids owned_output = mic ? Ids{7, 8, 9, 10} : Ids{7, 8, 9};
        const Ids controls_global = mic ? Ids{5, 6, 8, 9, 11} : Ids{5, 6, 8, 9};
        const std::pair<UInt32, Ids> owned[] = {
            {kGlobal, owned_global}, {kInput, {4, 5, 6}}, {kOutput, owned_output}, {kWildcard, {}}};
        const std::pair<UInt32, Ids> streams[] = {
            {kGlobal, {4, 7}}, {kInput, {4}}, {kOutput, {7}}, {kWildcard, {}}};
        const std::pair<UInt32, Ids> controls[] = {
            {kGlobal, controls_global}, {kInput, {5, 6}}, {kOutput, {8, 9}}, {kWildcard, {}}};
        for (const auto& [scope, ids] : owned) {
            // Size follows the list length, e.g. device 3 in global scope owns 8 IDs, so 32 bytes.
            add(c("ownd"), scope, true, false, UInt32(ids.size() * 4), ids);
        }
        for (const auto& [scope, ids] : streams) {
            add(c("stm#"), scope, true, false, UInt32(ids.size() * 4), ids);
        }
        for (const auto& [scope, ids] : controls) {
            add(c("ctrl"), scope, true, false, UInt32(ids.size() * 4), ids);
        }
    }
    // Stream 4 is the input stream (direction 1) and stream 7 the output stream (direction 0).
    for (AudioObjectID stream : {4u, 7u}) {
        const bool input = stream == 4;
        add_common(rows, stream, c("aobj"), c("astr"));
        rows.push_back({stream, c("sact"), kGlobal, true, true, 4, UInt32{1}});
        rows.push_back({stream, c("sdir"), kGlobal, true, false, 4, UInt32{input ? 1u : 0u}});
        rows.push_back({stream, c("term"), kGlobal, true, false, 4, input ? c("micr") : c("spkr")});
        rows.push_back({stream, c("schn"), kGlobal, true, false, 4, UInt32{1}});
        rows.push_back({stream, c("ltnc"), kGlobal, true, false, 4, UInt32{0}});
        // 40 bytes is one AudioStreamBasicDescription.
        rows.push_back({stream, c("sfmt"), kGlobal, true, true, 40, Unchecked{}});
        rows.push_back({stream, c("pft "), kGlobal, true, true, 40, Unchecked{}});
        // 728 bytes is 13 AudioStreamRangedDescription items of 56 bytes, a 40-byte format plus a
        // 16-byte rate range.
        rows.push_back({stream, c("sfma"), kGlobal, true, false, 728, Unchecked{}});
        rows.push_back({stream, c("pfta"), kGlobal, true, false, 728, Unchecked{}});
    }
    // Volume controls default to a scalar of 1.0 and a decibel value of 0.0, and both are
    // writable.
    for (AudioObjectID volume : {5u, 8u}) {
        add_control(rows, volume, c("levl"), c("vlme"), volume == 5 ? kInput : kOutput);
        rows.push_back({volume, c("lcsv"), kGlobal, true, true, 4, Float32{1.0f}});
        rows.push_back({volume, c("lcdv"), kGlobal, true, true, 4, Float32{0.0f}});
        rows.push_back({volume, c("lcdr"), kGlobal, true, false, 16, Unchecked{}});
        rows.push_back({volume, c("lcsd"), kGlobal, true, false, 4, Unchecked{}});
        rows.push_back({volume, c("lcds"), kGlobal, true, false, 4, Unchecked{}});
    }
    for (AudioObjectID mute : {6u, 9u}) {
        add_control(rows, mute, c("togl"), c("mute"), mute == 6 ? kInput : kOutput);
        rows.push_back({mute, c("bcvl"), kGlobal, true, true, 4, UInt32{0}});
    }
    // Object 10 exists only under device 3 and is answered in output scope.
    add_control(rows, 10, c("span"), c("span"), kOutput);
    rows.push_back({10, c("spcv"), kGlobal, true, true, 4, Float32{0.5f}});
    // Object 11 is in global scope; its item list holds 0 and 1, the two items whose names
    // ClockSourceItemNames reads.
    add_control(rows, 11, c("slct"), c("clck"), kGlobal);
    rows.push_back({11, c("scci"), kGlobal, true, true, 4, UInt32{0}});
    rows.push_back({11, c("scai"), kGlobal, true, false, 8, Ids{0, 1}});
    rows.push_back({11, c("scin"), kGlobal, true, false, 8, Unchecked{}});
    return rows;
}

// Fixture giving each test a freshly initialized host backed by the registered mic bundle.
class PropertyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundle is registered before initialize, and an ASSERT failure here stops the test
        // before any property is read.
        ASSERT_TRUE(fwp::register_bundle(FW_MIC_BUNDLE));
        ASSERT_EQ(host.initialize(), 0);
    }
    // Clearing bundles keeps a registration from one test out of the next, including tests that
    // cleared it early themselves.
    void TearDown() override { fwp::clear_bundles(); }

    // Declared in the fixture, so each test gets a new host and no state carries over between
    // tests.
    PluginHost host;
};

// Reads the row's property with a 1024-byte buffer, checks the returned size, then decodes the
// bytes by the type the row expects.
void check_value(PluginHost& host, const Row& row) {
    alignas(8) unsigned char data[1024];
    // Filling with 0xAB makes bytes the get never wrote stand out from real data.
    std::memset(data, 0xAB, sizeof data);
    UInt32 got = 0;
    ASSERT_EQ(host.get(row.object, row.selector, sizeof data, data, got, row.scope), 0);
    EXPECT_EQ(got, row.size);
    if (const auto* u = std::get_if<UInt32>(&row.value)) {
        UInt32 v;
        std::memcpy(&v, data, 4);
        EXPECT_EQ(v, *u) << code_text(v);
    } else if (const auto* f = std::get_if<Float32>(&row.value)) {
        Float32 v;
        std::memcpy(&v, data, 4);
        EXPECT_FLOAT_EQ(v, *f);
    } else if (const auto* d = std::get_if<Float64>(&row.value)) {
        Float64 v;
        std::memcpy(&v, data, 8);
        EXPECT_EQ(v, *d);
    } else if (const auto* ids = std::get_if<Ids>(&row.value)) {
        // The ID count comes from the returned size, e.g. 8 bytes gives two IDs, so a short answer
        // fails the compare.
        Ids v(got / 4);
        if (!v.empty()) std::memcpy(v.data(), data, got);
        EXPECT_EQ(v, *ids);
    } else if (const auto* text = std::get_if<Text>(&row.value)) {
        CFStringRef v;
        std::memcpy(&v, data, sizeof v);
        EXPECT_EQ(fwp::string_text(v), text->text);
        switch (text->kind) {
            // A constant answer must be the very same object as the literal, compared by pointer.
            case Ref::Constant:
                EXPECT_EQ(v, CFSTR(text->text));
                break;
            // A created answer belongs to the caller alone, so its count is 1 and this release
            // must bring it to zero.
            case Ref::Created:
                EXPECT_EQ(CFGetRetainCount(v), 1);
                CFRelease(v);
                break;
            // A retained answer is also held by the plugin, so the count is at least 2; the test
            // releases only its own reference.
            case Ref::Retained:
                EXPECT_GE(CFGetRetainCount(v), 2);
                CFRelease(v);
                break;
        }
    }
}

TEST_F(PropertyTest, EveryRowAnswersAsTheTableSays) {
    // Counting objects before the sweep shows every string the sweep gets back is released by the
    // end.
    const long live = fwp::live_object_count();
    for (const Row& row : property_table()) {
        SCOPED_TRACE(describe(row));
        EXPECT_EQ(host.has(row.object, row.selector, row.scope), row.has);
        // 0xFF and the 0xFFFF below are markers: a call that returns 0 without writing its answer
        // fails the compare.
        Boolean settable = 0xFF;
        EXPECT_EQ(host.settable(row.object, row.selector, settable, row.scope), 0);
        EXPECT_EQ(settable, row.settable);
        UInt32 size = 0xFFFF;
        EXPECT_EQ(host.size(row.object, row.selector, size, row.scope), 0);
        EXPECT_EQ(size, row.size);
        // Rows marked Unchecked still had their presence, settable flag and size checked above.
        if (!std::holds_alternative<Unchecked>(row.value)) check_value(host, row);
    }
    // Created values were released by the checks; nothing else was made.
    EXPECT_EQ(fwp::live_object_count(), live);
}

TEST_F(PropertyTest, SelectorsWithoutARowAreUnknown) {
    const std::vector<Row> rows = property_table();
    // Extra selectors are added beside those from the table; 'lnam' is listed for some objects
    // only, so it is probed on the rest.
    std::set<UInt32> selectors = {c("xxxx"), 0, c("****"), c("lnam"), c("vers")};
    for (const Row& row : rows) selectors.insert(row.selector);
    // Matches object and selector only, so a pair listed in any scope is skipped here for all
    // scopes.
    auto listed = [&](AudioObjectID object, UInt32 selector) {
        for (const Row& row : rows) {
            if (row.object == object && row.selector == selector) return true;
        }
        return false;
    };
    // IDs 0 and 13 lie outside the 1 to 12 range the table uses, so they test unknown objects.
    for (AudioObjectID object = 0; object <= 13; ++object) {
        const bool exists = object >= 1 && object <= 12;
        for (UInt32 selector : selectors) {
            if (listed(object, selector)) continue;
            SCOPED_TRACE("object " + std::to_string(object) + " " + code_text(selector));
            // A known object answers with the unknown-property error, while an unknown object
            // answers with the bad-object error for every query.
            const OSStatus missing =
                exists ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
            EXPECT_FALSE(host.has(object, selector));
            Boolean flag = 0;
            EXPECT_EQ(host.settable(object, selector, flag), missing);
            UInt32 size = 0;
            EXPECT_EQ(host.size(object, selector, size), missing);
            alignas(8) unsigned char data[64];
            UInt32 got = 0;
            EXPECT_EQ(host.get(object, selector, sizeof data, data, got), missing);
            const UInt32 value = 1;
            EXPECT_EQ(host.set(object, selector, 4, &value), missing);
        }
    }
    // Writes to listed selectors that are not settable are unknown too.
    for (const Row& row : rows) {
        // Writable rows are skipped; every other listed property must refuse a write of its own
        // size with the unknown-property error.
        if (row.settable) continue;
        SCOPED_TRACE(describe(row));
        alignas(8) unsigned char data[1024] = {};
        EXPECT_EQ(host.set(row.object, row.selector, row.size, data),
                  kAudioHardwareUnknownPropertyError);
    }
}

TEST_F(PropertyTest, MissingPointersAreIllegal) {
    // These calls go straight through the driver's call table so that null pointers reach the
    // plugin without the host's wrappers filling them.
    auto& calls = host.calls();
    const auto driver = host.driver();
    const AudioObjectPropertyAddress address{c("clas"), kGlobal, 0};
    UInt32 size = 0;
    Boolean flag = 0;
    UInt32 data = 0;
    EXPECT_FALSE(calls.HasProperty(driver, 1, 0, nullptr));
    EXPECT_EQ(calls.IsPropertySettable(driver, 1, 0, nullptr, &flag),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(calls.IsPropertySettable(driver, 1, 0, &address, nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(calls.GetPropertyDataSize(driver, 1, 0, &address, 0, nullptr, nullptr),
              kAudioHardwareIllegalOperationError);
    // Object 99 does not exist, yet the null address gives the illegal-operation error, so the
    // pointer check comes before the object check.
    EXPECT_EQ(calls.GetPropertyDataSize(driver, 99, 0, nullptr, 0, nullptr, &size),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(calls.GetPropertyData(driver, 1, 0, &address, 0, nullptr, 4, nullptr, &data),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(calls.GetPropertyData(driver, 1, 0, &address, 0, nullptr, 4, &size, nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(calls.SetPropertyData(driver, 2, 0, nullptr, 0, nullptr, 4, &data),
              kAudioHardwareIllegalOperationError);
    struct Case {
        AudioObjectID object;
        UInt32 selector;
        UInt32 size;
    };
    // Each writable property gets a write with null data at its proper size; each must fail before
    // it changes anything.
    const Case writes[] = {{2, c("lnam"), 8},  {2, c("bxon"), 4},  {3, c("nsrt"), 8},
                           {12, c("nsrt"), 8}, {4, c("sfmt"), 40}, {7, c("sact"), 4},
                           {5, c("lcsv"), 4},  {8, c("lcdv"), 4},  {6, c("bcvl"), 4},
                           {10, c("spcv"), 4}, {11, c("scci"), 4}};
    for (const Case& w : writes) {
        SCOPED_TRACE(std::to_string(w.object) + " " + code_text(w.selector));
        EXPECT_EQ(host.set(w.object, w.selector, w.size, nullptr),
                  kAudioHardwareIllegalOperationError);
    }
    // No failed call may send a change notification.
    EXPECT_TRUE(host.notifications().empty());
}

TEST_F(PropertyTest, SingleValuesNeedRoomForAllOfThem) {
    for (const Row& row : property_table()) {
        // Skips ID lists, empty rows and the list-like 'nsr#', 'sfma', 'pfta', and also 'scin',
        // 'uidb' and 'uidd', which need a qualifier; requiring size > 0 keeps size - 1 from
        // wrapping around.
        const bool single = row.size > 0 && !std::holds_alternative<Ids>(row.value) &&
                            row.selector != c("nsr#") && row.selector != c("sfma") &&
                            row.selector != c("pfta") && row.selector != c("scin") &&
                            row.selector != c("uidb") && row.selector != c("uidd");
        if (!single) continue;
        SCOPED_TRACE(describe(row));
        alignas(8) unsigned char data[64];
        std::memset(data, 0xAB, sizeof data);
        // A marker value proves the failed get leaves the returned size untouched.
        UInt32 got = 0x1234;
        // Room one byte short, e.g. 7 for an 8-byte value, must be refused as a whole rather than
        // partly filled.
        EXPECT_EQ(host.get(row.object, row.selector, row.size - 1, data, got, row.scope),
                  kAudioHardwareBadPropertySizeError);
        EXPECT_EQ(got, 0x1234u);
        // No byte may be written on refusal.
        for (unsigned char byte : data) ASSERT_EQ(byte, 0xAB);
    }
}

TEST_F(PropertyTest, ListsAreCutToWholeItems) {
    struct Case {
        AudioObjectID object;
        UInt32 selector;
        UInt32 scope;
        UInt32 room;
        UInt32 size;
    };
    // Each case gives room and the size expected back: room 7 for 4-byte IDs returns 4, room 10
    // returns 8, room 40 for 16-byte ranges returns 32, room 100 for 56-byte formats returns 56,
    // and room below one item returns 0.
    const Case cases[] = {
        {1, c("ownd"), kGlobal, 4, 4},      {1, c("ownd"), kGlobal, 7, 4},
        {1, c("ownd"), kGlobal, 8, 8},      {1, c("dev#"), kGlobal, 3, 0},
        {3, c("ownd"), kGlobal, 10, 8},     {3, c("ctrl"), kOutput, 0, 0},
        {12, c("stm#"), kGlobal, 5, 4},     {3, c("akin"), kGlobal, 3, 0},
        {3, c("dch2"), kGlobal, 7, 0},      {3, c("nsr#"), kGlobal, 40, 32},
        {3, c("nsr#"), kGlobal, 4096, 208}, {4, c("sfma"), kGlobal, 100, 56},
        {7, c("pfta"), kGlobal, 55, 0},     {11, c("scai"), kGlobal, 4, 4},
        {11, c("scai"), kGlobal, 7, 4},     {2, c("bdv#"), kGlobal, 4, 4},
        {2, c("bdv#"), kGlobal, 7, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.object) + " " + code_text(k.selector) + " room " +
                     std::to_string(k.room));
        alignas(8) unsigned char data[4096];
        UInt32 got = 0xFFFF;
        // 'dch2' is a record of two channels: it needs room for both.
        const OSStatus expected = k.selector == c("dch2") ? kAudioHardwareBadPropertySizeError : 0;
        EXPECT_EQ(host.get(k.object, k.selector, k.room, data, got, k.scope), expected);
        // On a refusal the returned size is not compared.
        if (expected == 0) {
            EXPECT_EQ(got, k.size);
        }
    }
    // The box's device list refuses a room under one ID while it has devices, not when empty.
    alignas(8) unsigned char data[16];
    UInt32 got = 0;
    // Room 3 is under one 4-byte ID, and the box still has its two devices here.
    EXPECT_EQ(host.get(2, c("bdv#"), 3, data, got), kAudioHardwareBadPropertySizeError);
    const UInt32 off = 0;
    // Writing 0 to 'bxon' empties the box's device list; the reads below show the plugin's device
    // list and size follow, while its owned list keeps the box.
    ASSERT_EQ(host.write(2, c("bxon"), off), 0);
    EXPECT_EQ(host.get(2, c("bdv#"), 0, data, got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(host.read_ids(2, c("bdv#")), Ids{});
    // The plugin still owns the box with ID 2 and drops only the devices from its owned list.
    EXPECT_EQ(host.read_ids(1, c("ownd")), Ids{2});
    UInt32 size = 0xFF;
    EXPECT_EQ(host.size(1, c("dev#"), size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(host.size(1, c("ownd"), size), 0);
    EXPECT_EQ(size, 4u);
}

TEST_F(PropertyTest, UidTranslation) {
    // Qualifiers are made before the live count is taken, so only objects made by the lookups
    // would change it.
    CFStringRef mic = CFStringCreateWithCString(nullptr, "ferrowave_UID", kCFStringEncodingUTF8);
    CFStringRef mirror = CFStringCreateWithCString(nullptr, "ferrowave_2_UID", 0);
    CFStringRef upper = CFStringCreateWithCString(nullptr, "FERROWAVE_UID", 0);
    CFStringRef nothing = nullptr;
    const int32_t seven = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
    const long live = fwp::live_object_count();
    struct Case {
        const char* name;
        CFTypeRef qualifier;
        AudioObjectID box;
        AudioObjectID device;
    };
    const Case cases[] = {
        {"mic", mic, 2, 3},      {"mirror", mirror, 0, 12},      {"upper case", upper, 0, 0},
        {"null", nothing, 0, 0}, {"not a string", number, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each qualifier is looked up under both selectors, 'uidb' for the box ID and 'uidd' for
        // the device ID, and an unmatched qualifier must give 0.
        for (auto [selector, expected] : {std::pair{c("uidb"), k.box}, {c("uidd"), k.device}}) {
            AudioObjectID out = 99;
            UInt32 got = 0;
            // The qualifier is a pointer to one CFStringRef, so its size is 8; the mic UID finds
            // box 2 and device 3, the mirror UID finds only device 12, and the case-changed, null
            // and number qualifiers find nothing with status 0.
            EXPECT_EQ(host.get(1, selector, 4, &out, got, kGlobal, 8, &k.qualifier), 0);
            EXPECT_EQ(got, 4u);
            EXPECT_EQ(out, expected);
        }
    }
    for (UInt32 selector : {c("uidb"), c("uidd")}) {
        SCOPED_TRACE(code_text(selector));
        AudioObjectID out = 0;
        UInt32 got = 0;
        // A 4-byte qualifier is refused with the size error even though it points at a valid
        // string.
        EXPECT_EQ(host.get(1, selector, 4, &out, got, kGlobal, 4, &mic),
                  kAudioHardwareBadPropertySizeError);
        // A missing qualifier is refused with the size error, not an illegal-operation error.
        EXPECT_EQ(host.get(1, selector, 4, &out, got, kGlobal, 8, nullptr),
                  kAudioHardwareBadPropertySizeError);
        // Room 3 cannot hold one 4-byte object ID.
        EXPECT_EQ(host.get(1, selector, 3, &out, got, kGlobal, 8, &mic),
                  kAudioHardwareBadPropertySizeError);
    }
    // The lookups create nothing that outlives them; the test's own strings are released only
    // after this check.
    EXPECT_EQ(fwp::live_object_count(), live);
    for (CFTypeRef made :
         {CFTypeRef(mic), CFTypeRef(mirror), CFTypeRef(upper), CFTypeRef(number)}) {
        CFRelease(made);
    }
}

TEST_F(PropertyTest, FormatsRatesAndLayout) {
    for (AudioObjectID stream : {4u, 7u}) {
        for (UInt32 selector : {c("sfmt"), c("pft ")}) {
            SCOPED_TRACE(std::to_string(stream) + code_text(selector));
            // Both the current and the physical format read the same values on both streams.
            const auto format = host.read<AudioStreamBasicDescription>(stream, selector);
            EXPECT_EQ(format.mSampleRate, 48000.0);
            EXPECT_EQ(format.mFormatID, c("lpcm"));
            // 9 is the float flag plus the packed flag; 8 bytes per frame is 2 channels of 32
            // bits.
            EXPECT_EQ(format.mFormatFlags, 9u);
            EXPECT_EQ(format.mBytesPerPacket, 8u);
            EXPECT_EQ(format.mFramesPerPacket, 1u);
            EXPECT_EQ(format.mBytesPerFrame, 8u);
            EXPECT_EQ(format.mChannelsPerFrame, 2u);
            EXPECT_EQ(format.mBitsPerChannel, 32u);
            EXPECT_EQ(format.mReserved, 0u);
        }
    }
    const double rates[] = {8000,   16000,  24000,  44100,  48000,  88200, 96000,
                            176400, 192000, 352800, 384000, 705600, 768000};
    // Arrays hold 14 items so the returned size proves the list stops at exactly 13 rather than
    // filling the room.
    AudioValueRange ranges[14];
    UInt32 got = 0;
    ASSERT_EQ(host.get(12, c("nsr#"), sizeof ranges, ranges, got), 0);
    ASSERT_EQ(got, 13 * sizeof(AudioValueRange));
    AudioStreamRangedDescription formats[14];
    ASSERT_EQ(host.get(4, c("sfma"), sizeof formats, formats, got), 0);
    ASSERT_EQ(got, 13 * sizeof(AudioStreamRangedDescription));
    for (int i = 0; i < 13; ++i) {
        SCOPED_TRACE(rates[i]);
        EXPECT_EQ(ranges[i].mMinimum, rates[i]);
        EXPECT_EQ(ranges[i].mMaximum, rates[i]);
        EXPECT_EQ(formats[i].mFormat.mSampleRate, rates[i]);
        EXPECT_EQ(formats[i].mFormat.mChannelsPerFrame, 2u);
        EXPECT_EQ(formats[i].mFormat.mFormatFlags, 9u);
        EXPECT_EQ(formats[i].mFormat.mReserved, 0u);
        EXPECT_EQ(formats[i].mSampleRateRange.mMinimum, rates[i]);
        EXPECT_EQ(formats[i].mSampleRateRange.mMaximum, rates[i]);
    }

    // Read in output scope on device 3; two descriptions labelled 1 and 2 with zeroed bitmap, tag
    // and coordinates.
    const auto layout = host.read<AudioChannelLayoutOf<2>>(3, c("srnd"), kOutput);
    EXPECT_EQ(layout.mChannelLayoutTag, 0u);
    EXPECT_EQ(layout.mChannelBitmap, 0u);
    EXPECT_EQ(layout.mNumberChannelDescriptions, 2u);
    for (UInt32 i = 0; i < 2; ++i) {
        EXPECT_EQ(layout.mChannelDescriptions[i].mChannelLabel, i + 1);
        EXPECT_EQ(layout.mChannelDescriptions[i].mChannelFlags, 0u);
        for (Float32 coordinate : layout.mChannelDescriptions[i].mCoordinates) {
            EXPECT_EQ(coordinate, 0.0f);
        }
    }
    // The output volume's decibel range runs from -64 to 0.
    const auto range = host.read<AudioValueRange>(8, c("lcdr"));
    EXPECT_EQ(range.mMinimum, -64.0);
    EXPECT_EQ(range.mMaximum, 0.0);
}

TEST_F(PropertyTest, ClockSourceItemNames) {
    struct Case {
        UInt32 item;
        UInt32 qualifier_size;
        UInt32 room;
        OSStatus status;
        const char* name;
    };
    // Only a 4-byte qualifier naming item 0 or 1 gets a name; item 2 is an illegal operation,
    // qualifier sizes 2 and 8 and room 7 are size errors.
    const Case cases[] = {
        {0, 4, 8, 0, "Internal Fixed"},
        {1, 4, 8, 0, "Internal Adjustable"},
        {2, 4, 8, kAudioHardwareIllegalOperationError, nullptr},
        {0, 2, 8, kAudioHardwareBadPropertySizeError, nullptr},
        {0, 8, 8, kAudioHardwareBadPropertySizeError, nullptr},
        {0, 4, 7, kAudioHardwareBadPropertySizeError, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.item) + "/" + std::to_string(k.qualifier_size));
        // Held in 8 bytes so the 8-byte qualifier case reads initialized memory; with size 4 only
        // the first 4 bytes are passed.
        UInt64 qualifier = k.item;
        CFStringRef name = nullptr;
        UInt32 got = 0;
        EXPECT_EQ(
            host.get(11, c("scin"), k.room, &name, got, kGlobal, k.qualifier_size, &qualifier),
            k.status);
        // Names are compared by pointer against the literal, so they must be constant strings.
        if (k.name != nullptr) {
            EXPECT_EQ(name, CFSTR(k.name));
            EXPECT_EQ(got, 8u);
        }
    }
    CFStringRef name = nullptr;
    UInt32 got = 0;
    // A null qualifier with a valid size is still refused with the size error.
    EXPECT_EQ(host.get(11, c("scin"), 8, &name, got, kGlobal, 4, nullptr),
              kAudioHardwareBadPropertySizeError);
}

TEST_F(PropertyTest, BundleValues) {
    // With the bundle registered, the version equals the build's version string.
    EXPECT_EQ(host.read_string(2, c("fwvn")), FW_MIC_VERSION);
    // The icon is the bundle's resources folder; without the bundle it is not found.
    EXPECT_EQ(std::filesystem::path(host.read_string(3, c("icon"))),
              std::filesystem::path(FW_MIC_BUNDLE) / "Contents" / "Resources");
    CFURLRef icon = nullptr;
    UInt32 got = 0;
    // Clearing the bundles makes the bundle-based properties fail with the unspecified error
    // instead of returning stale values.
    fwp::clear_bundles();
    CFStringRef version = nullptr;
    EXPECT_EQ(host.get(2, c("fwvn"), 8, &version, got), kAudioHardwareUnspecifiedError);
    EXPECT_EQ(host.get(12, c("icon"), 8, &icon, got), kAudioHardwareUnspecifiedError);
}

TEST(PropertyBundle, IconIsTheResourcesFolder) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the trailing XXXXXX, so each run gets its own folder.
    char pattern[] = "/tmp/fwmic-bundle-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    const fs::path bundle = root / "ferrowave-mic.driver";
    fs::create_directories(bundle / "Contents" / "Resources");
    {
        std::ofstream plist(bundle / "Contents" / "Info.plist");
        // The version holds an escaped ampersand, so the expected "9.8 & 7" shows the entity is
        // decoded.
        plist << "<plist><dict><key>CFBundleIdentifier</key>\n<string>com.ferrowave.desktop.mic"
                 "</string><key>CFBundleShortVersionString</key><string>9.8 &amp; 7</string>"
                 "</dict></plist>";
    }
    ASSERT_TRUE(fwp::register_bundle(bundle.string()));
    // Outside the fixture, the host is initialized only after this test's own bundle is
    // registered.
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    // Counted after initialize, so only objects left over by the two reads would change it.
    const long live = fwp::live_object_count();
    EXPECT_EQ(fs::path(host.read_string(3, c("icon"))), bundle / "Contents" / "Resources");
    EXPECT_EQ(host.read_string(2, c("fwvn")), "9.8 & 7");
    EXPECT_EQ(fwp::live_object_count(), live);
    // Bundles are cleared before the folder is removed, so no registration points at a deleted
    // path.
    fwp::clear_bundles();
    fs::remove_all(root);
}

}  // namespace
}  // namespace fwtest
