// The test host: loads a fresh copy of the plug-in module and plays the audio server (storage,
// notification log, configuration-change requests), with helpers for property and IO calls.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "elf_symbols.h"
#include "platform/audio_codes.h"
#include "platform/host_clock.h"
#include "platform/plugin_interface.h"

namespace fwtest {

// A four-character code, short for the tables of selectors and types: c("goin").
constexpr UInt32 c(const char (&code)[5]) { return fourcc(code); }

inline constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
inline constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
inline constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
inline constexpr AudioObjectPropertyScope kWildcard = kAudioObjectPropertyScopeWildcard;

// "lnam" -> 'lnam'; for readable failure messages the reverse is code_text.
std::string code_text(UInt32 code);

struct Notification {
    AudioObjectID object;
    std::vector<AudioObjectPropertySelector> selectors;
    bool operator==(const Notification&) const = default;
};

struct ConfigRequest {
    AudioObjectID device;
    UInt64 action;
    bool operator==(const ConfigRequest&) const = default;
};

struct ZeroTimeStamp {
    OSStatus status;
    Float64 sample_time;
    UInt64 host_time;
    UInt64 seed;
};

// Installs a fake host clock for its lifetime.
class ClockGuard {
public:
    explicit ClockGuard(const fwp::HostClock& clock) { fwp::set_host_clock(&clock); }
    ~ClockGuard() { fwp::set_host_clock(nullptr); }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
};

class PluginHost {
public:
    // Loads a fresh copy of the module and calls its factory; Initialize is left to the test.
    PluginHost();
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    AudioServerPlugInDriverRef driver() const { return m_driver; }
    AudioServerPlugInDriverInterface& calls() const { return **m_driver; }
    PlugInFactory factory() const { return m_factory; }
    AudioServerPlugInHostRef host_ref() const { return &m_side.table; }
    OSStatus initialize();
    // A variable of this copy of the module, found through its symbol table (hidden ones too).
    template <class T>
    T* variable(const char* name) {
        return static_cast<T*>(module_variable(m_module, FW_MIC_MODULE, name));
    }

    // Storage, as the server keeps it across loads. The value is retained.
    void store(const std::string& key, CFPropertyListRef value);
    CFPropertyListRef stored(const std::string& key);
    int storage_writes();

    // Runs queued plug-in work, then returns what was received so far.
    std::vector<Notification> notifications();
    std::vector<ConfigRequest> requests();
    void clear();
    // Performs every configuration request at once, from inside the request.
    void set_auto_perform(bool on);
    // Called inside PropertiesChanged, on the notifying thread.
    void set_on_notify(std::function<void(const Notification&)> callback);

    // Property calls on the plug-in.
    Boolean has(AudioObjectID object, UInt32 selector, UInt32 scope = kGlobal);
    OSStatus settable(AudioObjectID object, UInt32 selector, Boolean& out, UInt32 scope = kGlobal);
    OSStatus size(AudioObjectID object, UInt32 selector, UInt32& out, UInt32 scope = kGlobal,
                  UInt32 qualifier_size = 0, const void* qualifier = nullptr);
    OSStatus get(AudioObjectID object, UInt32 selector, UInt32 room, void* data, UInt32& out_size,
                 UInt32 scope = kGlobal, UInt32 qualifier_size = 0,
                 const void* qualifier = nullptr);
    OSStatus set(AudioObjectID object, UInt32 selector, UInt32 size, const void* data,
                 UInt32 scope = kGlobal);

    // Typed reads; a failed read fails the test and gives T{}.
    template <class T>
    T read(AudioObjectID object, UInt32 selector, UInt32 scope = kGlobal);
    std::vector<UInt32> read_ids(AudioObjectID object, UInt32 selector, UInt32 scope = kGlobal,
                                 UInt32 room = 256);
    // Reads a string property and releases it when the plug-in created or retained it.
    std::string read_string(AudioObjectID object, UInt32 selector, UInt32 scope = kGlobal);
    template <class T>
    OSStatus write(AudioObjectID object, UInt32 selector, const T& value) {
        return set(object, selector, sizeof(T), &value);
    }

    // IO calls.
    OSStatus start(AudioObjectID device);
    OSStatus stop(AudioObjectID device);
    ZeroTimeStamp zero_time_stamp(AudioObjectID device);
    OSStatus write_mix(UInt32 frames, Float64 output_time, const float* samples,
                       Float64 current_time = -1.0e9, AudioObjectID device = 3);
    OSStatus read_input(UInt32 frames, Float64 input_time, float* samples,
                        AudioObjectID device = 3);

private:
    struct HostSide {
        AudioServerPlugInHostInterface table;
        PluginHost* owner;
    };
    static PluginHost& owner_of(AudioServerPlugInHostRef host);
    static OSStatus properties_changed(AudioServerPlugInHostRef host, AudioObjectID object,
                                       UInt32 count, const AudioObjectPropertyAddress* addresses);
    static OSStatus copy_from_storage(AudioServerPlugInHostRef host, CFStringRef key,
                                      CFPropertyListRef* out);
    static OSStatus write_to_storage(AudioServerPlugInHostRef host, CFStringRef key,
                                     CFPropertyListRef value);
    static OSStatus delete_from_storage(AudioServerPlugInHostRef host, CFStringRef key);
    static OSStatus request_change(AudioServerPlugInHostRef host, AudioObjectID device,
                                   UInt64 action, void* info);

    HostSide m_side;
    void* m_module = nullptr;
    PlugInFactory m_factory = nullptr;
    AudioServerPlugInDriverRef m_driver = nullptr;

    std::mutex m_mutex;
    std::map<std::string, CFPropertyListRef> m_storage;
    int m_storage_writes = 0;
    std::vector<Notification> m_notifications;
    std::vector<ConfigRequest> m_requests;
    bool m_auto_perform = false;
    std::function<void(const Notification&)> m_on_notify;
};

// A cycle whose times are all the given sample times.
AudioServerPlugInIOCycleInfo cycle_at(Float64 input_time, Float64 output_time,
                                      Float64 current_time);

template <class T>
T PluginHost::read(AudioObjectID object, UInt32 selector, UInt32 scope) {
    T value{};
    UInt32 got = 0;
    const OSStatus status = get(object, selector, sizeof(T), &value, got, scope);
    if (status != 0 || got != sizeof(T)) {
        ADD_FAILURE() << "reading " << code_text(selector) << " of " << object << " gave "
                      << code_text(UInt32(status)) << ", size " << got;
    }
    return value;
}

}  // namespace fwtest
