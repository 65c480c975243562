// Property writes: stored values, notifications, storage and configuration requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "plugin_host.h"

namespace fwtest {
namespace {

// Property writes go through PluginHost to numbered objects (2 is the box, 1 the plug-in's device
// list, 3 and 12 devices, 4 and 7 streams, 5, 6 and 8 to 11 controls), and each test checks four
// things the host records: read-back values, values kept in storage, notifications and
// configuration-change requests. Fixture tests start from an initialized host whose records were
// cleared, so every expectation counts only the test's own writes. Some tests also read the
// plug-in's own globals by name to check the values that writes derive.
constexpr Float32 kNaN = std::numeric_limits<Float32>::quiet_NaN();

class WriteTest : public ::testing::Test {
protected:
    // ASSERT inside SetUp ends the test at once if initialize fails, so no test body runs against
    // an unloaded plug-in.
    void SetUp() override {
        ASSERT_EQ(host.initialize(), 0);
        host.clear();
    }

    // Reads the linear gain the plug-in keeps internally, as opposed to the scalar or decibel
    // values the volume properties report.
    Float32 amplitude() {
        return host.variable<std::atomic<Float32>>("gVolume_Master_Value")->load();
    }

    PluginHost host;
};

// Writing 0 changes the box state, so the plug-in announces its device list on object 1 and the
// box's own properties on object 2.
TEST_F(WriteTest, BoxAcquiredIsStoredAndAnnounced) {
    const UInt32 off = 0;
    ASSERT_EQ(host.write(2, c("bxon"), off), 0);
    EXPECT_EQ(host.stored("box acquired"), kCFBooleanFalse);
    EXPECT_EQ(host.storage_writes(), 1);
    std::vector<Notification> notes = host.notifications();
    // The plug-in's device-list notice is queued; it may come before or after the box's.
    std::sort(notes.begin(), notes.end(),
              [](const Notification& a, const Notification& b) { return a.object < b.object; });
    EXPECT_EQ(notes, (std::vector<Notification>{{1, {c("dev#")}}, {2, {c("bxon"), c("bdv#")}}}));
    EXPECT_EQ(host.read<UInt32>(2, c("bxon")), 0u);

    // A second write of the same value is still accepted, but nothing is announced because nothing
    // changed.
    host.clear();
    ASSERT_EQ(host.write(2, c("bxon"), off), 0);
    EXPECT_EQ(host.storage_writes(), 1);
    EXPECT_TRUE(host.notifications().empty());

    // Any nonzero value counts as acquired: it is stored as true, reads back as 1, and both
    // devices 3 and 12 return to the list.
    const UInt32 five = 5;
    ASSERT_EQ(host.write(2, c("bxon"), five), 0);
    EXPECT_EQ(host.stored("box acquired"), kCFBooleanTrue);
    EXPECT_EQ(host.read_ids(1, c("dev#")), (std::vector<UInt32>{3, 12}));
    EXPECT_EQ(host.read<UInt32>(2, c("bxon")), 1u);

    // An 8-byte value is refused on size alone and leaves the acquired state as it was.
    const UInt64 wide = 0;
    EXPECT_EQ(host.write(2, c("bxon"), wide), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(host.read<UInt32>(2, c("bxon")), 1u);
}

// The stored value is read at initialize, so a box released in one load starts the next load with
// an empty device list.
TEST_F(WriteTest, BoxAcquiredOutlivesTheLoad) {
    const UInt32 off = 0;
    ASSERT_EQ(host.write(2, c("bxon"), off), 0);
    PluginHost next;
    next.store("box acquired", host.stored("box acquired"));
    ASSERT_EQ(next.initialize(), 0);
    EXPECT_EQ(next.read_ids(1, c("dev#")), std::vector<UInt32>{});
}

// The fake clock lets the test step time by hand, and the hook captures log lines in place of the
// system log.
TEST_F(WriteTest, IdentifyLogsAndAnnouncesTwoSecondsLater) {
    fwp::FakeHostClock clock({1, 1}, 1000);
    ClockGuard guard(clock);
    std::vector<std::pair<int, std::string>> lines;
    std::mutex lines_mutex;
    fwp::set_log_hook([&](int priority, const std::string& text) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(priority, text);
    });
    const std::string message =
        "The identify property has been set on the Box implemented by the ferrowave driver.";
    const uint16_t small = 1;
    // A 2-byte write is refused with a size error, yet it still produces a notice: three log lines
    // are expected for two accepted writes.
    EXPECT_EQ(host.write(2, c("iden"), small), kAudioHardwareBadPropertySizeError);
    const UInt32 value = 1;
    EXPECT_EQ(host.write(2, c("iden"), value), 0);
    EXPECT_EQ(host.write(2, c("iden"), value), 0);
    fwp::set_log_hook(nullptr);
    EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{
                         {LOG_NOTICE, message}, {LOG_NOTICE, message}, {LOG_NOTICE, message}}));
    // The identify value is never kept, so it reads back as 0 even after writes of 1.
    EXPECT_EQ(host.read<UInt32>(2, c("iden")), 0u);

