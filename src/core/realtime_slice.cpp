#include "core/realtime_slice.h"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace fw {

namespace {

std::uint64_t thread_blocks() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

}  // namespace

RealtimeSlice::RealtimeSlice()
    : RealtimeSlice(Sources{std::chrono::steady_clock::now, thread_blocks,
                            [](std::chrono::microseconds pause) {
                                std::this_thread::sleep_for(pause);
                            }}) {}

RealtimeSlice::RealtimeSlice(Sources sources)
    : m_sources(std::move(sources)),
      m_since(m_sources.now()),
      m_blocks(m_sources.blocks()) {}

bool RealtimeSlice::pace() {
    const auto now = m_sources.now();
    const std::uint64_t blocks = m_sources.blocks();
    if (blocks != m_blocks) {
        // It blocked since the last piece of work: the kernel's count started again then.
        m_blocks = blocks;
        m_since = now;
        return false;
    }
    if (now - m_since < SLICE) return false;
    m_sources.sleep(PAUSE);
    // A sleep that ended before the thread left the processor was no block: the next piece of
    // work sleeps again.
    if (const std::uint64_t after = m_sources.blocks(); after != blocks) {
        m_blocks = after;
        m_since = m_sources.now();
    }
    return true;
}

std::optional<std::uint64_t> realtime_soft_limit(std::uint64_t soft, std::uint64_t hard) {
    constexpr std::uint64_t unlimited = ~std::uint64_t{0};
    constexpr std::uint64_t most = 200'000;
    const std::uint64_t wanted = hard == unlimited ? most : std::min(hard / 2, most);
    if (soft <= wanted) return std::nullopt;
    return wanted;
}

}  // namespace fw
