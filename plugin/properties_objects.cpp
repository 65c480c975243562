// Properties of the plug-in object, the box and the two devices.
#include "platform/dispatch.h"
#include "platform/log.h"
#include "property_access.h"

namespace {

// own_bundle looks up this identifier to find the bundle that supplies the firmware version and
// the icon.
constexpr const char* kBundleIdentifier = "com.ferrowave.desktop.mic";
// The first device's UID, also used as the box UID, so translating it yields either the box or the
// first device depending on the request.
constexpr const char* kDevice_UID = "ferrowave_UID";
// Only device translation matches this UID.
constexpr const char* kDevice2_UID = "ferrowave_2_UID";

// Compares the qualifier's string with the UIDs; 0 when nothing matches or it is no string.
AudioObjectID translate_uid(const PropertyRequest& request, bool devices) {
    // The qualifier holds a CFStringRef, and memcpy reads it without relying on alignment;
    // answer_uid has already checked that it is exactly pointer-sized.
    CFStringRef uid = nullptr;
    std::memcpy(&uid, request.qualifier, sizeof uid);
    // A null or non-string reference answers kAudioObjectUnknown instead of failing the request.
    if (uid == nullptr || CFGetTypeID(uid) != CFStringGetTypeID()) return kAudioObjectUnknown;
    AudioObjectID found = kAudioObjectUnknown;
    // These comparison strings are created on each call and released on every path before
    // returning.
    CFStringRef mic = CFStringCreateWithCString(nullptr, kDevice_UID, kCFStringEncodingUTF8);
    CFStringRef mirror = CFStringCreateWithCString(nullptr, kDevice2_UID, kCFStringEncodingUTF8);
    // With devices false, only the first UID matches and maps to the box, so the second UID then
    // gives kAudioObjectUnknown.
    if (CFStringCompare(uid, mic, 0) == kCFCompareEqualTo) {
        found = devices ? kDevice_ObjectID : kBox_ObjectID;
    } else if (devices && CFStringCompare(uid, mirror, 0) == kCFCompareEqualTo) {
        found = kDevice2_ObjectID;
    }
    CFRelease(mic);
    CFRelease(mirror);
    return found;
}

OSStatus answer_uid(const PropertyRequest& request, PropertyOut& out, bool devices) {
    // The qualifier must be present and exactly one CFStringRef in size before translate_uid reads
    // it, and the output must have room for an AudioObjectID.
    if (request.qualifier == nullptr || request.qualifier_size != sizeof(CFStringRef) ||
        out.room() < sizeof(AudioObjectID)) {
        return kAudioHardwareBadPropertySizeError;
    }
    return out.value<AudioObjectID>(translate_uid(request, devices));
}

// Follows the CoreFoundation Get rule: the caller does not own the returned bundle.
CFBundleRef own_bundle() { return CFBundleGetBundleWithIdentifier(CFSTR(kBundleIdentifier)); }

// Devices are listed only while the box is acquired, so an unacquired box adds nothing.
void add_devices(IdList& out) {
    if (!gBox_Acquired.load()) return;
    out.add(kDevice_ObjectID);
    out.add(kDevice2_ObjectID);
}

// ---- plug-in object

constexpr PropertyRow kPlugInRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyManufacturer, 8},
    {kAudioObjectPropertyOwnedObjects, kSize_IdList},
    {kAudioPlugInPropertyBoxList, 4},
    {kAudioPlugInPropertyTranslateUIDToBox, 4},
    {kAudioPlugInPropertyDeviceList, kSize_IdList},
    {kAudioPlugInPropertyTranslateUIDToDevice, 4},
    {kAudioPlugInPropertyResourceBundle, 8},
};

// Owned objects are the box, plus the first device when the box is acquired; every other list
// selector, such as the device list, goes through add_devices.
void plugin_ids(const PropertyRequest& request, IdList& out) {
    if (request.address.mSelector == kAudioObjectPropertyOwnedObjects) {
        out.add(kBox_ObjectID);
        if (gBox_Acquired.load()) out.add(kDevice_ObjectID);
    } else {
        add_devices(out);
    }
}

