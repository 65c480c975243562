// Audio devices and streams of the system. Called from ferrowave-sound; the stream callbacks
// run on the audio system's real-time threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace fw {

// 0 means "no device". Output operations take output devices, input operations input devices.
using AudioDeviceId = std::uint32_t;

struct AudioDevice {
    AudioDeviceId id = 0;
    std::string name;  // "" when the system's name cannot be read
    bool can_input = false;
    bool can_output = false;
    bool operator==(const AudioDevice&) const = default;
};

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool operator==(const StreamConfig&) const = default;
};

enum class StreamErrorKind {
    Rerouted,  // the system moved the stream to another device by itself
    Xrun,      // buffer underrun or overrun
    Other,
};

struct StreamError {
    StreamErrorKind kind = StreamErrorKind::Other;
    std::string text;
};

// Where a stream plays. Movable: on its device, and the system may move it to another when that
// device goes away. FollowsDefault: on the system's default device, and along to each new
// default while it lives. Pinned: on its device alone.
enum class StreamRouting { Movable, FollowsDefault, Pinned };

// RT: fill the whole buffer of interleaved 32-bit float samples.
using OutputCallback = std::function<void(std::span<float>)>;
// RT: captured interleaved 32-bit float samples.
using InputCallback = std::function<void(std::span<const float>)>;
// Any audio thread.
using StreamErrorCallback = std::function<void(const StreamError&)>;

// A running stream; destroying it stops it, after which no callback runs.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Holds the stream still, so that no callback runs and the system may let its device sleep,
    // or lets it run again. Asks the system without waiting for it.
    virtual Result<void> set_paused(bool paused) = 0;
};

// Whether some program records what an output device plays, from the device itself or from an
// input the system makes over it. Destroying it ends the watch, after which no call comes.
class RecorderWatch {
public:
    virtual ~RecorderWatch() = default;
    // Any thread. True until the system has first answered, and while it cannot tell.
    virtual bool recorded() const = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;

    // Every device in the system's order.
    virtual Result<std::vector<AudioDevice>> devices() = 0;
    virtual std::optional<AudioDevice> default_output() = 0;
    virtual std::optional<AudioDevice> default_input() = 0;
    virtual Result<StreamConfig> default_output_config(const AudioDevice& device) = 0;
    virtual Result<StreamConfig> default_input_config(const AudioDevice& device) = 0;

    // Builds and starts a stream of 32-bit float samples with the given configuration.
    virtual Result<std::unique_ptr<AudioStream>> open_output(const AudioDevice& device,
                                                             StreamConfig config,
                                                             OutputCallback data,
                                                             StreamErrorCallback error,
                                                             StreamRouting routing) = 0;
    virtual Result<std::unique_ptr<AudioStream>> open_input(const AudioDevice& device,
                                                            StreamConfig config, InputCallback data,
                                                            StreamErrorCallback error,
                                                            StreamRouting routing) = 0;

    // Whether the system lets a device sleep by itself once every stream on it is paused, so that
    // pausing an idle stream releases the device as closing it would, and resuming costs no
    // new stream.
    virtual bool pause_releases_device() const = 0;

    // Watches the recorders of an output device; changed runs on an audio thread each time
    // recorded() may have changed.
    virtual Result<std::unique_ptr<RecorderWatch>> watch_recorders(
        const AudioDevice& device, std::function<void()> changed) = 0;
};

}  // namespace fw
