// Properties of the two streams and the six controls, shared by both devices.
#include <cmath>

#include "property_access.h"

namespace {

// The decibel floor of the volume range; every conversion below clamps or maps to it, and the
// scalar mapping spreads 64 dB over 0..1, where 0.015625 is 1/64.
constexpr Float32 kVolume_MinDecibels = -64.0f;
// 10^(-64/20): the amplitude of the decibel floor.
constexpr Float32 kVolume_FloorAmplitude = 0.00063095725f;

// Id callback for streams and controls, which own no objects, so the list stays empty.
void no_ids(const PropertyRequest&, IdList&) {}

// Answers shared by every stream and control: base class, class, owner, owned objects.
OSStatus common_get(const PropertyRequest& request, PropertyOut& out, AudioClassID base,
                    AudioClassID cls, bool& answered) {
    // answered starts true so each case can return directly and is reset only on the fall-through
    // path; control_get and the per-class getters chain on it to learn whether the selector was
    // handled.
    answered = true;
    switch (request.address.mSelector) {
        case kAudioObjectPropertyBaseClass:
            return out.value<AudioClassID>(base);
        case kAudioObjectPropertyClass:
            return out.value<AudioClassID>(cls);
        case kAudioObjectPropertyOwner:
            // Every stream and control reports kDevice_ObjectID as its owner.
            return out.value<AudioObjectID>(kDevice_ObjectID);
        case kAudioObjectPropertyOwnedObjects:
            return out.empty_list();
    }
    answered = false;
    return kAudioHardwareUnknownPropertyError;
}

// Input volume and input mute report input scope, the clock source reports global scope, and every
// other control id, pitch included, falls to output scope.
AudioObjectPropertyScope control_scope(AudioObjectID control) {
    switch (control) {
        case kVolume_Input_ObjectID:
        case kMute_Input_ObjectID:
            return kAudioObjectPropertyScopeInput;
        case kClockSource_ObjectID:
            return kAudioObjectPropertyScopeGlobal;
        default:
            return kAudioObjectPropertyScopeOutput;
    }
}

// Answers shared by the controls: scope and element.
OSStatus control_get(const PropertyRequest& request, PropertyOut& out, AudioClassID base,
                     AudioClassID cls, bool& answered) {
    // Tries the shared answers first and returns them unchanged when common_get handled the
    // selector; otherwise answered is set again for the control-only selectors.
    OSStatus status = common_get(request, out, base, cls, answered);
    if (answered) return status;
    answered = true;
    switch (request.address.mSelector) {
        case kAudioControlPropertyScope:
            return out.value<UInt32>(control_scope(request.object));
        case kAudioControlPropertyElement:
            // Every control reports the main element.
            return out.value<UInt32>(kAudioObjectPropertyElementMain);
    }
    answered = false;
    return kAudioHardwareUnknownPropertyError;
}

// ---- streams

constexpr PropertyRow kStreamRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyOwnedObjects, 0},
    {kAudioStreamPropertyIsActive, 4, true},
    {kAudioStreamPropertyDirection, 4},
    {kAudioStreamPropertyTerminalType, 4},
    {kAudioStreamPropertyStartingChannel, 4},
    {kAudioStreamPropertyLatency, 4},
    {kAudioStreamPropertyVirtualFormat, 40, true},
    {kAudioStreamPropertyPhysicalFormat, 40, true},
    {kAudioStreamPropertyAvailableVirtualFormats, 56 * kDevice_SampleRateCount},
    {kAudioStreamPropertyAvailablePhysicalFormats, 56 * kDevice_SampleRateCount},
};

// Returns the flag itself so callers can read and write it under gPlugIn_StateMutex; any object
// other than the input stream maps to the output stream's flag.
bool& stream_active(AudioObjectID stream) {
    return stream == kStream_Input_ObjectID ? gStream_Input_IsActive : gStream_Output_IsActive;
}