OSStatus plugin_get(const PropertyRequest& request, PropertyOut& out) {
    switch (request.address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return out.value<AudioClassID>(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return out.value<AudioClassID>(kAudioPlugInClassID);
        case kAudioObjectPropertyOwner:
            // The plug-in object is the root, so it has no owner.
            return out.value<AudioObjectID>(kAudioObjectUnknown);
        case kAudioObjectPropertyManufacturer:
            return out.value(CFSTR("Apple Inc."));
        // The plug-in lists a single box.
        case kAudioPlugInPropertyBoxList: {
            const AudioObjectID boxes[] = {kBox_ObjectID};
            return out.list(boxes, 1);
        }
        // The same translation serves boxes and devices; the flag decides which object a matching
        // UID maps to.
        case kAudioPlugInPropertyTranslateUIDToBox:
            return answer_uid(request, out, false);
        case kAudioPlugInPropertyTranslateUIDToDevice:
            return answer_uid(request, out, true);
        case kAudioPlugInPropertyResourceBundle:
            return out.value(CFSTR(""));
    }
    return kAudioHardwareUnknownPropertyError;
}

// Every set on the plug-in object reports an unknown property.
OSStatus nothing_settable(const PropertyRequest&, UInt32, const void*) {
    return kAudioHardwareUnknownPropertyError;
}

// ---- box

constexpr PropertyRow kBoxRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyName, 8, true},
    {kAudioObjectPropertyModelName, 8},
    {kAudioObjectPropertyManufacturer, 8},
    {kAudioObjectPropertyOwnedObjects, 0},
    {kAudioObjectPropertyIdentify, 4, true},
    {kAudioObjectPropertySerialNumber, 8},
    {kAudioObjectPropertyFirmwareVersion, 8},
    {kAudioBoxPropertyBoxUID, 8},
    {kAudioBoxPropertyTransportType, 4},
    {kAudioBoxPropertyHasAudio, 4},
    {kAudioBoxPropertyHasVideo, 4},
    {kAudioBoxPropertyHasMIDI, 4},
    {kAudioBoxPropertyIsProtected, 4},
    {kAudioBoxPropertyAcquired, 4, true},
    {kAudioBoxPropertyAcquisitionFailed, 4},
    {kAudioBoxPropertyDeviceList, kSize_IdListWholeItem},
};

// Reads the acquired flag under the state mutex, the same mutex set_box_acquired writes it under.
void box_ids(const PropertyRequest&, IdList& out) {
    std::lock_guard lock(gPlugIn_StateMutex);
    add_devices(out);
}

OSStatus box_get(const PropertyRequest& request, PropertyOut& out) {
    switch (request.address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return out.value<AudioClassID>(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return out.value<AudioClassID>(kAudioBoxClassID);
        case kAudioObjectPropertyOwner:
            return out.value<AudioObjectID>(kPlugIn_ObjectID);
        case kAudioObjectPropertyName:
            // The retain happens inside the lock, so set_box_name cannot release the name between
            // reading gBox_Name and retaining it; the lambda hands out an owned reference.
            return out.object([] {
                std::lock_guard lock(gPlugIn_StateMutex);
                return CFRetain(gBox_Name);
            });
        case kAudioObjectPropertyModelName:
        case kAudioObjectPropertyManufacturer:
            return out.value(CFSTR("ferrowave"));
        case kAudioObjectPropertyOwnedObjects:
            return out.empty_list();
        case kAudioObjectPropertyIdentify:
        case kAudioBoxPropertyHasVideo:
        case kAudioBoxPropertyHasMIDI:
        case kAudioBoxPropertyIsProtected:
        case kAudioBoxPropertyAcquisitionFailed:
            // All of these are fixed at 0.
            return out.value<UInt32>(0);
        case kAudioObjectPropertySerialNumber:
            return out.value(CFSTR("dd658747-4b9a-4de8-a001-c6a2ef1bb235"));
        case kAudioObjectPropertyFirmwareVersion:
            return out.object([] {
                return CFRetain(CFBundleGetValueForInfoDictionaryKey(
                    own_bundle(), CFSTR("CFBundleShortVersionString")));
            });
        case kAudioBoxPropertyBoxUID:
            // A fresh string is created on each read and handed out as an owned reference, like
            // the other answers given through out.object.
            return out.object([] {
                return CFStringCreateWithCString(nullptr, kDevice_UID, kCFStringEncodingUTF8);
            });
        case kAudioBoxPropertyTransportType:
            return out.value<UInt32>(kAudioDeviceTransportTypeVirtual);
        case kAudioBoxPropertyHasAudio:
            return out.value<UInt32>(1);
        case kAudioBoxPropertyAcquired: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return out.value<UInt32>(as_flag(gBox_Acquired.load()));
        }
    }
    return kAudioHardwareUnknownPropertyError;
}

