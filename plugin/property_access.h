// The shared machinery of the five property entry points: per-class property tables, the
// room rules of reads, and exact-size reads of written values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "driver_state.h"

// A row's size is fixed, or it is a list of object IDs whose size is what a read writes now.
inline constexpr UInt32 kSize_IdList = 0xFFFFFFFF;
// The same, but a read with room under one ID is refused while the list is not empty.
inline constexpr UInt32 kSize_IdListWholeItem = 0xFFFFFFFE;

inline UInt32 as_flag(bool value) { return value ? 1 : 0; }

struct PropertyRow {
    AudioObjectPropertySelector selector;
    UInt32 size;
    bool settable = false;
    // Exists for HasProperty only in input or output scope.
    bool io_scope_only = false;
};

struct IdList {
    AudioObjectID ids[8];
    UInt32 count = 0;
    void add(AudioObjectID id) {
        if (count < std::size(ids)) ids[count++] = id;
    }
};

struct PropertyRequest {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    UInt32 qualifier_size;
    const void* qualifier;
};

// Where a read writes its answer: room in bytes, the out size and the out data.
class PropertyOut {
public:
    PropertyOut(UInt32 room, UInt32* out_size, void* out_data)
        : m_room(room), m_size(out_size), m_data(out_data) {}

    UInt32 room() const { return m_room; }
    void* data() const { return m_data; }

    // A single value needs room for all of it.
    template <class T>
    OSStatus value(const T& v) {
        if (m_room < sizeof(T)) return kAudioHardwareBadPropertySizeError;
        std::memcpy(m_data, &v, sizeof(T));
        *m_size = sizeof(T);
        return kAudioHardwareNoError;
    }

    // A list writes the whole items that fit.
    template <class T>
    OSStatus list(const T* items, UInt32 count) {
        const UInt32 fit = std::min<UInt32>(count, m_room / sizeof(T));
        if (fit > 0) std::memcpy(m_data, items, fit * sizeof(T));
        *m_size = fit * UInt32(sizeof(T));
        return kAudioHardwareNoError;
    }

    OSStatus empty_list() {
        *m_size = 0;
        return kAudioHardwareNoError;
    }

    // An object reference made only once the room is known to hold it; null answers 'what'.
    template <class Make>
    OSStatus object(Make make) {
        if (m_room < sizeof(CFTypeRef)) return kAudioHardwareBadPropertySizeError;
        CFTypeRef made = make();
        if (made == nullptr) return kAudioHardwareUnspecifiedError;
        return value(made);
    }

private:
    UInt32 m_room;
    UInt32* m_size;
    void* m_data;
};

// Reads a written value of exactly sizeof(T) bytes: 'nope' for null data, '!siz' for another size.
template <class T>
OSStatus read_value(UInt32 size, const void* data, T& out) {
    if (data == nullptr) return kAudioHardwareIllegalOperationError;
    if (size != sizeof(T)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(&out, data, sizeof(T));
    return kAudioHardwareNoError;
}

struct PropertyClass {
    const PropertyRow* rows;
    std::size_t row_count;
    // Fills the ID list of a kSize_IdList row.
    void (*ids)(const PropertyRequest& request, IdList& out);
    // Answers every other row; only called for listed selectors.
    OSStatus (*get)(const PropertyRequest& request, PropertyOut& out);
    // Only called for settable selectors.
    OSStatus (*set)(const PropertyRequest& request, UInt32 size, const void* data);
};

template <std::size_t N>
constexpr PropertyClass make_property_class(const PropertyRow (&rows)[N],
                                            void (*ids)(const PropertyRequest&, IdList&),
                                            OSStatus (*get)(const PropertyRequest&, PropertyOut&),
                                            OSStatus (*set)(const PropertyRequest&, UInt32,
                                                            const void*)) {
    return {rows, N, ids, get, set};
}

extern const PropertyClass kPlugIn_Properties;
extern const PropertyClass kBox_Properties;
extern const PropertyClass kDevice_Properties;
extern const PropertyClass kStream_Properties;
extern const PropertyClass kVolume_Properties;
extern const PropertyClass kMute_Properties;
extern const PropertyClass kPitch_Properties;
extern const PropertyClass kClockSource_Properties;

// The format of both streams at the current nominal rate.
AudioStreamBasicDescription stream_format(Float64 rate);
// Stores the requested rate and, when it differs from the current one, asks the host to apply
// it. Shared by the device's rate and the streams' format writes.
OSStatus request_sample_rate(Float64 rate);
