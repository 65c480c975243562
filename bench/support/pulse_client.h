// The benchmarks' own libpulse client, apart from the program's audio host, so that what it
// measures with does not change with what it measures: playback and recording streams of a
// chosen buffer size on devices named as the server names them. Callbacks run on the client's
// own thread, in the real-time class where the system grants it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "support/signals.h"

namespace fw::bench {

struct DeviceFormat {
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
};

// Monotonic time (steady_clock) in nanoseconds.
std::int64_t now_ns();

class PulseClient {
public:
    // The client's thread: the samples to play next, to be filled whole.
    using Fill = std::function<void(std::span<float>)>;
    // The client's thread: samples as they arrive, with the time they arrived.
    using Take = std::function<void(std::span<const float>, std::int64_t arrival_ns)>;

    // A running stream; destroying it stops it, after which no callback runs.
    class Stream {
    public:
        virtual ~Stream() = default;
    };

    // Connects to the server PULSE_SERVER names; ok() says whether that worked.
    explicit PulseClient(const char* name = "bench");
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    bool ok() const;
    // The device's own rate and channel count.
    std::optional<DeviceFormat> sink_format(const std::string& sink);
    std::optional<DeviceFormat> source_format(const std::string& source);
    // 32-bit float streams; null when the server refused. buffer_ms is the playback target,
    // fragment_ms the size in which recorded samples come.
    std::unique_ptr<Stream> play(const std::string& sink, DeviceFormat format, double buffer_ms,
                                 Fill fill);
    std::unique_ptr<Stream> record(const std::string& source, DeviceFormat format,
                                   double fragment_ms, Take take);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// A device recorded by a client, with room for `seconds`, dated as it arrives. Both are null
// when the device or the stream was refused.
struct DeviceRecording {
    std::unique_ptr<DatedRecording> recording;
    std::unique_ptr<PulseClient::Stream> stream;
};
DeviceRecording record_device(PulseClient& client, const std::string& source, double seconds,
                              double fragment_ms);

}  // namespace fw::bench
