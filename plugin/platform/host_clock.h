// The host clock: monotonic ticks and their timebase (ticks x numer / denom = nanoseconds).
// Tests replace the clock with a fake one.
#pragma once

#include <atomic>
#include <cstdint>

struct mach_timebase_info_data_t {
    uint32_t numer;
    uint32_t denom;
};
using mach_timebase_info_t = mach_timebase_info_data_t*;

// Fills the timebase of the current clock; returns 0.
int mach_timebase_info(mach_timebase_info_t info);
// Ticks of the current clock. Lock-free: safe on real-time threads.
uint64_t mach_absolute_time();

namespace fwp {

class HostClock {
public:
    virtual ~HostClock() = default;
    virtual uint64_t now() const = 0;
    virtual mach_timebase_info_data_t timebase() const = 0;
};

// Installs a clock (null restores the steady clock in nanoseconds, timebase 1/1). The caller
// keeps the clock alive while it is installed and while other callers may still be reading it;
// the dispatch worker is done with the old clock when this returns.
void set_host_clock(const HostClock* clock);

// Host time in nanoseconds of the current clock.
uint64_t host_nanoseconds();

class FakeHostClock final : public HostClock {
public:
    explicit FakeHostClock(mach_timebase_info_data_t timebase = {1, 1}, uint64_t start = 0)
        : m_timebase(timebase), m_ticks(start) {}
    uint64_t now() const override { return m_ticks.load(std::memory_order_acquire); }
    mach_timebase_info_data_t timebase() const override { return m_timebase; }
    // Moving the clock wakes the dispatch worker so that due work runs.
    void set(uint64_t ticks);
    void advance(uint64_t ticks) { set(now() + ticks); }

private:
    mach_timebase_info_data_t m_timebase;
    std::atomic<uint64_t> m_ticks;
};

}  // namespace fwp