OSStatus stream_get(const PropertyRequest& request, PropertyOut& out) {
    bool answered = false;
    OSStatus status = common_get(request, out, kAudioObjectClassID, kAudioStreamClassID, answered);
    if (answered) return status;
    // Direction and terminal type both follow from which stream was asked.
    const bool input = request.object == kStream_Input_ObjectID;
    switch (request.address.mSelector) {
        case kAudioStreamPropertyIsActive: {
            std::lock_guard lock(gPlugIn_StateMutex);
            // Read under the state mutex because set_stream_active writes the flag under the same
            // mutex.
            return out.value<UInt32>(as_flag(stream_active(request.object)));
        }
        case kAudioStreamPropertyDirection:
            // The input stream reports 1 and the output stream 0.
            return out.value<UInt32>(as_flag(input));
        case kAudioStreamPropertyTerminalType:
            return out.value<UInt32>(input ? kAudioStreamTerminalTypeMicrophone
                                           : kAudioStreamTerminalTypeSpeaker);
        case kAudioStreamPropertyStartingChannel:
            return out.value<UInt32>(1);
        case kAudioStreamPropertyLatency:
            return out.value<UInt32>(0);
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat: {
            // The size is checked before the lock is taken, so a short buffer fails without
            // touching shared state.
            if (out.room() < sizeof(AudioStreamBasicDescription)) {
                return kAudioHardwareBadPropertySizeError;
            }
            std::lock_guard lock(gPlugIn_StateMutex);
            // The format is built from the device sample rate rather than stored per stream, so
            // both streams report the same format.
            return out.value(stream_format(gDevice_SampleRate));
        }
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats: {
            // Holds one entry per supported rate, each with a range whose minimum and maximum are
            // that same rate; at 56 bytes per entry this matches the row size.
            AudioStreamRangedDescription formats[kDevice_SampleRateCount];
            for (UInt32 i = 0; i < kDevice_SampleRateCount; ++i) {
                formats[i] = {stream_format(kDevice_SampleRates[i]),
                              {kDevice_SampleRates[i], kDevice_SampleRates[i]}};
            }
            return out.list(formats, kDevice_SampleRateCount);
        }
    }
    return kAudioHardwareUnknownPropertyError;
}

// Accepts a format only when every field except the rate equals what stream_format builds for that
// same rate; the rate itself then goes to request_sample_rate, the same path the device's
// nominal-rate setter takes.
OSStatus set_stream_format(UInt32 size, const void* data) {
    AudioStreamBasicDescription format{};
    if (OSStatus status = read_value(size, data, format); status != 0) return status;
    const AudioStreamBasicDescription supported = stream_format(format.mSampleRate);
    if (format.mFormatID != supported.mFormatID || format.mFormatFlags != supported.mFormatFlags ||
        format.mBytesPerPacket != supported.mBytesPerPacket ||
        format.mFramesPerPacket != supported.mFramesPerPacket ||
        format.mBytesPerFrame != supported.mBytesPerFrame ||
        format.mChannelsPerFrame != supported.mChannelsPerFrame ||
        format.mBitsPerChannel != supported.mBitsPerChannel) {
        return kAudioDeviceUnsupportedFormatError;
    }
    return request_sample_rate(format.mSampleRate);
}

// Any non-zero value means active, so 2 and 1 both set the flag; an unchanged flag returns early
// and sends no notification.
OSStatus set_stream_active(AudioObjectID stream, UInt32 size, const void* data) {
    UInt32 value = 0;
    if (OSStatus status = read_value(size, data, value); status != 0) return status;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        if (stream_active(stream) == (value != 0)) return kAudioHardwareNoError;
        stream_active(stream) = value != 0;
    }
    // notify runs only after the lock has been released.
    notify(stream, {kAudioStreamPropertyIsActive});
    return kAudioHardwareNoError;
}

