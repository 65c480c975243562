// A stream of decoded 32-bit float samples, interleaved, at one output's rate and channels.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace fw {

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // RT: fills out from the front and returns how many samples it wrote; fewer than
    // out.size() means the stream has ended. Never allocates once prepared.
    virtual std::size_t read(std::span<float> out) = 0;
};

}  // namespace fw