    EXPECT_TRUE(host.notifications().empty());
    // One nanosecond short of two seconds nothing has arrived yet; the next nanosecond releases
    // both announcements.
    clock.advance(2 * NSEC_PER_SEC - 1);
    EXPECT_TRUE(host.notifications().empty());
    clock.advance(1);
    // Every accepted write notifies, even with the same value.
    EXPECT_EQ(host.notifications(),
              (std::vector<Notification>{{2, {c("iden")}}, {2, {c("iden")}}}));
    // No delayed work is left queued once both announcements have fired.
    EXPECT_EQ(fwp::dispatch_delayed_count(), 0);
}

// The count of live objects taken at the start is compared at the end to show the plug-in released
// every name it held.
TEST_F(WriteTest, BoxNameIsRetainedAndAnnounced) {
    const long live = fwp::live_object_count();
    CFStringRef name = CFStringCreateWithCString(nullptr, "Estúdio", kCFStringEncodingUTF8);
    ASSERT_EQ(host.write(2, c("lnam"), name), 0);
    // A retain count of 2 means the plug-in holds exactly one reference besides the caller's.
    EXPECT_EQ(CFGetRetainCount(name), 2);
    EXPECT_EQ(host.read_string(2, c("lnam")), "Estúdio");
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{2, {c("lnam")}}}));

    host.clear();
    // Rewriting the same string object still notifies, but the count stays at 2, so no second
    // reference is taken.
    ASSERT_EQ(host.write(2, c("lnam"), name), 0);
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{2, {c("lnam")}}}));
    EXPECT_EQ(CFGetRetainCount(name), 2);

    // A null or non-string name would be handed out later as a string: refused.
    host.clear();
    const int32_t seven = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
    const CFStringRef null_name = nullptr;
    EXPECT_EQ(host.write(2, c("lnam"), null_name), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host.write(2, c("lnam"), number), kAudioHardwareIllegalOperationError);
    // A 4-byte payload is shorter than a string reference and is refused before the pointer is
    // read.
    EXPECT_EQ(host.set(2, c("lnam"), 4, &name), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(host.read_string(2, c("lnam")), "Estúdio");
    EXPECT_TRUE(host.notifications().empty());
    CFRelease(number);

    CFStringRef other = CFSTR("Outra");
    ASSERT_EQ(host.write(2, c("lnam"), other), 0);
    // Replacing the name releases the reference the plug-in held, which brings the count back down
    // to the caller's one.
    EXPECT_EQ(CFGetRetainCount(name), 1);
    CFRelease(name);
    EXPECT_EQ(fwp::live_object_count(), live);
}

// Without initialize the box still reports a fixed default name.
TEST(WriteBoxName, DefaultNameBeforeInitialize) {
    PluginHost host;
    EXPECT_EQ(host.read_string(2, c("lnam")), "ferrowave Mic Box");
}

