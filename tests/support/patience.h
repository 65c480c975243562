// How long a test waits for what another thread, process or the kernel does: long enough that a
// busy machine cannot overrun it, and a passing test never waits it out.
#pragma once

#include <chrono>

namespace fw::test {

inline constexpr std::chrono::seconds patience{10};

}  // namespace fw::test