// Under the lock it updates the flag, persists it when the host provides WriteToStorage and queues
// the plug-in's device-list notice, then it notifies the box after unlocking; an unchanged value
// does none of this.
OSStatus set_box_acquired(UInt32 size, const void* data) {
    UInt32 value = 0;
    if (OSStatus status = read_value(size, data, value); status != 0) return status;
    const bool acquired = value != 0;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        if (acquired == gBox_Acquired.load()) return kAudioHardwareNoError;
        gBox_Acquired.store(acquired);
        // The host table and its slot are both checked, and without them the flag still changes.
        if (gPlugIn_Host != nullptr && gPlugIn_Host->WriteToStorage != nullptr) {
            gPlugIn_Host->WriteToStorage(gPlugIn_Host, CFSTR("box acquired"),
                                         acquired ? kCFBooleanTrue : kCFBooleanFalse);
        }
        notify_later(kPlugIn_ObjectID, kAudioPlugInPropertyDeviceList);
    }
    // Acquired and the box device list change together, since add_devices depends on the flag.
    notify(kBox_ObjectID, {kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList});
    return kAudioHardwareNoError;
}

OSStatus set_box_name(UInt32 size, const void* data) {
    CFStringRef name = nullptr;
    // The value arrives as a CFStringRef, and its type is checked before it is stored.
    if (OSStatus status = read_value(size, data, name); status != 0) return status;
    // The name must stay a string: readers hand it out retained without checking.
    if (name == nullptr || CFGetTypeID(name) != CFStringGetTypeID()) {
        return kAudioHardwareIllegalOperationError;
    }
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // Retains before releasing, because when the new name is the same object as the old one,
        // releasing first could free it before the retain.
        CFRetain(name);
        CFRelease(gBox_Name);
        gBox_Name = name;
    }
    notify(kBox_ObjectID, {kAudioObjectPropertyName});
    return kAudioHardwareNoError;
}

// Only the size is checked; the data itself is ignored.
OSStatus set_box_identify(UInt32 size) {
    system_log(LOG_NOTICE,
               "The identify property has been set on the Box implemented by the ferrowave "
               "driver.");
    if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    // The identify notification is sent two seconds later on a global queue, after this call has
    // returned.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC),
                   dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [] { notify(kBox_ObjectID, {kAudioObjectPropertyIdentify}); });
    return kAudioHardwareNoError;
}