// A rate write through stream 12 turns into a request on device 3 (change 1) rather than an
// immediate change.
TEST_F(WriteTest, NominalRateWaitsForTheHost) {
    const Float64 rate = 44100.0;
    ASSERT_EQ(host.write(12, c("nsrt"), rate), 0);
    EXPECT_EQ(host.read<Float64>(3, c("nsrt")), 48000.0);
    EXPECT_EQ(host.requests(), (std::vector<ConfigRequest>{{3, 1}}));
    EXPECT_TRUE(host.notifications().empty());

    // Aborting drops the pending change; the Perform call that follows applies the rate to the
    // device and its streams.
    ASSERT_EQ(host.calls().AbortDeviceConfigurationChange(host.driver(), 3, 1, nullptr), 0);
    EXPECT_EQ(host.read<Float64>(3, c("nsrt")), 48000.0);
    ASSERT_EQ(host.calls().PerformDeviceConfigurationChange(host.driver(), 3, 1, nullptr), 0);
    EXPECT_EQ(host.read<Float64>(12, c("nsrt")), 44100.0);
    EXPECT_EQ(host.read<AudioStreamBasicDescription>(7, c("pft ")).mSampleRate, 44100.0);
    const auto* ticks = host.variable<std::atomic<Float64>>("gDevice_HostTicksPerFrame");
    // Host ticks per frame follow the new rate: 1e9 / 44100 ≈ 22675.7.
    EXPECT_DOUBLE_EQ(ticks->load(), 1.0e9 / 44100.0);
    EXPECT_TRUE(host.notifications().empty());

    host.clear();
    // Writing the rate already in effect is accepted without asking the host for anything.
    ASSERT_EQ(host.write(3, c("nsrt"), rate), 0);
    EXPECT_TRUE(host.requests().empty());
    // Rates outside the supported list, along with zero, negative, NaN and infinite rates, are all
    // refused as illegal.
    const Float64 bad_rates[] = {12345.0, 0.0, -48000.0, std::nan(""),
                                 std::numeric_limits<Float64>::infinity()};
    for (Float64 bad : bad_rates) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(host.write(3, c("nsrt"), bad), kAudioHardwareIllegalOperationError);
    }
    const Float32 narrow = 48000.0f;
    // A 4-byte float is refused on size before its value is looked at.
    EXPECT_EQ(host.write(3, c("nsrt"), narrow), kAudioHardwareBadPropertySizeError);
    EXPECT_TRUE(host.requests().empty());
}

