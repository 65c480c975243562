// The plug-in's entry points, in the order of the driver table. Each one is noexcept and
// answers a status by value.
#pragma once

#include "platform/plugin_interface.h"

// QueryInterface, AddRef and Release are COM-style entry points that take the driver as a plain
// pointer. The others take an AudioServerPlugInDriverRef.
HRESULT DriftWell_QueryInterface(void* driver, REFIID uuid, LPVOID* out_interface) noexcept;
ULONG DriftWell_AddRef(void* driver) noexcept;
ULONG DriftWell_Release(void* driver) noexcept;
// notify and request_configuration_change test gPlugIn_Host for null before each use.
OSStatus DriftWell_Initialize(AudioServerPlugInDriverRef driver,
                              AudioServerPlugInHostRef host) noexcept;
OSStatus DriftWell_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                                const AudioServerPlugInClientInfo* client,
                                AudioObjectID* out_device) noexcept;
OSStatus DriftWell_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID device) noexcept;
OSStatus DriftWell_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo* client) noexcept;
OSStatus DriftWell_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                      const AudioServerPlugInClientInfo* client) noexcept;
// This applies an action queued by request_configuration_change, holding the state lock. A sample
// rate outside the table is refused, and unknown actions succeed with no effect.
OSStatus DriftWell_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                    AudioObjectID device, UInt64 action,
                                                    void* info) noexcept;
// This only validates the driver and device.
OSStatus DriftWell_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                  AudioObjectID device, UInt64 action,
                                                  void* info) noexcept;
Boolean DriftWell_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address) noexcept;
OSStatus DriftWell_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                      pid_t client, const AudioObjectPropertyAddress* address,
                                      Boolean* out_settable) noexcept;
OSStatus DriftWell_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                       pid_t client, const AudioObjectPropertyAddress* address,
                                       UInt32 qualifier_size, const void* qualifier,
                                       UInt32* out_size) noexcept;
OSStatus DriftWell_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifier_size, const void* qualifier, UInt32 room,
                                   UInt32* out_size, void* out_data) noexcept;
OSStatus DriftWell_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                   const void* data) noexcept;
// Starts are counted per device, and the shared ring is allocated when none exists. It fails
// without changing the count if the count would overflow or the allocation fails.
OSStatus DriftWell_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device,
                           UInt32 client) noexcept;
// Each call needs an earlier StartIO on the same device. The ring is freed once neither device has
// a start outstanding.
OSStatus DriftWell_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device,
                          UInt32 client) noexcept;
// All three output pointers must be non-null. The sample time is a multiple of
// kClock_PeriodFrames, and the seed is 1.
OSStatus DriftWell_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                    UInt32 client, Float64* out_sample_time, UInt64* out_host_time,
                                    UInt64* out_seed) noexcept;
// Either output pointer may be null.
OSStatus DriftWell_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                     UInt32 client, UInt32 operation, Boolean* out_will_do,
                                     Boolean* out_in_place) noexcept;
// BeginIOOperation and EndIOOperation only validate the driver and device.
OSStatus DriftWell_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                    UInt32 client, UInt32 operation, UInt32 frames,
                                    const AudioServerPlugInIOCycleInfo* cycle) noexcept;
// This runs on the IO thread without locks. cycle and main_buffer must be non-null, frames may not
// exceed kRingBuffer_Frames, and secondary_buffer is ignored.
OSStatus DriftWell_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 AudioObjectID stream, UInt32 client, UInt32 operation,
                                 UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                                 void* main_buffer, void* secondary_buffer) noexcept;
OSStatus DriftWell_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  UInt32 client, UInt32 operation, UInt32 frames,
                                  const AudioServerPlugInIOCycleInfo* cycle) noexcept;

// The bundle's factory, the module's only exported symbol.
extern "C" __attribute__((visibility("default"))) void* ferrowaveMic_Create(
    CFAllocatorRef allocator, CFUUIDRef requested_type);
