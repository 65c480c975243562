// The test host's module loading, host callbacks and call helpers.
#include "plugin_host.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "platform/dispatch.h"

namespace fwtest {

// Quotes the four bytes as characters only when each is printable ASCII; otherwise it returns the
// decimal number. For example, 0x676F696E gives 'goin', and a negative status cast to UInt32 has a
// top byte of at least 0x80, so -1 prints as 4294967295.
std::string code_text(UInt32 code) {
    std::string text;
    // Shifting from 24 down to 0 reads the most significant byte first, which is the code's first
    // character.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) return std::to_string(code);
        text += c;
    }
    return "'" + text + "'";
}

AudioServerPlugInIOCycleInfo cycle_at(Float64 input_time, Float64 output_time,
                                      Float64 current_time) {
    // Value-initialised, so host times, rate scalars and flags are all zero and only the three
    // sample times are set.
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mInputTime.mSampleTime = input_time;
    cycle.mOutputTime.mSampleTime = output_time;
    cycle.mCurrentTime.mSampleTime = current_time;
    return cycle;
}

// m_side puts the host callback table first and the owner pointer after it. host_ref hands the
// plug-in the table's address, which is also HostSide's address, and that is what lets each static
// callback find its PluginHost.
PluginHost::PluginHost()
    : m_side{{properties_changed, copy_from_storage, write_to_storage, delete_from_storage,
              request_change},
             this} {
    namespace fs = std::filesystem;
    // Every copy has its own statics, so each test starts from the initial state.
    char pattern[] = "/tmp/fwmic-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) {
        ADD_FAILURE() << "no temporary folder";
        return;
    }
    // dlopen returns the existing handle for a path that is already loaded, so a new path per host
    // is what forces a fresh image.
    const fs::path copy = fs::path(dir) / "ferrowave-mic";
    fs::copy_file(FW_MIC_MODULE, copy);
    m_module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::error_code ignored;
    // The folder can go as soon as the module is mapped. variable() reads symbols from
    // FW_MIC_MODULE, not from this copy.
    fs::remove_all(dir, ignored);
    if (m_module == nullptr) {
        ADD_FAILURE() << "dlopen: " << dlerror();
        return;
    }
    // Each failure is recorded with ADD_FAILURE and stops the setup early, leaving later members
    // null, so the test fails without the constructor throwing.
    m_factory = reinterpret_cast<PlugInFactory>(dlsym(m_module, "ferrowaveMic_Create"));
    if (m_factory == nullptr) {
        ADD_FAILURE() << "no factory";
        return;
    }
    // Only the plug-in type UUID makes the factory return a driver.
    m_driver = static_cast<AudioServerPlugInDriverRef>(
        m_factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID));
    if (m_driver == nullptr) ADD_FAILURE() << "the factory gave no driver";
}

PluginHost::~PluginHost() {
    // Queued work calls back into this host: let it finish and drop what is still delayed.
    fwp::dispatch_flush();
    fwp::dispatch_discard_delayed();
    fwp::dispatch_flush();
    // Storage holds exactly one retained reference per key, taken in store or write_to_storage.
    for (auto& [key, value] : m_storage) CFRelease(value);
    // The module stays loaded: its globals may still own objects, which unloading would leak.
}

OSStatus PluginHost::initialize() { return calls().Initialize(m_driver, host_ref()); }

PluginHost& PluginHost::owner_of(AudioServerPlugInHostRef host) {
    // The cast is valid only while table stays HostSide's first member.
    return *reinterpret_cast<const HostSide*>(host)->owner;
}

OSStatus PluginHost::properties_changed(AudioServerPlugInHostRef host, AudioObjectID object,
                                        UInt32 count, const AudioObjectPropertyAddress* addresses) {
    PluginHost& self = owner_of(host);
    Notification note{object, {}};
    // Each address must be global scope and element 0; only the selectors are kept, in the order
    // given.
    for (UInt32 i = 0; i < count; ++i) {
        EXPECT_EQ(addresses[i].mScope, kGlobal);
        EXPECT_EQ(addresses[i].mElement, 0u);
        note.selectors.push_back(addresses[i].mSelector);
    }
    // The callback is copied under the lock and called after the lock is released, so it can use
    // the host, for example notifications(), without deadlocking on m_mutex.
    std::function<void(const Notification&)> callback;
    {
        std::lock_guard lock(self.m_mutex);
        self.m_notifications.push_back(note);
        callback = self.m_on_notify;
    }
    if (callback) callback(note);
    return 0;
}

