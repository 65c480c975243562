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

// Whether the system may move the stream to another device when its device goes away.
enum class StreamRouting { Movable, Pinned };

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
};

}  // namespace fw