// Both format selectors share one setter; selectors not listed here fall to the unknown-property
// error.
OSStatus stream_set(const PropertyRequest& request, UInt32 size, const void* data) {
    switch (request.address.mSelector) {
        case kAudioStreamPropertyVirtualFormat:
        case kAudioStreamPropertyPhysicalFormat:
            return set_stream_format(size, data);
        case kAudioStreamPropertyIsActive:
            return set_stream_active(request.object, size, data);
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---- volume

constexpr PropertyRow kVolumeRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyOwnedObjects, 0},
    {kAudioControlPropertyScope, 4},
    {kAudioControlPropertyElement, 4},
    {kAudioLevelControlPropertyScalarValue, 4, true},
    {kAudioLevelControlPropertyDecibelValue, 4, true},
    {kAudioLevelControlPropertyDecibelRange, 16},
    {kAudioLevelControlPropertyConvertScalarToDecibels, 4},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, 4},
};

Float32 amplitude_to_scalar(Float32 a) {
    if (a <= kVolume_FloorAmplitude) return 0.0f;
    return (20.0f * log10f(a) + 64.0f) * 0.015625f;
}

// Follows the same floor rule, so an amplitude of 0 reports -64 dB instead of negative infinity.
Float32 amplitude_to_decibels(Float32 a) {
    if (a <= kVolume_FloorAmplitude) return kVolume_MinDecibels;
    return 20.0f * log10f(a);
}

// Inverse of amplitude_to_scalar: 0.5 gives -32 dB, which is 10^(-1.6), about 0.025; scalars at or
// below 0 give 0, and scalars above 1 are capped at amplitude 1.
Float32 scalar_to_amplitude(Float32 s) {
    const Float32 d = s * 64.0f + kVolume_MinDecibels;
    if (d <= kVolume_MinDecibels) return 0.0f;
    return std::fmin(exp10f(d / 20.0f), 1.0f);
}

// Clamps to the -64..0 dB range: -20 dB gives 0.1, anything below or exactly at -64 gives 0, and
// anything above 0 gives 1, so infinities also land on these bounds.
Float32 decibels_to_amplitude(Float32 d) {
    if (d < kVolume_MinDecibels) return 0.0f;
    if (d > 0.0f) return 1.0f;
    if (d == kVolume_MinDecibels) return 0.0f;
    return exp10f(d / 20.0f);
}

// Converts the Float32 found in the caller's buffer, in place.
template <class Convert>
OSStatus convert_in_place(PropertyOut& out, Convert convert) {
    // The room check guards the read as well as the write, since the input is taken from the same
    // buffer the result goes into.
    if (out.room() < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
    Float32 value = 0.0f;
    // memcpy avoids assuming that the caller's buffer is aligned for Float32.
    std::memcpy(&value, out.data(), sizeof value);
    return out.value<Float32>(convert(value));
}

OSStatus volume_get(const PropertyRequest& request, PropertyOut& out) {
    bool answered = false;
    OSStatus status =
        control_get(request, out, kAudioLevelControlClassID, kAudioVolumeControlClassID, answered);
    if (answered) return status;
    switch (request.address.mSelector) {
        case kAudioLevelControlPropertyScalarValue: {
            std::lock_guard lock(gPlugIn_StateMutex);
            // The stored state is an amplitude; the scalar and decibel views are computed from it
            // on each read.
            return out.value<Float32>(amplitude_to_scalar(gVolume_Master_Value.load()));
        }
        case kAudioLevelControlPropertyDecibelValue: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return out.value<Float32>(amplitude_to_decibels(gVolume_Master_Value.load()));
        }
        case kAudioLevelControlPropertyDecibelRange:
            return out.value(AudioValueRange{kVolume_MinDecibels, 0.0});
        case kAudioLevelControlPropertyConvertScalarToDecibels:
            // Applies a squared taper to the clamped scalar: 0.5 gives 0.25 x 64 - 64 = -48 dB,
            // and 1 gives 0 dB.
            return convert_in_place(out, [](Float32 s) {
                s = std::fmin(std::fmax(s, 0.0f), 1.0f);
                return s * s * 64.0f + kVolume_MinDecibels;
            });
        case kAudioLevelControlPropertyConvertDecibelsToScalar:
            // Inverse of the taper above, after clamping to -64..0 dB: -48 gives sqrt(16 / 64) =
            // 0.5.
            return convert_in_place(out, [](Float32 d) {
                d = std::fmin(std::fmax(d, kVolume_MinDecibels), 0.0f);
                return std::sqrt((d + 64.0f) * 0.015625f);
            });
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus volume_set(const PropertyRequest& request, UInt32 size, const void* data) {
    Float32 value = 0.0f;
    if (OSStatus status = read_value(size, data, value); status != 0) return status;
    // A NaN would reach the IO path's multiply and turn the input into NaNs.
    if (std::isnan(value)) return kAudioHardwareIllegalOperationError;
    // Any selector other than the scalar value is treated as decibels; both end up as one
    // amplitude, so scalar and decibel writes share the same state.
    const bool scalar = request.address.mSelector == kAudioLevelControlPropertyScalarValue;
    const Float32 amplitude = scalar ? scalar_to_amplitude(value) : decibels_to_amplitude(value);
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // An unchanged amplitude returns early and sends no notification.
        if (amplitude == gVolume_Master_Value.load()) return kAudioHardwareNoError;
        gVolume_Master_Value.store(amplitude);
    }
    // Both views change together, so both are announced.
    notify(request.object,
           {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue});
    return kAudioHardwareNoError;
}

// ---- mute

constexpr PropertyRow kMuteRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyOwnedObjects, 0},
    {kAudioControlPropertyScope, 4},
    {kAudioControlPropertyElement, 4},
    {kAudioBooleanControlPropertyValue, 4, true},
};

