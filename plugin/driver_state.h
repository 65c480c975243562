// Process-wide state of the plug-in: object IDs, tables, variables and the two locks.
// Values the IO path reads without a lock are atomics.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "platform/audio_codes.h"
#include "platform/plugin_interface.h"

enum : AudioObjectID {
    kPlugIn_ObjectID = 1,
    kBox_ObjectID = 2,
    kDevice_ObjectID = 3,
    kStream_Input_ObjectID = 4,
    kVolume_Input_ObjectID = 5,
    kMute_Input_ObjectID = 6,
    kStream_Output_ObjectID = 7,
    kVolume_Output_ObjectID = 8,
    kMute_Output_ObjectID = 9,
    kPitch_Adjust_ObjectID = 10,
    kClockSource_ObjectID = 11,
    kDevice2_ObjectID = 12,
};

inline constexpr UInt32 kRingBuffer_Frames = 65536;
inline constexpr UInt32 kRingBuffer_Channels = 2;
inline constexpr UInt32 kRingBuffer_Samples = kRingBuffer_Frames * kRingBuffer_Channels;
inline constexpr UInt32 kClock_PeriodFrames = 16384;

enum : UInt32 { kObjectKind_Stream = 0, kObjectKind_Control = 1 };

struct ObjectListEntry {
    UInt32 mObjectID;
    UInt32 mKind;
    UInt32 mScope;
};

inline constexpr UInt32 kDevice_ObjectListCount = 8;
inline constexpr UInt32 kDevice2_ObjectListCount = 6;
extern const ObjectListEntry kDevice_ObjectList[kDevice_ObjectListCount];
extern const ObjectListEntry kDevice2_ObjectList[kDevice2_ObjectListCount];

inline constexpr UInt32 kDevice_SampleRateCount = 13;
extern const Float64 kDevice_SampleRates[kDevice_SampleRateCount];

// Configuration-change actions the plug-in requests from the host.
enum : UInt64 {
    kConfigChange_SampleRate = 1,
    kConfigChange_ClockAdjustable = 2,
    kConfigChange_ClockFixed = 3,
};

extern AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface;
extern AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr;
inline AudioServerPlugInDriverRef driver_ref() { return &gAudioServerPlugInDriverInterfacePtr; }
inline bool is_driver(const void* driver) { return driver == driver_ref(); }

extern UInt32 gPlugIn_RefCount;
extern AudioServerPlugInHostRef gPlugIn_Host;
extern std::atomic<bool> gBox_Acquired;
extern CFStringRef gBox_Name;
extern Float64 gDevice_SampleRate;
extern Float64 gDevice_RequestedSampleRate;
extern std::atomic<Float64> gDevice_HostTicksPerFrame;
extern std::atomic<Float64> gDevice_AdjustedTicksPerFrame;
extern Float32 gPitch_Adjust;
extern bool gPitch_Adjust_Enabled;
extern bool gStream_Input_IsActive;
extern bool gStream_Output_IsActive;
extern std::atomic<Float32> gVolume_Master_Value;
extern std::atomic<bool> gMute_Master_Value;
extern std::atomic<UInt32> gClockSource_Value;
extern UInt64 gDevice_IOIsRunning;
extern UInt64 gDevice2_IOIsRunning;
extern std::atomic<Float32*> gRingBuffer;
extern std::atomic<UInt64> gDevice_NumberTimeStamps;
extern std::atomic<UInt64> gDevice_AnchorHostTime;
extern std::atomic<Float64> gDevice_PreviousTicks;
extern std::mutex gPlugIn_StateMutex;
extern std::mutex gDevice_IOMutex;

inline bool is_device(AudioObjectID id) {
    return id == kDevice_ObjectID || id == kDevice2_ObjectID;
}
bool is_valid_sample_rate(Float64 rate);

// Recomputes both ticks-per-frame values from a fresh timebase reading, the nominal rate and the
// pitch. Caller holds the state lock.
void compute_clock_factors();
Float64 adjusted_ticks_per_frame(Float64 host_ticks_per_frame, Float32 pitch);

// PropertiesChanged for object with one global-scope address per selector.
void notify(AudioObjectID object, std::initializer_list<AudioObjectPropertySelector> selectors);
// The same, later, on the global dispatch queue.
void notify_later(AudioObjectID object, AudioObjectPropertySelector selector);
// Queues the host's configuration-change request for the Mic.
void request_configuration_change(UInt64 action);