// Perform with no pending request: device 3 returns a bad-object error, device 12 with an unknown
// change returns 0, and the box is not a device.
TEST(WriteRate, PerformWithoutARequestIsRefused) {
    PluginHost host;
    ASSERT_EQ(host.initialize(), 0);
    auto& calls = host.calls();
    EXPECT_EQ(calls.PerformDeviceConfigurationChange(host.driver(), 3, 1, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(calls.PerformDeviceConfigurationChange(host.driver(), 12, 99, nullptr), 0);
    EXPECT_EQ(calls.PerformDeviceConfigurationChange(host.driver(), 2, 2, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(host.read<Float64>(3, c("nsrt")), 48000.0);
}

// With auto-perform on, the host runs Perform while the write is still in progress, so the write
// returns with the rate already changed.
TEST_F(WriteTest, AutomaticPerformChangesTheRateFromInsideTheRequest) {
    host.set_auto_perform(true);
    AudioStreamBasicDescription format = host.read<AudioStreamBasicDescription>(4, c("sfmt"));
    format.mSampleRate = 96000.0;
    // Only the fields the plug-in checks have to match; the format it stores has its own
    // mReserved, which is 0.
    format.mReserved = 77;  // not compared
    ASSERT_EQ(host.write(4, c("sfmt"), format), 0);
    EXPECT_EQ(host.requests(), (std::vector<ConfigRequest>{{3, 1}}));
    EXPECT_EQ(host.read<Float64>(3, c("nsrt")), 96000.0);
    EXPECT_EQ(host.read<AudioStreamBasicDescription>(4, c("sfmt")).mReserved, 0u);
}

// Each case differs from the supported format in one field and is written both as the physical and
// as the virtual format of stream 7 and stream 4.
TEST_F(WriteTest, StreamFormatMustBeTheSupportedOne) {
    const auto good = host.read<AudioStreamBasicDescription>(7, c("sfmt"));
    struct Case {
        const char* name;
        void (*change)(AudioStreamBasicDescription&);
        OSStatus status;
    };
    // Layout mismatches are rejected as unsupported formats, while a listed-format mismatch in
    // rate alone is an illegal operation.
    const Case cases[] = {
        {"one channel", [](auto& f) { f.mChannelsPerFrame = 1; },
         kAudioDeviceUnsupportedFormatError},
        {"integer", [](auto& f) { f.mFormatFlags = 12; }, kAudioDeviceUnsupportedFormatError},
        {"not pcm", [](auto& f) { f.mFormatID = fourcc("aac "); },
         kAudioDeviceUnsupportedFormatError},
        {"16 bits", [](auto& f) { f.mBitsPerChannel = 16; }, kAudioDeviceUnsupportedFormatError},
        {"bytes per frame", [](auto& f) { f.mBytesPerFrame = 4; },
         kAudioDeviceUnsupportedFormatError},
        {"rate not listed", [](auto& f) { f.mSampleRate = 11025; },
         kAudioHardwareIllegalOperationError},
        {"same rate", [](auto&) {}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AudioStreamBasicDescription format = good;
        k.change(format);
        EXPECT_EQ(host.write(7, c("pft "), format), k.status);
        EXPECT_EQ(host.write(4, c("sfmt"), format), k.status);
    }
    // 39 bytes is one byte short of a full stream description, so it is refused on size.
    EXPECT_EQ(host.set(4, c("sfmt"), 39, &good), kAudioHardwareBadPropertySizeError);
    EXPECT_TRUE(host.requests().empty());
    EXPECT_TRUE(host.notifications().empty());
}

// The active flag is kept per stream: clearing stream 4 leaves stream 7 active.
TEST_F(WriteTest, StreamActiveFlags) {
    const UInt32 off = 0;
    ASSERT_EQ(host.write(4, c("sact"), off), 0);
    EXPECT_EQ(host.read<UInt32>(4, c("sact")), 0u);
    EXPECT_EQ(host.read<UInt32>(7, c("sact")), 1u);
    // Rewriting 0 on stream 4 and writing 9 on the already active stream 7 change nothing, so only
    // the first write notifies.
    ASSERT_EQ(host.write(4, c("sact"), off), 0);
    const UInt32 nine = 9;
    ASSERT_EQ(host.write(7, c("sact"), nine), 0);
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{4, {c("sact")}}}));
}

TEST_F(WriteTest, VolumeConversions) {
    struct Case {
        const char* name;
        UInt32 selector;
        Float32 written;
        Float32 amplitude;
        Float32 scalar;
        Float32 decibels;
    };
    // Scalar maps linearly onto −64..0 dB and gain is 10^(dB/20): scalar 0.5 gives −32 dB and a
    // gain of 0.025118864, while −6 dB gives scalar 1 − 6/64 = 0.90625.
    const Case cases[] = {
        {"scalar 0.5", c("lcsv"), 0.5f, 0.025118864f, 0.5f, -32.0f},
        {"scalar 0", c("lcsv"), 0.0f, 0.0f, 0.0f, -64.0f},
        {"scalar 1.5", c("lcsv"), 1.5f, 1.0f, 1.0f, 0.0f},
        {"scalar -1", c("lcsv"), -1.0f, 0.0f, 0.0f, -64.0f},
        {"scalar 0.25", c("lcsv"), 0.25f, 0.0039810717f, 0.25f, -48.0f},
        {"decibels -64", c("lcdv"), -64.0f, 0.0f, 0.0f, -64.0f},
        {"decibels -80", c("lcdv"), -80.0f, 0.0f, 0.0f, -64.0f},
        {"decibels +6", c("lcdv"), 6.0f, 1.0f, 1.0f, 0.0f},
        {"decibels -6", c("lcdv"), -6.0f, 0.50118723f, 0.90625f, -6.0f},
        {"decibels -63.5", c("lcdv"), -63.5f, 0.00066834f, 0.0078125f, -63.5f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Both controls 5 and 8 drive the same gain, so a write on either one must read back the
        // same through both.
        for (AudioObjectID control : {5u, 8u}) {
            // Start each write from full volume.
            const Float32 full = 1.0f;
            ASSERT_EQ(host.write(control, c("lcsv"), full), 0);
            ASSERT_EQ(host.write(control, k.selector, k.written), 0);
            EXPECT_NEAR(amplitude(), k.amplitude, 1e-6);
            for (AudioObjectID reader : {5u, 8u}) {
                EXPECT_NEAR(host.read<Float32>(reader, c("lcsv")), k.scalar, 1e-4);
                EXPECT_NEAR(host.read<Float32>(reader, c("lcdv")), k.decibels, 1e-3);
            }
        }
    }
}

// The translation selectors change no volume: the value passed in is the input, and the same
// buffer returns the result.
TEST_F(WriteTest, ConvertersFollowTheSquareLaw) {
    struct Case {
        UInt32 selector;
        Float32 in;
        Float32 out;
    };
    // These converters square the scalar: 0.5 becomes 0.25, which is −48 dB, and −16 dB is scalar
    // 0.75, whose square root is 0.8660254.
    const Case cases[] = {
        {c("lcsd"), 0.5f, -48.0f},  {c("lcsd"), 1.0f, 0.0f},         {c("lcsd"), 2.0f, 0.0f},
        {c("lcsd"), -1.0f, -64.0f}, {c("lcds"), -48.0f, 0.5f},       {c("lcds"), -80.0f, 0.0f},
        {c("lcds"), 10.0f, 1.0f},   {c("lcds"), -16.0f, 0.8660254f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(code_text(k.selector) + std::to_string(k.in));
        Float32 value = k.in;
        UInt32 got = 0;
        ASSERT_EQ(host.get(8, k.selector, 4, &value, got), 0);
        EXPECT_EQ(got, 4u);
        EXPECT_NEAR(value, k.out, 1e-5);
    }
    // All conversions are done and the gain is still at full, so none of them wrote anything.
    EXPECT_EQ(amplitude(), 1.0f);
}

// A notification names both volume selectors, and only for the control that was written to.
TEST_F(WriteTest, VolumeNotifiesOnlyTheWrittenControl) {
    const Float32 half = 0.5f;
    ASSERT_EQ(host.write(8, c("lcsv"), half), 0);
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{8, {c("lcsv"), c("lcdv")}}}));
    host.clear();
    // Control 5 now writes the gain that control 8 already set, and −32 dB is that same gain, so
    // neither write notifies.
    ASSERT_EQ(host.write(5, c("lcsv"), half), 0);
    const Float32 minus32 = -32.0f;
    ASSERT_EQ(host.write(8, c("lcdv"), minus32), 0);
    EXPECT_TRUE(host.notifications().empty());
    const Float32 full = 1.0f;
    ASSERT_EQ(host.write(5, c("lcsv"), full), 0);
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{5, {c("lcsv"), c("lcdv")}}}));
}

