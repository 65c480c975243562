// IO starts and stops, the device clock, the loopback ring and configuration changes.
// DoIOOperation runs on the server's IO thread: no lock, no allocation, no logging.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "driver_state.h"
#include "entry_points.h"
#include "platform/host_clock.h"
#include "platform/vector_ops.h"

// Statics of the IO operation, shared by both devices. Reset whenever the ring is allocated
// so that a restart cannot replay audio written before the stop.
static std::atomic<Float64> lastOutputSampleTime{0.0};
// Each successful write_mix sets this true. The silent branch of read_input checks it, zeroes the
// whole ring once and sets it false again. StartIO resets it together with lastOutputSampleTime
// before it publishes a new ring.
static std::atomic<bool> isBufferClear{false};

namespace {

// Any ID other than kDevice_ObjectID maps to the second device's counter, so callers check
// is_device first. The counters are plain integers, which StartIO and StopIO change under
// gPlugIn_StateMutex.
UInt64& start_count(AudioObjectID device) {
    return device == kDevice_ObjectID ? gDevice_IOIsRunning : gDevice2_IOIsRunning;
}

// Truncating conversion that is defined for every input: NaN and negatives give 0, values past
// the range give the largest count.
UInt64 to_ticks(Float64 value) {
    // The negated comparison sends NaN here along with zero and negative values, because NaN fails
    // every comparison. A positive value truncates, so 2.9 gives 2.
    if (!(value > 0.0)) return 0;
    // The constant is 2^64. Converting a double at or past it to UInt64 is undefined behaviour, so
    // the result saturates instead.
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<UInt64>(value);
}

// The ring frame of a finite sample time: the truncated time modulo the ring's length, wrapping
// negative times the way unsigned arithmetic would.
UInt32 frame_index(Float64 sample_time) {
    // std::fmod keeps the sign of the dividend. 70000.7 gives 4464.7, which truncates to 4464.
    // -1.5 gives -1.5, which truncates to -1 and wraps below to 65535. Callers pass only finite
    // times, since fmod of an infinity is NaN.
    const auto frames = static_cast<int64_t>(std::fmod(sample_time, Float64(kRingBuffer_Frames)));
    return static_cast<UInt32>(frames < 0 ? frames + kRingBuffer_Frames : frames);
}

// RT: reads the ring into buffer at the input time, scaled by the volume read once.
OSStatus read_input(UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle,
                    Float32* buffer) noexcept {
    Float32* ring = gRingBuffer.load(std::memory_order_acquire);
    const Float64 time = cycle.mInputTime.mSampleTime;
    // Input is audible only when a ring exists, the time is finite and the master mute is off. The
    // whole requested window must also end at or before the last written frame, that is time +
    // frames <= lastOutputSampleTime. Otherwise the caller gets silence rather than unwritten or
    // stale ring data.
    const bool audible = ring != nullptr && std::isfinite(time) &&
                         !gMute_Master_Value.load(std::memory_order_relaxed) &&
                         time <= lastOutputSampleTime.load(std::memory_order_relaxed) - frames;
    // Samples are interleaved, so the count is frames times the channel count: 512 frames give
    // 1024 floats.
    const vDSP_Length samples = vDSP_Length(frames) * kRingBuffer_Channels;
    if (!audible) {
        vDSP_vclr(buffer, 1, samples);
        // The whole ring is zeroed only when a write has happened since the last zeroing, so
        // repeated silent cycles do not keep clearing it.
        if (ring != nullptr && isBufferClear.load(std::memory_order_relaxed)) {
            vDSP_vclr(ring, 1, kRingBuffer_Samples);
            isBufferClear.store(false, std::memory_order_relaxed);
        }
        return kAudioHardwareNoError;
    }
    const UInt32 pos = frame_index(time);
    // A window that crosses the ring's end is split into two copies. At pos 65000 with 1000
    // frames, first takes 536 frames from the end and rest takes 464 from the start. rest is zero
    // when the window fits. DoIOOperation caps frames at the ring length, so both parts stay in
    // range.
    const UInt32 first = std::min(frames, kRingBuffer_Frames - pos);
    const UInt32 rest = frames - first;
    std::memcpy(buffer, ring + pos * kRingBuffer_Channels,
                first * kRingBuffer_Channels * sizeof(Float32));
    std::memcpy(buffer + first * kRingBuffer_Channels, ring,
                rest * kRingBuffer_Channels * sizeof(Float32));
    const Float32 volume = gVolume_Master_Value.load(std::memory_order_relaxed);
    // The volume is loaded once for the whole buffer and applied in place after the copy, so the
    // ring keeps unscaled audio.
    vDSP_vsmul(buffer, 1, &volume, buffer, 1, samples);
    return kAudioHardwareNoError;
}

// RT: copies buffer into the ring at the output time.
OSStatus write_mix(UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle,
                   const Float32* buffer) noexcept {
    const Float64 time = cycle.mOutputTime.mSampleTime;
    // A non-finite time would make frame_index meaningless, so the block is refused before the
    // ring is touched.
    if (!std::isfinite(time)) return kAudioHardwareIllegalOperationError;
    // A block whose window ends before the current sample time is answered with an error and not
    // stored.
    if (cycle.mCurrentTime.mSampleTime > time + frames) return kAudioHardwareUnspecifiedError;
    Float32* ring = gRingBuffer.load(std::memory_order_acquire);
    if (ring == nullptr) return kAudioHardwareIllegalOperationError;
    // This is the same split as in read_input, in the other direction: the part past the ring's
    // end goes to its start.
    const UInt32 pos = frame_index(time);
    const UInt32 first = std::min(frames, kRingBuffer_Frames - pos);
    const UInt32 rest = frames - first;
    std::memcpy(ring + pos * kRingBuffer_Channels, buffer,
                first * kRingBuffer_Channels * sizeof(Float32));
    std::memcpy(ring, buffer + first * kRingBuffer_Channels,
                rest * kRingBuffer_Channels * sizeof(Float32));
    // This stores the end of the written window, the bound that read_input compares against. After
    // a write of 512 frames at 1000, an input read of 512 frames at 1000 is audible and one at
    // 1100 is not.
    lastOutputSampleTime.store(time + frames, std::memory_order_relaxed);
    isBufferClear.store(true, std::memory_order_relaxed);
    return kAudioHardwareNoError;
}

}  // namespace