// Acquired, name and identify are the settable selectors here; any other selector reports an
// unknown property.
OSStatus box_set(const PropertyRequest& request, UInt32 size, const void* data) {
    switch (request.address.mSelector) {
        case kAudioBoxPropertyAcquired:
            return set_box_acquired(size, data);
        case kAudioObjectPropertyName:
            return set_box_name(size, data);
        case kAudioObjectPropertyIdentify:
            return set_box_identify(size);
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---- devices

constexpr PropertyRow kDeviceRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyName, 8},
    {kAudioObjectPropertyManufacturer, 8},
    {kAudioObjectPropertyOwnedObjects, kSize_IdList},
    {kAudioDevicePropertyDeviceUID, 8},
    {kAudioDevicePropertyModelUID, 8},
    {kAudioDevicePropertyTransportType, 4},
    {kAudioDevicePropertyRelatedDevices, 4},
    {kAudioDevicePropertyClockDomain, 4},
    {kAudioDevicePropertyDeviceIsAlive, 4},
    {kAudioDevicePropertyDeviceIsRunning, 4},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, 4, false, true},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 4, false, true},
    {kAudioDevicePropertyLatency, 4, false, true},
    {kAudioDevicePropertySafetyOffset, 4, false, true},
    {kAudioDevicePropertyPreferredChannelsForStereo, 8, false, true},
    {kAudioDevicePropertyPreferredChannelLayout, 52, false, true},
    {kAudioDevicePropertyStreams, kSize_IdList},
    {kAudioObjectPropertyControlList, kSize_IdList},
    {kAudioDevicePropertyNominalSampleRate, 8, true},
    {kAudioDevicePropertyAvailableNominalSampleRates, 8 * 2 * kDevice_SampleRateCount},
    {kAudioDevicePropertyIcon, 8},
    {kAudioDevicePropertyIsHidden, 4},
    {kAudioDevicePropertyZeroTimeStampPeriod, 4},
};

// Global scope matches every entry, while input or output scope matches only entries of that
// scope.
bool in_scope(const ObjectListEntry& entry, AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeGlobal || entry.mScope == scope;
}

// Only global, input and output scopes produce ids; any other scope yields an empty list.
bool known_scope(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeGlobal || scope == kAudioObjectPropertyScopeInput ||
           scope == kAudioObjectPropertyScopeOutput;
}

void device_ids(const PropertyRequest& request, IdList& out) {
    const AudioObjectPropertyScope scope = request.address.mScope;
    if (!known_scope(scope)) return;
    // Any object other than kDevice_ObjectID uses the second device's table.
    const bool mic = request.object == kDevice_ObjectID;
    const ObjectListEntry* table = mic ? kDevice_ObjectList : kDevice2_ObjectList;
    const UInt32 count = mic ? kDevice_ObjectListCount : kDevice2_ObjectListCount;
    const AudioObjectPropertySelector selector = request.address.mSelector;
    bool pitch_listed = false;
    // The pitch-enabled flag is read once under the mutex, and only for the control list; the loop
    // then runs without the lock.
    if (selector == kAudioObjectPropertyControlList) {
        std::lock_guard lock(gPlugIn_StateMutex);
        pitch_listed = gPitch_Adjust_Enabled;
    }
    for (UInt32 i = 0; i < count; ++i) {
        const ObjectListEntry& entry = table[i];
        if (!in_scope(entry, scope)) continue;
        // The stream list keeps only stream entries, and the control list keeps only controls and
        // drops the pitch control while it is disabled; other selectors such as owned objects keep
        // every entry in scope, so Streams with input scope yields only the input-scoped streams.
        if (selector == kAudioDevicePropertyStreams && entry.mKind != kObjectKind_Stream) continue;
        if (selector == kAudioObjectPropertyControlList &&
            (entry.mKind != kObjectKind_Control ||
             (entry.mObjectID == kPitch_Adjust_ObjectID && !pitch_listed))) {
            continue;
        }
        out.add(entry.mObjectID);
    }
}

