// Monotonic milliseconds, replaceable in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace fw {

// Callers read time only through now_ms, so a test can pass a FakeClock where the program passes a
// SteadyClock.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the clock's own start; never goes backwards.
    virtual std::uint64_t now_ms() const = 0;
};

class SteadyClock final : public Clock {
public:
    // The start is taken at construction, so now_ms counts from the clock's creation and reads 0
    // right after it.
    SteadyClock() : m_start(std::chrono::steady_clock::now()) {}
    std::uint64_t now_ms() const override {
        auto elapsed = std::chrono::steady_clock::now() - m_start;
        // duration_cast truncates, so 1.9 ms elapsed reads as 1.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t start = 0) : m_now(start) {}
    std::uint64_t now_ms() const override { return m_now.load(); }
    void set(std::uint64_t ms) { m_now.store(ms); }
    void advance(std::uint64_t ms) { m_now.fetch_add(ms); }

private:
    // Atomic, so a test thread can set or advance the time while other threads read it.
    std::atomic<std::uint64_t> m_now;
};

}  // namespace fw