// The half volume and 0.25 pitch give the NaN writes something to leave unchanged.
TEST_F(WriteTest, NaNWritesChangeNothing) {
    const Float32 half = 0.5f;
    ASSERT_EQ(host.write(8, c("lcsv"), half), 0);
    const Float32 pitch = 0.25f;
    ASSERT_EQ(host.write(10, c("spcv"), pitch), 0);
    host.clear();
    const Float32 before = amplitude();
    // NaN is refused whatever its sign bit, on every volume selector and on both controls.
    const Float32 negative_nan = -kNaN;
    for (UInt32 selector : {c("lcsv"), c("lcdv")}) {
        for (AudioObjectID control : {5u, 8u}) {
            SCOPED_TRACE(code_text(selector) + std::to_string(control));
            EXPECT_EQ(host.write(control, selector, kNaN), kAudioHardwareIllegalOperationError);
            EXPECT_EQ(host.write(control, selector, negative_nan),
                      kAudioHardwareIllegalOperationError);
        }
    }
    EXPECT_EQ(amplitude(), before);
    EXPECT_EQ(host.write(10, c("spcv"), kNaN), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(host.read<Float32>(10, c("spcv")), 0.25f);
    EXPECT_TRUE(host.notifications().empty());
}

// Mute is shared by controls 6 and 9, and any nonzero value reads back as 1.
TEST_F(WriteTest, MuteIsSharedAndNotifiesTheWrittenControl) {
    const UInt32 on = 3;
    ASSERT_EQ(host.write(9, c("bcvl"), on), 0);
    EXPECT_EQ(host.read<UInt32>(6, c("bcvl")), 1u);
    EXPECT_EQ(host.read<UInt32>(9, c("bcvl")), 1u);
    const UInt32 one = 1;
    // Writing 1 on control 6 while mute is already on is no change, so only the 9 write and the
    // final off write notify.
    ASSERT_EQ(host.write(6, c("bcvl"), one), 0);
    const UInt32 off = 0;
    ASSERT_EQ(host.write(6, c("bcvl"), off), 0);
    EXPECT_EQ(host.notifications(),
              (std::vector<Notification>{{9, {c("bcvl")}}, {6, {c("bcvl")}}}));
}

TEST_F(WriteTest, PitchIsClampedAndAdjustsTheClock) {
    auto* host_tpf = host.variable<std::atomic<Float64>>("gDevice_HostTicksPerFrame");
    auto* adjusted = host.variable<std::atomic<Float64>>("gDevice_AdjustedTicksPerFrame");
    struct Case {
        Float32 written;
        Float32 stored;
        double factor;
        bool notified;
    };
    // The factor is adjusted/host ticks per frame = 1.01 − 0.02 × pitch: pitch 1 gives 0.99, 0
    // gives 1.01 and 0.75 gives 0.995.
    const Case cases[] = {{1.0f, 1.0f, 0.99, true},
                          {2.0f, 1.0f, 0.99, false},
                          {-3.0f, 0.0f, 1.01, true},
                          {0.5f, 0.5f, 1.0, true},
                          {0.75f, 0.75f, 0.995, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.written);
        host.clear();
        ASSERT_EQ(host.write(10, c("spcv"), k.written), 0);
        EXPECT_EQ(host.read<Float32>(10, c("spcv")), k.stored);
        EXPECT_NEAR(adjusted->load() / host_tpf->load(), k.factor, 1e-9);
        EXPECT_EQ(host.notifications().size(), k.notified ? 1u : 0u);
    }
    // Notifications are cleared at the start of each case, so only the last case's one remains.
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{10, {c("spcv")}}}));
}