OSStatus device_get(const PropertyRequest& request, PropertyOut& out) {
    // True only for the first device; every other object gets the second device's answers.
    const bool mic = request.object == kDevice_ObjectID;
    switch (request.address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return out.value<AudioClassID>(kAudioObjectClassID);
        case kAudioObjectPropertyClass:
            return out.value<AudioClassID>(kAudioDeviceClassID);
        case kAudioObjectPropertyOwner:
            return out.value<AudioObjectID>(kPlugIn_ObjectID);
        case kAudioObjectPropertyName:
            return out.object([mic] {
                return CFStringCreateWithCString(
                    nullptr, mic ? "ferrowave Mic" : "ferrowave Mirror", kCFStringEncodingUTF8);
            });
        case kAudioObjectPropertyManufacturer:
            return out.value(CFSTR("ferrowave"));
        case kAudioDevicePropertyDeviceUID:
            return out.object([mic] {
                return CFStringCreateWithCString(nullptr, mic ? kDevice_UID : kDevice2_UID,
                                                 kCFStringEncodingUTF8);
            });
        case kAudioDevicePropertyModelUID:
            return out.object([] {
                return CFStringCreateWithCString(nullptr, "ferrowave_ModelUID",
                                                 kCFStringEncodingUTF8);
            });
        case kAudioDevicePropertyTransportType:
            return out.value<UInt32>(kAudioDeviceTransportTypeVirtual);
        case kAudioDevicePropertyRelatedDevices:
            // Each device lists only itself as related.
            return out.list(&request.object, 1);
        case kAudioDevicePropertyClockDomain:
        // These selectors all answer a fixed 0.
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
            return out.value<UInt32>(0);
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
            return out.value<UInt32>(1);
        case kAudioDevicePropertyDeviceIsRunning: {
            std::lock_guard lock(gPlugIn_StateMutex);
            // The running counter is read under the mutex, and any non-zero count reports running.
            return out.value<UInt32>(
                as_flag((mic ? gDevice_IOIsRunning : gDevice2_IOIsRunning) != 0));
        }
        case kAudioDevicePropertyPreferredChannelsForStereo: {
            // Names channels 1 and 2 as the stereo pair.
            const UInt32 channels[2] = {1, 2};
            return out.value(channels);
        }
        case kAudioDevicePropertyPreferredChannelLayout: {
            // A zeroed layout with two channel descriptions, left then right.
            AudioChannelLayoutOf<2> layout{};
            layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
            layout.mNumberChannelDescriptions = 2;
            layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Left;
            layout.mChannelDescriptions[1].mChannelLabel = kAudioChannelLabel_Right;
            return out.value(layout);
        }
        case kAudioDevicePropertyNominalSampleRate: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return out.value<Float64>(gDevice_SampleRate);
        }
        case kAudioDevicePropertyAvailableNominalSampleRates: {
            // Each supported rate becomes a range whose minimum and maximum are that same rate, 16
            // bytes per rate, matching the row's 8 x 2 per rate.
            AudioValueRange ranges[kDevice_SampleRateCount];
            for (UInt32 i = 0; i < kDevice_SampleRateCount; ++i) {
                ranges[i] = {kDevice_SampleRates[i], kDevice_SampleRates[i]};
            }
            return out.list(ranges, kDevice_SampleRateCount);
        }
        case kAudioDevicePropertyIcon:
            return out.object(
                [] { return CFBundleCopyResourceURL(own_bundle(), CFSTR(""), nullptr, nullptr); });
        case kAudioDevicePropertyIsHidden:
            // The second device is hidden and the first is not.
            return out.value<UInt32>(as_flag(!mic));
        case kAudioDevicePropertyZeroTimeStampPeriod:
            return out.value<UInt32>(kClock_PeriodFrames);
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus device_set(const PropertyRequest& request, UInt32 size, const void* data) {
    // Only the nominal sample rate is settable, and it takes the same request_sample_rate path as
    // a stream format change.
    if (request.address.mSelector != kAudioDevicePropertyNominalSampleRate) {
        return kAudioHardwareUnknownPropertyError;
    }
    Float64 rate = 0.0;
    if (OSStatus status = read_value(size, data, rate); status != 0) return status;
    return request_sample_rate(rate);
}

}  // namespace

// The two devices share one class and tell themselves apart by object id.
const PropertyClass kPlugIn_Properties =
    make_property_class(kPlugInRows, plugin_ids, plugin_get, nothing_settable);
const PropertyClass kBox_Properties = make_property_class(kBoxRows, box_ids, box_get, box_set);
const PropertyClass kDevice_Properties =
    make_property_class(kDeviceRows, device_ids, device_get, device_set);
