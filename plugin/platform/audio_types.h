// Scalar types and records of the audio server plug-in interface.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/cf.h"

using UInt8 = uint8_t;
using UInt32 = uint32_t;
using SInt32 = int32_t;
using UInt64 = uint64_t;
using Float32 = float;
using Float64 = double;
using Boolean = uint8_t;
using OSStatus = int32_t;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// Plain-data records and fixed-width scalar aliases for the audio server plug-in interface, with
// the CF-like string handle from platform/cf.h used for a client's bundle identifier. The records
// hold no behavior: a property address is a selector, scope and element triple, a ranged stream
// format pairs a basic description with a sample-rate range, and I/O cycle info carries three
// timestamps. Static assertions pin three sizes, so a member change that alters layout fails to
// compile: a basic description is 8 + 8×4 = 40 bytes, a ranged one adds a 16-byte range for 56,
// and a two-channel layout is 12 header bytes plus 2×20 = 52.
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32 mFormatID;
    UInt32 mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

struct AudioChannelDescription {
    UInt32 mChannelLabel;
    UInt32 mChannelFlags;
    Float32 mCoordinates[3];
};

// A channel layout with its descriptions; N is the number of descriptions that follow.
template <UInt32 N>
struct AudioChannelLayoutOf {
    UInt32 mChannelLayoutTag;
    UInt32 mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[N];
};
static_assert(sizeof(AudioChannelLayoutOf<2>) == 52);

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    UInt32 mFlags;
    UInt32 mReserved;
};

struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    AudioTimeStamp mCurrentTime;
};

struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
    Boolean mIsNativeEndian;
    CFStringRef mBundleID;
};
