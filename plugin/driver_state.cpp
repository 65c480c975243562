// The plug-in's variables, tables and the helpers shared by the entry points.
#include "driver_state.h"

#include <algorithm>

#include "platform/dispatch.h"
#include "platform/host_clock.h"

// These are short aliases for the three scopes used in the object tables below.
constexpr UInt32 kIn = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOut = kAudioObjectPropertyScopeOutput;
constexpr UInt32 kGlobal = kAudioObjectPropertyScopeGlobal;

// The first device owns eight objects, each listed with its kind and scope. The pitch control is
// in output scope and the clock source control in global scope.
const ObjectListEntry kDevice_ObjectList[kDevice_ObjectListCount] = {
    {kStream_Input_ObjectID, kObjectKind_Stream, kIn},
    {kVolume_Input_ObjectID, kObjectKind_Control, kIn},
    {kMute_Input_ObjectID, kObjectKind_Control, kIn},
    {kStream_Output_ObjectID, kObjectKind_Stream, kOut},
    {kVolume_Output_ObjectID, kObjectKind_Control, kOut},
    {kMute_Output_ObjectID, kObjectKind_Control, kOut},
    {kPitch_Adjust_ObjectID, kObjectKind_Control, kOut},
    {kClockSource_ObjectID, kObjectKind_Control, kGlobal},
};

// The second device has the same six streams and level controls as the first, without the pitch
// and clock source controls.
const ObjectListEntry kDevice2_ObjectList[kDevice2_ObjectListCount] = {
    {kStream_Input_ObjectID, kObjectKind_Stream, kIn},
    {kVolume_Input_ObjectID, kObjectKind_Control, kIn},
    {kMute_Input_ObjectID, kObjectKind_Control, kIn},
    {kStream_Output_ObjectID, kObjectKind_Stream, kOut},
    {kVolume_Output_ObjectID, kObjectKind_Control, kOut},
    {kMute_Output_ObjectID, kObjectKind_Control, kOut},
};

// is_valid_sample_rate matches against these by exact floating-point equality, so 44100.0 passes
// and 44100.5 does not.
const Float64 kDevice_SampleRates[kDevice_SampleRateCount] = {
    8000.0,   16000.0,  24000.0,  44100.0,  48000.0,  88200.0, 96000.0,
    176400.0, 192000.0, 352800.0, 384000.0, 705600.0, 768000.0};

UInt32 gPlugIn_RefCount = 0;
AudioServerPlugInHostRef gPlugIn_Host = nullptr;
std::atomic<bool> gBox_Acquired{true};
// Never null, so a name read before the host initialises the plug-in is still a string.
CFStringRef gBox_Name = CFSTR("ferrowave Mic Box");
Float64 gDevice_SampleRate = 48000.0;
// This starts at 0.0, which is not in the rate table, so a sample-rate change applied before any
// rate is requested is refused.
Float64 gDevice_RequestedSampleRate = 0.0;
std::atomic<Float64> gDevice_HostTicksPerFrame{0.0};
std::atomic<Float64> gDevice_AdjustedTicksPerFrame{0.0};
// 0.5 is the neutral value, for which adjusted_ticks_per_frame returns the host value unchanged.
Float32 gPitch_Adjust = 0.5f;
bool gPitch_Adjust_Enabled = false;
bool gStream_Input_IsActive = true;
bool gStream_Output_IsActive = true;
std::atomic<Float32> gVolume_Master_Value{1.0f};
std::atomic<bool> gMute_Master_Value{false};
// Zero makes GetZeroTimeStamp use the host ticks per frame; any other value makes it use the
// adjusted ticks.
std::atomic<UInt32> gClockSource_Value{0};
// These are start counts per device, changed by StartIO and StopIO under gPlugIn_StateMutex.
UInt64 gDevice_IOIsRunning = 0;
UInt64 gDevice2_IOIsRunning = 0;
// This is null while no device has IO running.
std::atomic<Float32*> gRingBuffer{nullptr};
std::atomic<UInt64> gDevice_NumberTimeStamps{0};
std::atomic<UInt64> gDevice_AnchorHostTime{0};
std::atomic<Float64> gDevice_PreviousTicks{0.0};
std::mutex gPlugIn_StateMutex;
std::mutex gDevice_IOMutex;

bool is_valid_sample_rate(Float64 rate) {
    return std::find(std::begin(kDevice_SampleRates), std::end(kDevice_SampleRates), rate) !=
           std::end(kDevice_SampleRates);
}

Float64 adjusted_ticks_per_frame(Float64 host, Float32 pitch) {
    // The host rate is moved by up to one percent either way across pitch 0 to 1. Host 1000 with
    // pitch 1.0 gives 990, and with pitch 0.0 gives 1010. Fewer ticks per frame make the device
    // clock run faster.
    return host / 100.0 * (-2.0) * (pitch - 0.5) + host;
}

void compute_clock_factors() {
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    // numer/denom is nanoseconds per host tick, so denom/numer times 1e9 gives ticks per second.
    // Dividing by the rate gives ticks per frame: a 1/1 timebase at 48000 Hz gives 20833.33.
    const Float64 host =
        Float64(timebase.denom) / Float64(timebase.numer) * 1000000000.0 / gDevice_SampleRate;
    gDevice_HostTicksPerFrame.store(host);
    gDevice_AdjustedTicksPerFrame.store(adjusted_ticks_per_frame(host, gPitch_Adjust));
}

void notify(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors) {
    // The array holds at most four addresses, and any further selectors are dropped without
    // notice.
    AudioObjectPropertyAddress addresses[4];
    UInt32 count = 0;
    for (AudioObjectPropertySelector selector : selectors) {
        if (count == std::size(addresses)) break;
        addresses[count++] = {selector, kAudioObjectPropertyScopeGlobal,
                              kAudioObjectPropertyElementMain};
    }
    // Until a host is set, the call is skipped and nothing is reported.
    if (gPlugIn_Host != nullptr && gPlugIn_Host->PropertiesChanged != nullptr) {
        gPlugIn_Host->PropertiesChanged(gPlugIn_Host, object, count, addresses);
    }
}

void notify_later(AudioObjectID object, AudioObjectPropertySelector selector) {
    // The notification is posted to a global queue, so the caller returns before the host is told.
    // The object and selector are captured by value.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [object, selector] { notify(object, {selector}); });
}

void request_configuration_change(UInt64 action) {
    // The host and its callback are checked when the block runs, not when it is queued. The
    // request always names kDevice_ObjectID, whatever device prompted it.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [action] {
        if (gPlugIn_Host != nullptr && gPlugIn_Host->RequestDeviceConfigurationChange != nullptr) {
            gPlugIn_Host->RequestDeviceConfigurationChange(gPlugIn_Host, kDevice_ObjectID, action,
                                                           nullptr);
        }
    });
}
