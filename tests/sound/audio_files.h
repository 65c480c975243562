// Writes small sound files for tests.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

namespace fw::test {

// Writes frames x channels samples of value to path in format (SF_FORMAT_*); true on success.
inline bool write_level_file(const std::string& path, int format, int rate, int channels,
                             std::size_t frames, float value) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    std::vector<float> samples(frames * static_cast<std::size_t>(channels), value);
    sf_count_t written = sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(file);
    return written == static_cast<sf_count_t>(frames);
}

inline bool write_wav(const std::string& path, int rate, int channels, std::size_t frames,
                      float value = 0.5f) {
    return write_level_file(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels, frames, value);
}

}  // namespace fw::test
