// The factory, reference counting, initialisation and the device-management entry points.
#include <cstring>

#include "driver_state.h"
#include "entry_points.h"

// The entries follow the field order of the host's driver interface table; the leading null fills
// its reserved slot, and the next three are the COM-style IUnknown methods.
AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    DriftWell_QueryInterface,
    DriftWell_AddRef,
    DriftWell_Release,
    DriftWell_Initialize,
    DriftWell_CreateDevice,
    DriftWell_DestroyDevice,
    DriftWell_AddDeviceClient,
    DriftWell_RemoveDeviceClient,
    DriftWell_PerformDeviceConfigurationChange,
    DriftWell_AbortDeviceConfigurationChange,
    DriftWell_HasProperty,
    DriftWell_IsPropertySettable,
    DriftWell_GetPropertyDataSize,
    DriftWell_GetPropertyData,
    DriftWell_SetPropertyData,
    DriftWell_StartIO,
    DriftWell_StopIO,
    DriftWell_GetZeroTimeStamp,
    DriftWell_WillDoIOOperation,
    DriftWell_BeginIOOperation,
    DriftWell_DoIOOperation,
    DriftWell_EndIOOperation,
};
// A COM-style reference is a pointer to a pointer to the function table; this variable holds the
// table's address.
AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr =
    &gAudioServerPlugInDriverInterface;

namespace {

// Counts stop at the largest UInt32 instead of wrapping to zero.
constexpr UInt32 kRefCountLimit = 0xFFFFFFFF;

}  // namespace

// The host asks for a plug-in type; only the AudioServerPlugIn type gets the driver reference, any
// other gets null.
void* ferrowaveMic_Create(CFAllocatorRef, CFUUIDRef requested_type) {
    return CFEqual(requested_type, kAudioServerPlugInTypeUUID) ? driver_ref() : nullptr;
}

// IUnknown and the driver interface are both answered with the same reference and count one more
// reference; any other UUID gets E_NOINTERFACE, with out_interface left as it was.
HRESULT DriftWell_QueryInterface(void* driver, REFIID uuid, LPVOID* out_interface) noexcept {
    if (!is_driver(driver)) return kAudioHardwareBadObjectError;
    if (out_interface == nullptr) return kAudioHardwareIllegalOperationError;
    CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
    if (requested == nullptr) return kAudioHardwareIllegalOperationError;
    HRESULT result = E_NOINTERFACE;
    if (CFEqual(requested, IUnknownUUID) ||
        CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID)) {
        {
            std::lock_guard lock(gPlugIn_StateMutex);
            // Saturates like AddRef: a wrapped count would read as "no references".
            if (gPlugIn_RefCount < kRefCountLimit) ++gPlugIn_RefCount;
        }
        *out_interface = driver_ref();
        result = kAudioHardwareNoError;
    }
    // The UUID object created above is released on both outcomes.
    CFRelease(requested);
    return result;
}

// Returns the count after the increment, under the same mutex as Release.
ULONG DriftWell_AddRef(void* driver) noexcept {
    if (!is_driver(driver)) return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount < kRefCountLimit) ++gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

// Never goes below zero, so an extra Release leaves the count at 0.
ULONG DriftWell_Release(void* driver) noexcept {
    if (!is_driver(driver)) return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount > 0) --gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

// Keeps the host, then restores "box acquired" from its storage: a boolean as is, a number as
// nonzero meaning true; other types leave gBox_Acquired unchanged.
OSStatus DriftWell_Initialize(AudioServerPlugInDriverRef driver,
                              AudioServerPlugInHostRef host) noexcept {
    if (!is_driver(driver)) return kAudioHardwareBadObjectError;
    gPlugIn_Host = host;
    if (host != nullptr && host->CopyFromStorage != nullptr) {
        CFPropertyListRef stored = nullptr;
        host->CopyFromStorage(host, CFSTR("box acquired"), &stored);
        if (stored != nullptr) {
            if (CFGetTypeID(stored) == CFBooleanGetTypeID()) {
                gBox_Acquired.store(CFBooleanGetValue(static_cast<CFBooleanRef>(stored)));
            } else if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
                SInt32 value = 1;
                CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, &value);
                gBox_Acquired.store(value != 0);
            }
            // Storage hands back a copy the caller owns, so it is released here.
            CFRelease(stored);
        }
    }
    std::lock_guard lock(gPlugIn_StateMutex);
    // Done under the state mutex, after the host is stored.
    compute_clock_factors();
    return kAudioHardwareNoError;
}

OSStatus DriftWell_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef,
                                const AudioServerPlugInClientInfo*, AudioObjectID*) noexcept {
    // The host cannot add devices through this driver; only a bad driver reference is reported
    // differently.
    return is_driver(driver) ? kAudioHardwareUnsupportedOperationError
                             : kAudioHardwareBadObjectError;
}

OSStatus DriftWell_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID) noexcept {
    return is_driver(driver) ? kAudioHardwareUnsupportedOperationError
                             : kAudioHardwareBadObjectError;
}

OSStatus DriftWell_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo*) noexcept {
    // Clients are checked but not tracked, so adding and removing one only validates the driver
    // and device.
    return is_driver(driver) && is_device(device) ? kAudioHardwareNoError
                                                  : kAudioHardwareBadObjectError;
}

OSStatus DriftWell_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                      const AudioServerPlugInClientInfo*) noexcept {
    return is_driver(driver) && is_device(device) ? kAudioHardwareNoError
                                                  : kAudioHardwareBadObjectError;
}
