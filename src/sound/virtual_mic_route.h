// The virtual-microphone route: the real microphone, converted, plus the soundboard voices,
// played into the sink device whose sound other programs record. Built on ferrowave-sound.
#pragma once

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

    static Result<VirtualMicRoute> build(AudioHost& host,
                                         const std::optional<std::string>& mic_device,
                                         float master);
};

// The sink: the first output device passing the first name choice, else the second, else none.
std::optional<AudioDevice> find_virtual_mic_sink(AudioHost& host);

// The input device named exactly mic_device, else the system's default input.
std::optional<AudioDevice> find_input_device(AudioHost& host,
                                             const std::optional<std::string>& mic_device);

}  // namespace fw