OSStatus DriftWell_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device,
                           UInt32) noexcept {
    // Each start bumps the calling device's counter, but both devices share one ring. Only a start
    // that finds no ring allocates it and restarts the clock, so a device that joins running IO
    // keeps the existing timeline.
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    std::lock_guard lock(gPlugIn_StateMutex);
    UInt64& count = start_count(device);
    // This keeps the counter from wrapping to zero while IO is still running.
    if (count == UINT64_MAX) return kAudioHardwareIllegalOperationError;
    ++count;
    if (gRingBuffer.load() != nullptr) return kAudioHardwareNoError;
    // calloc gives a zeroed ring, so reads that come before any write find silence.
    auto* ring = static_cast<Float32*>(std::calloc(kRingBuffer_Samples, sizeof(Float32)));
    if (ring == nullptr) {
        // The IO path relies on the ring whenever a count is nonzero.
        --count;
        return kAudioHardwareUnspecifiedError;
    }
    // The clock anchor and the loopback statics are reset before the ring pointer is published.
    // The release store pairs with the acquire loads in read_input and write_mix, so an IO thread
    // that sees the new pointer also sees these resets and the zeroed contents.
    gDevice_NumberTimeStamps.store(0);
    gDevice_AnchorHostTime.store(mach_absolute_time());
    gDevice_PreviousTicks.store(0.0);
    lastOutputSampleTime.store(0.0);
    isBufferClear.store(false);
    gRingBuffer.store(ring, std::memory_order_release);
    return kAudioHardwareNoError;
}

OSStatus DriftWell_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device,
                          UInt32) noexcept {
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    std::lock_guard lock(gPlugIn_StateMutex);
    // Tested under the lock: two racing stops must not both pass a check of count 1.
    UInt64& count = start_count(device);
    // A stop with no outstanding start is refused, which also keeps the unsigned counter from
    // wrapping.
    if (count == 0) return kAudioHardwareIllegalOperationError;
    --count;
    // The ring is freed only when both devices' counters are zero. The exchange leaves null
    // behind, which read_input answers with silence and write_mix with an error.
    if (gDevice_IOIsRunning == 0 && gDevice2_IOIsRunning == 0) {
        std::free(gRingBuffer.exchange(nullptr));
    }
    return kAudioHardwareNoError;
}

