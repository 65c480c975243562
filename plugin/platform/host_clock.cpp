// The replaceable host clock.
#include "platform/host_clock.h"

#include <chrono>

#include "platform/dispatch.h"

namespace {

// Supplies the host clock behind mach_absolute_time and host_nanoseconds through an atomic pointer
// that defaults to this steady-clock implementation. Replacing the clock goes through the dispatch
// queue's lock and wakes its worker, so delayed work is re-timed against the new clock.
class SteadyClock final : public fwp::HostClock {
public:
    uint64_t now() const override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    // A 1/1 timebase means the ticks already are nanoseconds.
    mach_timebase_info_data_t timebase() const override { return {1, 1}; }
};

const SteadyClock g_steady;
std::atomic<const fwp::HostClock*> g_clock{&g_steady};

}  // namespace

int mach_timebase_info(mach_timebase_info_t info) {
    if (info != nullptr) *info = g_clock.load(std::memory_order_acquire)->timebase();
    return 0;
}

uint64_t mach_absolute_time() { return g_clock.load(std::memory_order_acquire)->now(); }

namespace fwp {

void set_host_clock(const HostClock* clock) {
    dispatch_clock_changed([clock] {
        // Null restores the steady clock.
        g_clock.store(clock != nullptr ? clock : &g_steady, std::memory_order_release);
    });
}

uint64_t host_nanoseconds() {
    const HostClock* clock = g_clock.load(std::memory_order_acquire);
    const mach_timebase_info_data_t base = clock->timebase();
    // The 128-bit product cannot overflow. Example: with numer 125 and denom 3, 3 ticks give 125
    // ns.
    const unsigned __int128 ns = static_cast<unsigned __int128>(clock->now()) * base.numer;
    // A zero denominator is treated as 1.
    return static_cast<uint64_t>(ns / (base.denom == 0 ? 1 : base.denom));
}

void FakeHostClock::set(uint64_t ticks) {
    m_ticks.store(ticks, std::memory_order_release);
    // Wakes the worker so that delayed work due at the new time runs.
    dispatch_clock_changed();
}

}  // namespace fwp
