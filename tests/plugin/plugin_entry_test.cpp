// The factory, reference counting, initialisation, device management, export and bundle.
#include <elf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/cf.h"
#include "plugin_host.h"

namespace fwtest {
namespace {

// Copies a CFUUIDRef into the by-value byte form that QueryInterface takes, so each test can pass
// the same UUID either way.
CFUUIDBytes bytes_of(CFUUIDRef uuid) { return CFUUIDGetUUIDBytes(uuid); }

ULONG ref_count(PluginHost& host) {
    // AddRef then Release leaves the count as it was and reports it.
    host.calls().AddRef(host.driver());
    // Release returns the count after it, so this helper only reports without changing anything
    // below the top limit. At 0xFFFFFFFF AddRef stays put while Release still lowers the count, as
    // the limit test further down shows.
    return host.calls().Release(host.driver());
}

// The factory returns the driver only for the plug-in type UUID. An unrelated UUID, a null UUID
// and even the driver interface UUID all give null.
TEST(PlugInEntry, FactoryAnswersOnlyThePlugInType) {
    PluginHost host;
    const CFUUIDRef other = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                                           11, 12, 13, 14, 15, 16);
    EXPECT_EQ(host.factory()(nullptr, other), nullptr);
    EXPECT_EQ(host.factory()(nullptr, nullptr), nullptr);
    EXPECT_EQ(host.factory()(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
    // A separately made UUID with the same bytes is the same type.
    CFUUIDRef made = CFUUIDCreateFromUUIDBytes(nullptr, bytes_of(kAudioServerPlugInTypeUUID));
    // `made` is a separate object from the constant, so the factory has to compare UUID bytes
    // rather than pointers.
    EXPECT_EQ(host.factory()(nullptr, made), host.driver());
    CFRelease(made);
    // Creating the driver through the factory adds no reference, so the count is still 0 after two
    // successful calls.
    EXPECT_EQ(ref_count(host), 0u);
    // The driver reference is a pointer to a pointer to the table; slot 1 is reserved.
    EXPECT_EQ(host.calls()._reserved, nullptr);
}

// The expected counts are cumulative. Each successful query adds one on top of the case before it,
// and a refused one leaves the count where it was.
TEST(PlugInEntry, QueryInterfaceAddsAReferenceForItsTwoInterfaces) {
    PluginHost host;
    auto& calls = host.calls();
    // The snapshot is compared at the end, after every call here has run, so any UUID that
    // QueryInterface builds from bytes and keeps would raise the count.
    const long live = fwp::live_object_count();
    struct Case {
        const char* name;
        CFUUIDRef uuid;
        HRESULT result;
        ULONG count_after;
    };
    const CFUUIDRef other =
        CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1,
                                       0x8E, 0, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x18);
    // IUnknown moves the count from 0 to 1 and the driver interface from 1 to 2. The plug-in type
    // UUID, which the factory accepts, is refused here just like the unrelated one.
    const Case cases[] = {
        {"IUnknown", IUnknownUUID, 0, 1},
        {"driver interface", kAudioServerPlugInDriverInterfaceUUID, 0, 2},
        {"other", other, E_NOINTERFACE, 2},
        {"plug-in type", kAudioServerPlugInTypeUUID, E_NOINTERFACE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = nullptr;
        EXPECT_EQ(calls.QueryInterface(host.driver(), bytes_of(c.uuid), &out), c.result);
        // Only a successful query hands back the driver itself; a refused one leaves out null.
        EXPECT_EQ(out, c.result == 0 ? static_cast<void*>(host.driver()) : nullptr);
        EXPECT_EQ(ref_count(host), c.count_after);
    }
    void* out = nullptr;
    // The address of a local int stands for a driver reference that is not this plug-in's; it must
    // be rejected as a bad object.
    int not_driver = 0;
    EXPECT_EQ(calls.QueryInterface(&not_driver, bytes_of(IUnknownUUID), &out),
              kAudioHardwareBadObjectError);
    // A null out pointer is refused as illegal, and the following count check shows it took no
    // reference either.
    EXPECT_EQ(calls.QueryInterface(host.driver(), bytes_of(IUnknownUUID), nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(ref_count(host), 2u);
    // The UUID made from the bytes is released in every case.
    EXPECT_EQ(fwp::live_object_count(), live);
}

// Release at 0 stays at 0 rather than wrapping to the maximum, and a stray Release does not make a
// later AddRef start below 1.
TEST(PlugInEntry, ReferenceCountStopsAtItsLimits) {
    PluginHost host;
    auto& calls = host.calls();
    EXPECT_EQ(calls.Release(host.driver()), 0u);
    EXPECT_EQ(calls.AddRef(host.driver()), 1u);
    EXPECT_EQ(calls.Release(host.driver()), 0u);
    EXPECT_EQ(calls.Release(host.driver()), 0u);

    // The count is reached through the module's symbol table, so the test can set it just under
    // the UInt32 limit without billions of AddRef calls.
    auto* count = host.variable<UInt32>("gPlugIn_RefCount");
    ASSERT_NE(count, nullptr);
    *count = 0xFFFFFFFE;
    // From 0xFFFFFFFE the first AddRef reaches 0xFFFFFFFF, and the second one is held there.
    EXPECT_EQ(calls.AddRef(host.driver()), 0xFFFFFFFFu);
    EXPECT_EQ(calls.AddRef(host.driver()), 0xFFFFFFFFu);
    // QueryInterface stops at the same limit instead of wrapping to 0.
    void* out = nullptr;
    EXPECT_EQ(calls.QueryInterface(host.driver(), bytes_of(IUnknownUUID), &out), 0);
    EXPECT_EQ(*count, 0xFFFFFFFFu);
    // Release from the saturated value lowers it by one as usual.
    EXPECT_EQ(calls.Release(host.driver()), 0xFFFFFFFEu);

    int not_driver = 0;
    // With a foreign reference, AddRef and Release return 0 and leave the real count, still
    // 0xFFFFFFFE, untouched.
    EXPECT_EQ(calls.AddRef(&not_driver), 0u);
    EXPECT_EQ(calls.Release(&not_driver), 0u);
    EXPECT_EQ(*count, 0xFFFFFFFEu);
}

// Initialize decides the box's acquired flag from the value stored under "box acquired". Booleans
// and numbers count by their truth, while nothing stored or a value of another type, such as a
// string, leaves the box acquired.
TEST(PlugInEntry, InitializeReadsTheStoredBoxFlag) {
    struct Case {
        const char* name;
        std::function<CFPropertyListRef()> stored;  // made value, owned by the case
        bool acquired;
    };
    const int32_t zero = 0;
    const int32_t seven = 7;
    const double half = 0.5;
    const Case cases[] = {
        {"nothing stored", [] { return CFPropertyListRef{}; }, true},
        {"boolean false", [] { return CFRetain(kCFBooleanFalse); }, false},
        {"boolean true", [] { return CFRetain(kCFBooleanTrue); }, true},
        {"number 0",
         [&] { return CFPropertyListRef(CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero)); },
         false},
        {"number 7",
         [&] { return CFPropertyListRef(CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven)); },
         true},
        // Read as a 32-bit integer, 0.5 truncates to 0.
        {"number 0.5",
         [&] { return CFPropertyListRef(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half)); },
         false},
        {"string",
         [] {
             return CFPropertyListRef(
                 CFStringCreateWithCString(nullptr, "0", kCFStringEncodingUTF8));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The snapshot is taken per case, outside the host's scope, so the check after the block
        // covers both the stored value and Initialize's copy of it.
        const long live = fwp::live_object_count();
        {
            PluginHost host;
            CFPropertyListRef value = c.stored();
            // In the nothing-stored case storage stays empty, so copy_from_storage reports an
            // error, and Initialize must treat that as acquired.
            if (value != nullptr) host.store("box acquired", value);
            // store took its own retain, so the reference made by the case is dropped here.
            CFRelease(value);
            EXPECT_EQ(host.initialize(), 0);
            EXPECT_EQ(host.read<UInt32>(2, kAudioBoxPropertyAcquired), c.acquired ? 1u : 0u);
            // When acquired, the plug-in's and the box's device lists both hold devices 3 and 12;
            // when not acquired, both are empty.
            const std::vector<UInt32> devices =
                c.acquired ? std::vector<UInt32>{3, 12} : std::vector<UInt32>{};
            EXPECT_EQ(host.read_ids(1, kAudioPlugInPropertyDeviceList), devices);
            EXPECT_EQ(host.read_ids(2, kAudioBoxPropertyDeviceList), devices);
            // The plug-in always owns the box (2), and it owns device 3 only while the box is
            // acquired.
            EXPECT_EQ(host.read_ids(1, kAudioObjectPropertyOwnedObjects),
                      c.acquired ? std::vector<UInt32>({2, 3}) : std::vector<UInt32>({2}));
            // Initialize only reads storage; a write-back of the flag would show up in this count.
            EXPECT_EQ(host.storage_writes(), 0);
        }
        // The stored value that Initialize copied is released.
        EXPECT_EQ(fwp::live_object_count(), live);
    }
}

// Ticks per frame come from the timebase at 48000 frames per second, as denom/numer × 1e9 / 48000.
// With {1, 1} that is about 20833.33, and with numer 125 and denom 3 it is 0.024 × 1e9 / 48000 =
// 500.
TEST(PlugInEntry, InitializeComputesTheClockFactorsFromTheTimebase) {
    struct Case {
        mach_timebase_info_data_t timebase;
        double ticks_per_frame;
    };
    const Case cases[] = {{{1, 1}, 1000000000.0 / 48000.0}, {{125, 3}, 500.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timebase.numer);
        fwp::FakeHostClock clock(c.timebase);
        // The fake clock is installed before the host loads and initialises the module, because
        // Initialize reads the timebase.
        ClockGuard guard(clock);
        PluginHost host;
        ASSERT_EQ(host.initialize(), 0);
        auto* host_tpf = host.variable<std::atomic<Float64>>("gDevice_HostTicksPerFrame");
        auto* adjusted = host.variable<std::atomic<Float64>>("gDevice_AdjustedTicksPerFrame");
        ASSERT_NE(host_tpf, nullptr);
        ASSERT_NE(adjusted, nullptr);
        EXPECT_DOUBLE_EQ(host_tpf->load(), c.ticks_per_frame);
        // Until a pitch change applies, the adjusted factor is exactly the host factor.
        EXPECT_EQ(adjusted->load(), host_tpf->load());
    }
}

TEST(PlugInEntry, WrongDriverAndDeviceManagement) {
    PluginHost host;
    auto& calls = host.calls();
    // `wrong` points at a pointer to the same function table, so calls dispatch into the real code
    // while the reference itself is not the driver, and every entry point must reject it.
    AudioServerPlugInDriverInterface* other_table = &calls;
    AudioServerPlugInDriverRef wrong = &other_table;
    AudioObjectID out = 0;
    EXPECT_EQ(calls.Initialize(wrong, host.host_ref()), kAudioHardwareBadObjectError);
    // Device creation and destruction are unsupported for the real driver; with a foreign
    // reference the bad-object error is returned instead.
    EXPECT_EQ(calls.CreateDevice(host.driver(), nullptr, nullptr, &out),
              kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(calls.CreateDevice(wrong, nullptr, nullptr, &out), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls.DestroyDevice(host.driver(), 3), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(calls.DestroyDevice(wrong, 3), kAudioHardwareBadObjectError);
    // Only 3 and 12 accept clients. Every other ID listed, including the plug-in (1) and the box
    // (2), is a bad object for both adding and removing.
    for (AudioObjectID device : {0u, 1u, 2u, 3u, 4u, 11u, 12u, 13u}) {
        SCOPED_TRACE(device);
        const OSStatus expected = device == 3 || device == 12 ? 0 : kAudioHardwareBadObjectError;
        EXPECT_EQ(calls.AddDeviceClient(host.driver(), device, nullptr), expected);
        EXPECT_EQ(calls.RemoveDeviceClient(host.driver(), device, nullptr), expected);
    }
    EXPECT_EQ(calls.AddDeviceClient(wrong, 3, nullptr), kAudioHardwareBadObjectError);
    const AudioObjectPropertyAddress address{kAudioObjectPropertyClass, kGlobal, 0};
    // HasProperty returns a Boolean rather than a status, so a foreign reference can only show up
    // as false.
    EXPECT_FALSE(calls.HasProperty(wrong, 1, 0, &address));
    Boolean flag = 0;
    EXPECT_EQ(calls.IsPropertySettable(wrong, 1, 0, &address, &flag), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls.StartIO(wrong, 3, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(calls.PerformDeviceConfigurationChange(wrong, 3, 1, nullptr),
              kAudioHardwareBadObjectError);
}

// Only defined global or weak symbols can be resolved from outside the module, so the factory must
// be the only one of them.
TEST(PlugInModule, ExportsOnlyTheFactory) {
    std::vector<std::string> exported;
    for (const ElfSymbol& symbol : elf_symbols(FW_MIC_MODULE, true)) {
        // SHN_UNDEF entries are imports the module needs, not symbols it offers, so they are
        // skipped.
        if (symbol.section != SHN_UNDEF &&
            (symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK)) {
            exported.push_back(symbol.name);
        }
    }
    EXPECT_EQ(exported, std::vector<std::string>{"ferrowaveMic_Create"});
}

TEST(PlugInModule, BundleIsLaidOutWithItsIdentifier) {
    namespace fs = std::filesystem;
    const fs::path bundle = FW_MIC_BUNDLE;
    EXPECT_EQ(bundle.filename(), "ferrowave-mic.driver");
    EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "MacOS" / "ferrowave-mic"));
    // Registering makes the bundle visible to CFBundleGetBundleWithIdentifier, which is how the
    // identifier in its Info.plist is checked.
    ASSERT_TRUE(fwp::register_bundle(bundle.string()));
    CFBundleRef found = CFBundleGetBundleWithIdentifier(CFSTR("com.ferrowave.desktop.mic"));
    ASSERT_NE(found, nullptr);
    CFTypeRef version =
        CFBundleGetValueForInfoDictionaryKey(found, CFSTR("CFBundleShortVersionString"));
    // Any non-empty version string is accepted; no particular value is required.
    EXPECT_FALSE(fwp::string_text(static_cast<CFStringRef>(version)).empty());
    CFTypeRef executable = CFBundleGetValueForInfoDictionaryKey(found, CFSTR("CFBundleExecutable"));
    EXPECT_EQ(fwp::string_text(static_cast<CFStringRef>(executable)), "ferrowave-mic");
    // Registered bundles are cleared so that later tests do not find this one.
    fwp::clear_bundles();
}

}  // namespace
}  // namespace fwtest