OSStatus mute_get(const PropertyRequest& request, PropertyOut& out) {
    bool answered = false;
    OSStatus status =
        control_get(request, out, kAudioBooleanControlClassID, kAudioMuteControlClassID, answered);
    if (answered) return status;
    // Any selector not answered by control_get is answered with the mute flag, read under the
    // state mutex.
    std::lock_guard lock(gPlugIn_StateMutex);
    return out.value<UInt32>(as_flag(gMute_Master_Value.load()));
}

OSStatus mute_set(const PropertyRequest& request, UInt32 size, const void* data) {
    UInt32 value = 0;
    if (OSStatus status = read_value(size, data, value); status != 0) return status;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // Any non-zero value counts as muted, and an equal state returns without notifying.
        if (gMute_Master_Value.load() == (value != 0)) return kAudioHardwareNoError;
        gMute_Master_Value.store(value != 0);
    }
    notify(request.object, {kAudioBooleanControlPropertyValue});
    return kAudioHardwareNoError;
}

// ---- pitch

constexpr PropertyRow kPitchRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyOwnedObjects, 0},
    {kAudioControlPropertyScope, 4},
    {kAudioControlPropertyElement, 4},
    {kAudioStereoPanControlPropertyValue, 4, true},
};

OSStatus pitch_get(const PropertyRequest& request, PropertyOut& out) {
    bool answered = false;
    OSStatus status = control_get(request, out, kAudioStereoPanControlClassID,
                                  kAudioStereoPanControlClassID, answered);
    if (answered) return status;
    std::lock_guard lock(gPlugIn_StateMutex);
    // Any selector not handled by control_get returns the pitch value.
    return out.value<Float32>(gPitch_Adjust);
}

OSStatus pitch_set(const PropertyRequest&, UInt32 size, const void* data) {
    Float32 pitch = 0.0f;
    if (OSStatus status = read_value(size, data, pitch); status != 0) return status;
    // A NaN pitch would make the clock's ticks per frame NaN.
    if (std::isnan(pitch)) return kAudioHardwareIllegalOperationError;
    // Clamps to 0..1 after the NaN check: 1.7 becomes 1 and -3 becomes 0.
    pitch = std::fmin(std::fmax(pitch, 0.0f), 1.0f);
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        if (pitch == gPitch_Adjust) return kAudioHardwareNoError;
        gPitch_Adjust = pitch;
        // The adjusted ticks per frame is recomputed inside the same locked section, so readers
        // under the mutex never see a new pitch paired with the old rate.
        gDevice_AdjustedTicksPerFrame.store(
            adjusted_ticks_per_frame(gDevice_HostTicksPerFrame.load(), pitch));
    }
    // Notifies the fixed pitch control id, whatever object the request named.
    notify(kPitch_Adjust_ObjectID, {kAudioStereoPanControlPropertyValue});
    return kAudioHardwareNoError;
}