OSStatus DriftWell_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                    Float64* out_sample_time, UInt64* out_host_time,
                                    UInt64* out_seed) noexcept {
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    if (out_sample_time == nullptr || out_host_time == nullptr || out_seed == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    std::lock_guard lock(gDevice_IOMutex);
    const UInt64 now = mach_absolute_time();
    // A nonzero clock source selects the pitch-adjusted ticks per frame, and zero keeps the
    // nominal host value.
    const Float64 ticks_per_frame = gClockSource_Value.load() != 0
                                        ? gDevice_AdjustedTicksPerFrame.load()
                                        : gDevice_HostTicksPerFrame.load();
    // The clock advances at most one period of kClock_PeriodFrames per call. When the host time
    // reaches the anchor plus the next period boundary, the timestamp count is bumped and that
    // boundary becomes the previous tick count. At 20833.33 ticks per frame, one period is about
    // 341,333,333 ticks.
    const Float64 next =
        gDevice_PreviousTicks.load() + ticks_per_frame * Float64(kClock_PeriodFrames);
    // The reported sample time is the count times 16384 and the host time is the anchor plus the
    // previous ticks, so both name the same period boundary. The seed is always 1.
    const UInt64 anchor = gDevice_AnchorHostTime.load();
    if (anchor + to_ticks(next) <= now) {
        gDevice_NumberTimeStamps.fetch_add(1);
        gDevice_PreviousTicks.store(next);
    }
    *out_sample_time = Float64(gDevice_NumberTimeStamps.load()) * Float64(kClock_PeriodFrames);
    *out_host_time = to_ticks(Float64(anchor) + gDevice_PreviousTicks.load());
    *out_seed = 1;
    return kAudioHardwareNoError;
}

OSStatus DriftWell_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                     UInt32, UInt32 operation, Boolean* out_will_do,
                                     Boolean* out_in_place) noexcept {
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    // Only the read and write operations are claimed. Either output pointer may be null and is
    // then skipped. In-place is reported true, so DoIOOperation works on main_buffer alone.
    if (out_will_do != nullptr) {
        *out_will_do = operation == kAudioServerPlugInIOOperationReadInput ||
                       operation == kAudioServerPlugInIOOperationWriteMix;
    }
    if (out_in_place != nullptr) *out_in_place = true;
    return kAudioHardwareNoError;
}

OSStatus DriftWell_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                    UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) noexcept {
    // This only validates the driver and device; no setup happens per cycle.
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    return kAudioHardwareNoError;
}

OSStatus DriftWell_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                  UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) noexcept {
    // Like BeginIOOperation, this only validates its arguments.
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    return kAudioHardwareNoError;
}

OSStatus DriftWell_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 AudioObjectID stream, UInt32, UInt32 operation, UInt32 frames,
                                 const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                                 void*) noexcept {
    // RT: no lock, no allocation, no logging.
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    // Either stream ID is accepted with either operation; the operation alone decides the
    // direction.
    if (stream != kStream_Input_ObjectID && stream != kStream_Output_ObjectID) {
        return kAudioHardwareBadObjectError;
    }
    const bool read = operation == kAudioServerPlugInIOOperationReadInput;
    // Any other operation gets success with no work, which matches what WillDoIOOperation reports.
    if (!read && operation != kAudioServerPlugInIOOperationWriteMix) return kAudioHardwareNoError;
    // A larger request would run past the ring.
    if (cycle == nullptr || main_buffer == nullptr || frames > kRingBuffer_Frames) {
        return kAudioHardwareIllegalOperationError;
    }
    auto* buffer = static_cast<Float32*>(main_buffer);
    // main_buffer is taken as interleaved Float32 frames of kRingBuffer_Channels channels.
    return read ? read_input(frames, *cycle, buffer) : write_mix(frames, *cycle, buffer);
}

OSStatus DriftWell_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                    AudioObjectID device, UInt64 action,
                                                    void*) noexcept {
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    std::lock_guard lock(gPlugIn_StateMutex);
    switch (action) {
        case kConfigChange_SampleRate:
            // A requested rate that is not in kDevice_SampleRates is refused and leaves the
            // current rate unchanged. This includes the initial 0.0.
            if (!is_valid_sample_rate(gDevice_RequestedSampleRate))
                return kAudioHardwareBadObjectError;
            gDevice_SampleRate = gDevice_RequestedSampleRate;
            // This runs under the state lock, as compute_clock_factors requires, so both
            // ticks-per-frame values follow the new rate.
            compute_clock_factors();
            break;
        case kConfigChange_ClockAdjustable:
            gPitch_Adjust_Enabled = true;
            break;
        case kConfigChange_ClockFixed:
            gPitch_Adjust_Enabled = false;
            break;
        // Unknown actions are accepted and change nothing.
        default:
            break;
    }
    return kAudioHardwareNoError;
}

OSStatus DriftWell_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                  AudioObjectID device, UInt64, void*) noexcept {
    // Nothing is undone on abort; only the arguments are checked.
    if (!is_driver(driver) || !is_device(device)) return kAudioHardwareBadObjectError;
    return kAudioHardwareNoError;
}
