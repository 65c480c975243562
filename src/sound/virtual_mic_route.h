// The virtual-microphone route: the real microphone, converted, plus the soundboard voices,
// played into the sink device whose sound other programs record. Built on ferrowave-sound.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/audio_host.h"
#include "sound/mic_ring_buffer.h"
#include "sound/output_stream.h"

namespace fw {

struct VirtualMicRoute {
    std::optional<std::string> capture_name;  // the input chosen at build time, even if virtual
    OutputStream sink;
    ErrorFlag capture_error;
    std::unique_ptr<AudioStream> capture;  // absent without a capturable input
    SharedMicRing ring;
    // Whether a program records the sink's sound; absent when the system cannot tell, and then
    // the route always runs.
    std::unique_ptr<RecorderWatch> recorders;
    bool capture_paused = false;

    // wake, when given, runs on an audio thread whenever the sink's recorders may have changed
    // and when a stream of the route has failed.
    static Result<VirtualMicRoute> build(AudioHost& host,
                                         const std::optional<std::string>& mic_device, float master,
                                         std::function<void()> wake = {});

    // Sound thread: runs the capture only while the sink's sound is recorded, and the sink while
    // it is recorded or soundboard voices play into it, so that a recorder that comes in the
    // middle of a sound hears the rest of it. The ring starts empty whenever the capture resumes
    // or pauses. True when the route was idle and runs again.
    bool pace();
    // Both streams paused: the route asks nothing of the system.
    bool idle() const { return sink.paused && (capture_paused || !capture); }
    // No stream failed and the mixer's lock holds.
    bool healthy() const;
};

// The sink: the first output device passing the first name choice, else the second, else none.
std::optional<AudioDevice> find_virtual_mic_sink(AudioHost& host);

// The input device named exactly mic_device, else the system's default input.
std::optional<AudioDevice> find_input_device(AudioHost& host,
                                             const std::optional<std::string>& mic_device);

}  // namespace fw
