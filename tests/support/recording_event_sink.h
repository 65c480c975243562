// An EventSink that records every event, for tests.
#pragma once

#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.h"

namespace fw::test {

// One call into the sink, kept in arrival order; emit_all stores an empty window, so it looks the
// same as emit_to called with an empty window name.
struct RecordedEvent {
    std::string window;  // "" for every page
    std::string event;
    nlohmann::ordered_json payload;
};

class RecordingEventSink final : public EventSink {
public:
    void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
        record({"", std::string(event), payload});
    }
    void emit_to(std::string_view window, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        record({std::string(window), std::string(event), payload});
    }

    // Returns a copy taken under the lock, so a test can walk it while other threads keep
    // emitting.
    std::vector<RecordedEvent> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // Waits until at least count events were recorded; false on timeout.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before any wait and after every wakeup, so events recorded
        // before this call already count.
        return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
    }

private:
    void record(RecordedEvent e) {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(e));
        }
        // Notified after the lock is released; notify_all because several waiters may be waiting
        // for different counts.
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

}  // namespace fw::test
