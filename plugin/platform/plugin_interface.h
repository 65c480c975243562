// The driver table a plug-in hands to the audio server, and the host table the server hands
// back. Slot order is fixed: the server calls through these positions.
#pragma once

#include "platform/audio_types.h"

using HRESULT = int32_t;
using ULONG = uint32_t;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

// Built from an unsigned literal; as a signed HRESULT the high bit makes the value negative.
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);

// Declared ahead so the reference alias can be formed; a host reference is a pointer to a constant
// host table.
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// A driver reference points at a pointer to this table, so a caller reaches a slot as
// (*driver)->Slot(driver, ...) and each slot gets the reference back.
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

struct AudioServerPlugInDriverInterface {
    // Takes the first position and is not a function, so QueryInterface sits in the second
    // position.
    void* _reserved;
    // These three slots take the driver as void* rather than the typed reference that every later
    // slot takes.
    HRESULT (*QueryInterface)(void* driver, REFIID uuid, LPVOID* out_interface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    // Receives the host table, through which the driver later reports property changes and reaches
    // storage.
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    // The new device id comes back through out_device.
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                             const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                const AudioServerPlugInClientInfo* client);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo* client);
    // Perform and Abort carry the same action and info values that
    // RequestDeviceConfigurationChange hands to the host.
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID device, UInt64 action, void* info);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID device, UInt64 action, void* info);
    // Returns a Boolean directly, while the other property slots return a status and write through
    // out parameters.
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   Boolean* out_settable);
    // The qualifier is a sized, untyped block whose meaning depends on the selector; the same pair
    // appears in the get and set slots.
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                    pid_t client, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
    // room is the size of out_data, and out_size receives the number of bytes written.
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifier_size, const void* qualifier, UInt32 room,
                                UInt32* out_size, void* out_data);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifier_size, const void* qualifier, UInt32 data_size,
                                const void* data);
    // Start and stop apply to one client, named by a UInt32 id.
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
    // Has three outputs: a sample time, a host time and a seed.
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 UInt32 client, Float64* out_sample_time, UInt64* out_host_time,
                                 UInt64* out_seed);
    // Has two outputs: whether the driver handles the operation and whether it works in place.
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  UInt32 client, UInt32 operation, Boolean* out_will_do,
                                  Boolean* out_in_place);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 UInt32 client, UInt32 operation, UInt32 frames,
                                 const AudioServerPlugInIOCycleInfo* cycle);
    // The only IO slot that names a stream and carries buffers; the begin and end slots describe
    // the cycle without them.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              AudioObjectID stream, UInt32 client, UInt32 operation, UInt32 frames,
                              const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                              void* secondary_buffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                               UInt32 client, UInt32 operation, UInt32 frames,
                               const AudioServerPlugInIOCycleInfo* cycle);
};

// Unlike the driver table, this one has no reserved or reference-counting slots, and every
// function takes the host reference first.
struct AudioServerPlugInHostInterface {
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                  const AudioObjectPropertyAddress* addresses);
    // Storage is keyed by CFString, and reads come back through out_value.
    OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                                CFPropertyListRef* out_value);
    OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key,
                               CFPropertyListRef value);
    OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
    // Takes the same device, action and info that the driver's Perform and Abort slots later
    // receive.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host,
                                                 AudioObjectID device, UInt64 action, void* info);
};

// The factory's signature: allocator, requested type; returns the driver reference or null.
using PlugInFactory = void* (*)(CFAllocatorRef allocator, CFUUIDRef requested_type);

// Type and interface identities.
#define kAudioServerPlugInTypeUUID                                                                \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, \
                                   0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
// Expands to a CFUUIDGetConstantUUIDWithBytes call with the default allocator at each use.
#define kAudioServerPlugInDriverInterfaceUUID                                                     \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, \
                                   0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)
// Built the same way as the two identities above.
#define IUnknownUUID                                                                              \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, \
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