// ---- clock source

constexpr PropertyRow kClockSourceRows[] = {
    {kAudioObjectPropertyBaseClass, 4},
    {kAudioObjectPropertyClass, 4},
    {kAudioObjectPropertyOwner, 4},
    {kAudioObjectPropertyOwnedObjects, 0},
    {kAudioControlPropertyScope, 4},
    {kAudioControlPropertyElement, 4},
    {kAudioSelectorControlPropertyCurrentItem, 4, true},
    {kAudioSelectorControlPropertyAvailableItems, 8},
    {kAudioSelectorControlPropertyItemName, 8},
};

OSStatus clock_source_get(const PropertyRequest& request, PropertyOut& out) {
    bool answered = false;
    OSStatus status = control_get(request, out, kAudioSelectorControlClassID,
                                  kAudioClockSourceControlClassID, answered);
    if (answered) return status;
    switch (request.address.mSelector) {
        case kAudioSelectorControlPropertyCurrentItem: {
            std::lock_guard lock(gPlugIn_StateMutex);
            return out.value<UInt32>(gClockSource_Value.load());
        }
        case kAudioSelectorControlPropertyAvailableItems: {
            // Item 0 is the fixed clock and item 1 the adjustable one.
            const UInt32 items[] = {0, 1};
            return out.list(items, 2);
        }
        case kAudioSelectorControlPropertyItemName: {
            // The item number arrives as a qualifier of exactly UInt32 size, and an output buffer
            // too small for a CFStringRef fails the same way.
            if (request.qualifier == nullptr || request.qualifier_size != sizeof(UInt32) ||
                out.room() < sizeof(CFStringRef)) {
                return kAudioHardwareBadPropertySizeError;
            }
            UInt32 item = 0;
            std::memcpy(&item, request.qualifier, sizeof item);
            // Only items 0 and 1 have names; any higher number is refused.
            if (item > 1) return kAudioHardwareIllegalOperationError;
            return out.value(CFSTR(item == 0 ? "Internal Fixed" : "Internal Adjustable"));
        }
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus clock_source_set(const PropertyRequest&, UInt32 size, const void* data) {
    UInt32 value = 0;
    if (OSStatus status = read_value(size, data, value); status != 0) return status;
    // Any non-zero value selects item 1, so 7 becomes 1 and 0 stays 0.
    const UInt32 item = value != 0 ? 1 : 0;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        if (item == gClockSource_Value.load()) return kAudioHardwareNoError;
        gClockSource_Value.store(item);
        // The configuration change is requested while the lock is still held, right after the
        // stored item changes; an unchanged item skips both the request and the notification.
        request_configuration_change(item == 1 ? kConfigChange_ClockAdjustable
                                               : kConfigChange_ClockFixed);
    }
    notify(kClockSource_ObjectID, {kAudioSelectorControlPropertyCurrentItem});
    return kAudioHardwareNoError;
}

}  // namespace

// Each class binds a row table to its id, get and set callbacks; streams and controls own nothing,
// so every one of them uses no_ids.
const PropertyClass kStream_Properties =
    make_property_class(kStreamRows, no_ids, stream_get, stream_set);
const PropertyClass kVolume_Properties =
    make_property_class(kVolumeRows, no_ids, volume_get, volume_set);
const PropertyClass kMute_Properties = make_property_class(kMuteRows, no_ids, mute_get, mute_set);
const PropertyClass kPitch_Properties =
    make_property_class(kPitchRows, no_ids, pitch_get, pitch_set);
const PropertyClass kClockSource_Properties =
    make_property_class(kClockSourceRows, no_ids, clock_source_get, clock_source_set);