TEST_F(WriteTest, ClockSourceRequestsTheHostToMoveThePitchControl) {
    const UInt32 seven = 7;
    // Any nonzero source reads back as 1, and changing it asks the host for change 2 on device 3.
    ASSERT_EQ(host.write(11, c("scci"), seven), 0);
    EXPECT_EQ(host.read<UInt32>(11, c("scci")), 1u);
    EXPECT_EQ(host.requests(), (std::vector<ConfigRequest>{{3, 2}}));
    EXPECT_EQ(host.notifications(), (std::vector<Notification>{{11, {c("scci")}}}));
    // The pitch control joins the list only once the host performs the change.
    EXPECT_EQ(host.read_ids(3, c("ctrl")), (std::vector<UInt32>{5, 6, 8, 9, 11}));
    ASSERT_EQ(host.calls().PerformDeviceConfigurationChange(host.driver(), 3, 2, nullptr), 0);
    EXPECT_EQ(host.read_ids(3, c("ctrl")), (std::vector<UInt32>{5, 6, 8, 9, 10, 11}));
    // In output scope, device 3 also lists pitch control 10, while device 12 lists only 8 and 9.
    EXPECT_EQ(host.read_ids(3, c("ctrl"), kOutput), (std::vector<UInt32>{8, 9, 10}));
    EXPECT_EQ(host.read_ids(12, c("ctrl"), kOutput), (std::vector<UInt32>{8, 9}));
    UInt32 size = 0;
    ASSERT_EQ(host.size(3, c("ctrl"), size), 0);
    // Six 4-byte object IDs make 24 bytes.
    EXPECT_EQ(size, 24u);

    host.clear();
    ASSERT_EQ(host.write(11, c("scci"), seven), 0);
    EXPECT_TRUE(host.requests().empty());
    EXPECT_TRUE(host.notifications().empty());

    // Auto-perform runs change 3 inside the write, so pitch control 10 is already gone when the
    // write returns.
    host.set_auto_perform(true);
    const UInt32 zero = 0;
    ASSERT_EQ(host.write(11, c("scci"), zero), 0);
    EXPECT_EQ(host.requests(), (std::vector<ConfigRequest>{{3, 3}}));
    EXPECT_EQ(host.read_ids(3, c("ctrl")), (std::vector<UInt32>{5, 6, 8, 9, 11}));
}

