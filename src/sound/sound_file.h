// Sound files: decoding (format found from the content), conversion to an output's rate and
// channels, and the length of a file. Opening runs on the calling thread; reading a prepared
// source runs on a real-time thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "sound/sample_source.h"

namespace fw {

enum class Looping { No, Yes };

struct OpenedSound {
    std::unique_ptr<SampleSource> source;
    std::optional<double> duration;  // seconds, when the file states it
};

// Opens path and prepares a source at rate and channels (the first block is decoded here, so
// reading starts without delay). The error text is the system's or the decoder's own.
Result<OpenedSound> open_sound(const std::string& path, Looping looping, std::uint32_t rate,
                               std::uint16_t channels);

// The length of a sound file in seconds: the stated duration, else the decoded samples
// counted; absent when the file cannot be opened or decoded, or the result is not finite.
std::optional<double> sound_file_duration(const std::string& path);

}  // namespace fw