// A missing key sets out to null and returns an error. A found value is retained for the caller,
// who must release it.
OSStatus PluginHost::copy_from_storage(AudioServerPlugInHostRef host, CFStringRef key,
                                       CFPropertyListRef* out) {
    PluginHost& self = owner_of(host);
    std::lock_guard lock(self.m_mutex);
    auto it = self.m_storage.find(fwp::string_text(key));
    if (it == self.m_storage.end()) {
        *out = nullptr;
        return kAudioHardwareUnspecifiedError;
    }
    *out = CFRetain(it->second);
    return 0;
}

OSStatus PluginHost::write_to_storage(AudioServerPlugInHostRef host, CFStringRef key,
                                      CFPropertyListRef value) {
    PluginHost& self = owner_of(host);
    std::lock_guard lock(self.m_mutex);
    // operator[] creates an empty slot for a new key, and the slot's old value is released before
    // the new one is retained. The counter lets tests check whether the plug-in persisted
    // anything.
    CFPropertyListRef& slot = self.m_storage[fwp::string_text(key)];
    CFRelease(slot);
    slot = CFRetain(value);
    ++self.m_storage_writes;
    return 0;
}

OSStatus PluginHost::delete_from_storage(AudioServerPlugInHostRef host, CFStringRef key) {
    PluginHost& self = owner_of(host);
    std::lock_guard lock(self.m_mutex);
    auto it = self.m_storage.find(fwp::string_text(key));
    // Deleting a key that was never stored is reported as an error rather than ignored.
    if (it == self.m_storage.end()) return kAudioHardwareUnspecifiedError;
    CFRelease(it->second);
    self.m_storage.erase(it);
    return 0;
}

OSStatus PluginHost::request_change(AudioServerPlugInHostRef host, AudioObjectID device,
                                    UInt64 action, void* info) {
    PluginHost& self = owner_of(host);
    EXPECT_EQ(info, nullptr);
    bool perform = false;
    {
        std::lock_guard lock(self.m_mutex);
        self.m_requests.push_back({device, action});
        // The flag is read under the lock, and the change is performed after unlocking, because
        // performing it may notify and re-enter properties_changed, which takes the same mutex.
        perform = self.m_auto_perform;
    }
    if (perform) {
        EXPECT_EQ(
            self.calls().PerformDeviceConfigurationChange(self.m_driver, device, action, info), 0);
    }
    return 0;
}

// Unlike write_to_storage, this does not count as a write, so a test can seed storage before
// Initialize and still expect zero writes.
void PluginHost::store(const std::string& key, CFPropertyListRef value) {
    std::lock_guard lock(m_mutex);
    CFPropertyListRef& slot = m_storage[key];
    CFRelease(slot);
    slot = CFRetain(value);
}

// Returns the stored reference without retaining it; the reference stays valid until the key is
// replaced or the host is destroyed.
CFPropertyListRef PluginHost::stored(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_storage.find(key);
    return it != m_storage.end() ? it->second : nullptr;
}

int PluginHost::storage_writes() {
    std::lock_guard lock(m_mutex);
    return m_storage_writes;
}