// The callback reads each announced selector back from inside the delivery, which checks that a
// get made during a notification does not deadlock.
TEST_F(WriteTest, HostMayCallBackFromInsideANotification) {
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    host.set_on_notify([&](const Notification& note) {
        for (UInt32 selector : note.selectors) {
            alignas(8) unsigned char data[256];
            UInt32 got = 0;
            const OSStatus status = host.get(note.object, selector, sizeof data, data, got);
            // A name get hands out a string reference that the reader releases, so the live-object
            // count stays balanced.
            if (status == 0 && (selector == c("lnam"))) {
                CFStringRef name;
                std::memcpy(&name, data, sizeof name);
                CFRelease(name);
            }
            std::lock_guard lock(seen_mutex);
            seen.push_back(code_text(selector) + "=" + std::to_string(status) + "/" +
                           std::to_string(got));
        }
        // Writing again from inside the notification must not deadlock either.
        if (note.object == 9) {
            const UInt32 on = 1;
            // Mute is already on at this point, so this write notifies nothing and adds no entry
            // to seen.
            host.write(6, c("bcvl"), on);
        }
    });
    const UInt32 off = 0;
    ASSERT_EQ(host.write(2, c("bxon"), off), 0);
    ASSERT_EQ(host.write(2, c("lnam"), CFSTR("x")), 0);
    const UInt32 on = 1;
    ASSERT_EQ(host.write(9, c("bcvl"), on), 0);
    const Float32 half = 0.5f;
    ASSERT_EQ(host.write(5, c("lcsv"), half), 0);
    // Called before reading seen so that the queued notices have been delivered to the callback.
    host.notifications();
    // Delivery order is not fixed, so the entries are sorted before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::string>{"'bcvl'=0/4", "'bdv#'=0/0", "'bxon'=0/4", "'dev#'=0/0",
                                        "'lcdv'=0/4", "'lcsv'=0/4", "'lnam'=0/8"}));
    // The callback captures locals by reference, so it has to be removed before they go out of
    // scope.
    host.set_on_notify(nullptr);
}

}  // namespace
}  // namespace fwtest
