// The five property entry points: argument checks, then dispatch on the object's class.
#include "property_access.h"

#include "entry_points.h"

namespace {

// Several objects share one table: both devices, both streams, and the input and output volume and
// mute controls. The class handlers must therefore tell them apart by the object ID in the
// request. An unknown ID gives null, which the entry points turn into a bad-object error, or false
// in HasProperty.
const PropertyClass* property_class(AudioObjectID object) {
    switch (object) {
        case kPlugIn_ObjectID:
            return &kPlugIn_Properties;
        case kBox_ObjectID:
            return &kBox_Properties;
        case kDevice_ObjectID:
        case kDevice2_ObjectID:
            return &kDevice_Properties;
        case kStream_Input_ObjectID:
        case kStream_Output_ObjectID:
            return &kStream_Properties;
        case kVolume_Input_ObjectID:
        case kVolume_Output_ObjectID:
            return &kVolume_Properties;
        case kMute_Input_ObjectID:
        case kMute_Output_ObjectID:
            return &kMute_Properties;
        case kPitch_Adjust_ObjectID:
            return &kPitch_Properties;
        case kClockSource_ObjectID:
            return &kClockSource_Properties;
        default:
            return nullptr;
    }
}

// Scans the rows in table order, and the first row with the selector wins, so a later row with the
// same selector is never reached.
const PropertyRow* find_row(const PropertyClass& cls, AudioObjectPropertySelector selector) {
    for (std::size_t i = 0; i < cls.row_count; ++i) {
        if (cls.rows[i].selector == selector) return &cls.rows[i];
    }
    return nullptr;
}

bool is_id_list(const PropertyRow& row) {
    return row.size == kSize_IdList || row.size == kSize_IdListWholeItem;
}

}  // namespace

// Two channels of 32-bit packed float take 2 × 4 = 8 bytes per frame, and with one frame per
// packet this is also 8 bytes per packet. Only the rate varies.
AudioStreamBasicDescription stream_format(Float64 rate) {
    return {.mSampleRate = rate,
            .mFormatID = kAudioFormatLinearPCM,
            .mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            .mBytesPerPacket = 8,
            .mFramesPerPacket = 1,
            .mBytesPerFrame = 8,
            .mChannelsPerFrame = 2,
            .mBitsPerChannel = 32,
            .mReserved = 0};
}

// An invalid rate is refused before any state changes. The current rate is read and the requested
// one stored under the same lock. The change request is made after the lock is released. Asking
// for 48000 while running at 48000 still stores it but requests no configuration change.
OSStatus request_sample_rate(Float64 rate) {
    if (!is_valid_sample_rate(rate)) return kAudioHardwareIllegalOperationError;
    Float64 current = 0.0;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        current = gDevice_SampleRate;
        gDevice_RequestedSampleRate = rate;
    }
    if (rate != current) request_configuration_change(kConfigChange_SampleRate);
    return kAudioHardwareNoError;
}

// Every failure, a bad driver or null address included, answers false rather than an error. A row
// marked io_scope_only is reported only in input or output scope, so global scope gives false even
// though the selector is listed.
Boolean DriftWell_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address) noexcept {
    if (!is_driver(driver) || address == nullptr) return false;
    const PropertyClass* cls = property_class(object);
    if (cls == nullptr) return false;
    const PropertyRow* row = find_row(*cls, address->mSelector);
    if (row == nullptr) return false;
    if (row->io_scope_only) {
        return address->mScope == kAudioObjectPropertyScopeInput ||
               address->mScope == kAudioObjectPropertyScopeOutput;
    }
    return true;
}

OSStatus DriftWell_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                      pid_t, const AudioObjectPropertyAddress* address,
                                      Boolean* out_settable) noexcept {
    // Unlike HasProperty, scope plays no part here: a listed selector reports its row's settable
    // flag in any scope.
    if (!is_driver(driver)) return kAudioHardwareBadObjectError;
    if (address == nullptr || out_settable == nullptr) return kAudioHardwareIllegalOperationError;
    const PropertyClass* cls = property_class(object);
    if (cls == nullptr) return kAudioHardwareBadObjectError;
    const PropertyRow* row = find_row(*cls, address->mSelector);
    if (row == nullptr) return kAudioHardwareUnknownPropertyError;
    *out_settable = row->settable;
    return kAudioHardwareNoError;
}

OSStatus DriftWell_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                       pid_t, const AudioObjectPropertyAddress* address,
                                       UInt32 qualifier_size, const void* qualifier,
                                       UInt32* out_size) noexcept {
    if (!is_driver(driver)) return kAudioHardwareBadObjectError;
    if (address == nullptr || out_size == nullptr) return kAudioHardwareIllegalOperationError;
    const PropertyClass* cls = property_class(object);
    if (cls == nullptr) return kAudioHardwareBadObjectError;
    const PropertyRow* row = find_row(*cls, address->mSelector);
    if (row == nullptr) return kAudioHardwareUnknownPropertyError;
    // The list is built from the same request a read gets, so the size matches what a read would
    // write now. For example, 3 IDs give 3 × 4 = 12 bytes. IdList keeps at most 8 IDs, which caps
    // the answer at 32 bytes.
    if (is_id_list(*row)) {
        IdList list;
        cls->ids({object, *address, qualifier_size, qualifier}, list);
        *out_size = list.count * UInt32(sizeof(AudioObjectID));
    } else {
        *out_size = row->size;
    }
    return kAudioHardwareNoError;
}

OSStatus DriftWell_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                   const void* qualifier, UInt32 room, UInt32* out_size,
                                   void* out_data) noexcept {
    if (!is_driver(driver)) return kAudioHardwareBadObjectError;
    if (address == nullptr || out_size == nullptr || out_data == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    const PropertyClass* cls = property_class(object);
    if (cls == nullptr) return kAudioHardwareBadObjectError;
    const PropertyRow* row = find_row(*cls, address->mSelector);
    if (row == nullptr) return kAudioHardwareUnknownPropertyError;
    const PropertyRequest request{object, *address, qualifier_size, qualifier};
    PropertyOut out(room, out_size, out_data);
    if (!is_id_list(*row)) return cls->get(request, out);
    IdList list;
    cls->ids(request, list);
    // A plain ID list writes the whole IDs that fit and succeeds: room 10 with 3 IDs writes 2 IDs
    // (8 bytes), and room 2 writes nothing. A WholeItem row turns that zero-ID case into a size
    // error, but only while the list is non-empty. An empty list answers size 0 at any room.
    if (row->size == kSize_IdListWholeItem && list.count > 0 && room < sizeof(AudioObjectID)) {
        return kAudioHardwareBadPropertySizeError;
    }
    return out.list(list.ids, list.count);
}

OSStatus DriftWell_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                   const void* qualifier, UInt32 data_size,
                                   const void* data) noexcept {
    if (!is_driver(driver)) return kAudioHardwareBadObjectError;
    if (address == nullptr) return kAudioHardwareIllegalOperationError;
    const PropertyClass* cls = property_class(object);
    if (cls == nullptr) return kAudioHardwareBadObjectError;
    const PropertyRow* row = find_row(*cls, address->mSelector);
    // A listed but read-only selector gets the same unknown-property error as an unlisted one.
    // Checking the data and its size is left to the class's set.
    if (row == nullptr || !row->settable) return kAudioHardwareUnknownPropertyError;
    return cls->set({object, *address, qualifier_size, qualifier}, data_size, data);
}
