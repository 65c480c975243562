// Bounded work per wake-up for the real-time threads. The kernel counts how long a real-time
// thread runs without blocking against RLIMIT_RTTIME (RealtimeKit grants 200 ms) and kills the
// whole program past it; a deck that floods the line would keep a reader or writer busy that
// long. Each such thread calls pace() after each piece of work: once a slice has gone by since
// the thread last blocked, pace() sleeps for a moment, which ends the count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace fw {

class RealtimeSlice {
public:
    // What the slice reads and does; the defaults are the system's, tests give their own.
    struct Sources {
        std::function<std::chrono::steady_clock::time_point()> now;
        // How often the calling thread has blocked so far (its voluntary context switches).
        std::function<std::uint64_t()> blocks;
        std::function<void(std::chrono::microseconds)> sleep;
    };

    static constexpr std::chrono::microseconds SLICE{2000};
    static constexpr std::chrono::microseconds PAUSE{50};

    RealtimeSlice();
    explicit RealtimeSlice(Sources sources);

    // After a piece of work, on the thread that does it. Returns whether it slept.
    bool pace();

private:
    Sources m_sources;
    std::chrono::steady_clock::time_point m_since;
    std::uint64_t m_blocks = 0;
};

// The soft RLIMIT_RTTIME (µs; ~0 for none) to set so that a real-time thread that runs on is sent
// SIGXCPU, and can be demoted, well before the hard limit kills the program: half the hard
// limit, and at most 200 ms. libpulse's pa_thread_make_realtime, when RealtimeKit grants the
// class, sets both limits to RealtimeKit's RTTimeUSecMax (200 ms by default), where the first
// signal would be SIGKILL. nullopt when the soft limit is already that low.
std::optional<std::uint64_t> realtime_soft_limit(std::uint64_t soft, std::uint64_t hard);

}  // namespace fw