std::vector<Notification> PluginHost::notifications() {
    // Flushing first lets notifications the plug-in queued for later reach the log before it is
    // copied.
    fwp::dispatch_flush();
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::vector<ConfigRequest> PluginHost::requests() {
    fwp::dispatch_flush();
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void PluginHost::clear() {
    // Flushing before clearing keeps work queued earlier from adding entries after the clear.
    fwp::dispatch_flush();
    std::lock_guard lock(m_mutex);
    m_notifications.clear();
    m_requests.clear();
}

void PluginHost::set_auto_perform(bool on) {
    std::lock_guard lock(m_mutex);
    m_auto_perform = on;
}

void PluginHost::set_on_notify(std::function<void(const Notification&)> callback) {
    std::lock_guard lock(m_mutex);
    m_on_notify = std::move(callback);
}

Boolean PluginHost::has(AudioObjectID object, UInt32 selector, UInt32 scope) {
    // The element is always 0; only the selector and scope vary.
    const AudioObjectPropertyAddress address{selector, scope, 0};
    return calls().HasProperty(m_driver, object, 0, &address);
}

OSStatus PluginHost::settable(AudioObjectID object, UInt32 selector, Boolean& out, UInt32 scope) {
    const AudioObjectPropertyAddress address{selector, scope, 0};
    return calls().IsPropertySettable(m_driver, object, 0, &address, &out);
}

OSStatus PluginHost::size(AudioObjectID object, UInt32 selector, UInt32& out, UInt32 scope,
                          UInt32 qualifier_size, const void* qualifier) {
    const AudioObjectPropertyAddress address{selector, scope, 0};
    return calls().GetPropertyDataSize(m_driver, object, 0, &address, qualifier_size, qualifier,
                                       &out);
}

OSStatus PluginHost::get(AudioObjectID object, UInt32 selector, UInt32 room, void* data,
                         UInt32& out_size, UInt32 scope, UInt32 qualifier_size,
                         const void* qualifier) {
    const AudioObjectPropertyAddress address{selector, scope, 0};
    return calls().GetPropertyData(m_driver, object, 0, &address, qualifier_size, qualifier, room,
                                   &out_size, data);
}

OSStatus PluginHost::set(AudioObjectID object, UInt32 selector, UInt32 size, const void* data,
                         UInt32 scope) {
    const AudioObjectPropertyAddress address{selector, scope, 0};
    return calls().SetPropertyData(m_driver, object, 0, &address, 0, nullptr, size, data);
}

std::vector<UInt32> PluginHost::read_ids(AudioObjectID object, UInt32 selector, UInt32 scope,
                                         UInt32 room) {
    // room/4 + 1 elements cover room bytes even when room is not a multiple of 4. With room 256
    // and 8 bytes reported, the 65 elements are cut back to two IDs.
    std::vector<UInt32> ids(room / sizeof(UInt32) + 1, 0xDEADBEEF);
    UInt32 got = 0;
    const OSStatus status = get(object, selector, room, ids.data(), got, scope);
    EXPECT_EQ(status, 0) << code_text(selector);
    // A size that is not a multiple of 4 would mean a partial ID.
    EXPECT_EQ(got % sizeof(UInt32), 0u);
    ids.resize(got / sizeof(UInt32));
    return ids;
}

std::string PluginHost::read_string(AudioObjectID object, UInt32 selector, UInt32 scope) {
    CFStringRef value = nullptr;
    UInt32 got = 0;
    const OSStatus status = get(object, selector, sizeof value, &value, got, scope);
    // The value must fill exactly one CFTypeRef; anything else fails the test and gives an empty
    // string.
    if (status != 0 || got != sizeof value) {
        ADD_FAILURE() << "reading " << code_text(selector) << " of " << object << " gave "
                      << code_text(UInt32(status));
        return {};
    }
    // A CFURL value is returned as its POSIX path; any other value must be a CFString.
    if (CFGetTypeID(value) == CFURLGetTypeID()) {
        CFStringRef path =
            CFURLCopyFileSystemPath(reinterpret_cast<CFURLRef>(value), kCFURLPOSIXPathStyle);
        CFRelease(value);
        std::string text = fwp::string_text(path);
        CFRelease(path);
        return text;
    }
    EXPECT_EQ(CFGetTypeID(value), CFStringGetTypeID());
    std::string text = fwp::string_text(value);
    CFRelease(value);
    return text;
}

OSStatus PluginHost::start(AudioObjectID device) { return calls().StartIO(m_driver, device, 0); }

OSStatus PluginHost::stop(AudioObjectID device) { return calls().StopIO(m_driver, device, 0); }

ZeroTimeStamp PluginHost::zero_time_stamp(AudioObjectID device) {
    ZeroTimeStamp stamp{};
    // The status travels with the values, so callers check it before trusting the times.
    stamp.status = calls().GetZeroTimeStamp(m_driver, device, 0, &stamp.sample_time,
                                            &stamp.host_time, &stamp.seed);
    return stamp;
}

OSStatus PluginHost::write_mix(UInt32 frames, Float64 output_time, const float* samples,
                               Float64 current_time, AudioObjectID device) {
    // A write uses only the output and current times. The header's default current time of -1e9
    // keeps the write from ever counting as late.
    const AudioServerPlugInIOCycleInfo cycle = cycle_at(0.0, output_time, current_time);
    // DoIOOperation takes a non-const buffer for every operation, hence the const_cast. Stream 7
    // serves writes and stream 4 serves reads.
    return calls().DoIOOperation(m_driver, device, 7, 0, kAudioServerPlugInIOOperationWriteMix,
                                 frames, &cycle, const_cast<float*>(samples), nullptr);
}

OSStatus PluginHost::read_input(UInt32 frames, Float64 input_time, float* samples,
                                AudioObjectID device) {
    // A read uses only the input time.
    const AudioServerPlugInIOCycleInfo cycle = cycle_at(input_time, 0.0, 0.0);
    return calls().DoIOOperation(m_driver, device, 4, 0, kAudioServerPlugInIOOperationReadInput,
                                 frames, &cycle, samples, nullptr);
}

}  // namespace fwtest
