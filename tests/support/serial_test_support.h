// Helpers for serial link tests: engine events as short texts, and a scripted retry pause.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/concat.h"
#include "core/queue.h"
#include "device/retry_pause.h"
#include "engine/engine_event.h"

namespace fw::test {

// "connected", "disconnected", "hello 1", "key 3 down", "pot 1 1023", "error <text>".
inline std::string describe(const DeviceMessage& message) {
    struct Visitor {
        std::string operator()(const device_message::Hello& m) const {
            return concat("hello ", m.version);
        }
        std::string operator()(const device_message::Key& m) const {
            return concat("key ", static_cast<unsigned>(m.key), m.down ? " down" : " up");
        }
        std::string operator()(const device_message::Pot& m) const {
            return concat("pot ", static_cast<unsigned>(m.pot), ' ', m.value);
        }
        std::string operator()(const device_message::Error& m) const { return "error " + m.text; }
    };
    return std::visit(Visitor{}, message);
}

inline std::string describe(const EngineEvent& event) {
    struct Visitor {
        std::string operator()(const engine_event::Connected&) const { return "connected"; }
        std::string operator()(const engine_event::Disconnected&) const { return "disconnected"; }
        std::string operator()(const engine_event::Device& e) const { return describe(e.message); }
        std::string operator()(const engine_event::Tick&) const { return "tick"; }
        std::string operator()(const engine_event::Config&) const { return "config"; }
        std::string operator()(const engine_event::MicMuted& e) const {
            return concat("mic muted ", e.muted);
        }
        std::string operator()(const engine_event::VirtualMicMissing&) const {
            return "virtual mic missing";
        }
        std::string operator()(const engine_event::VirtualMicReady&) const {
            return "virtual mic ready";
        }
    };
    return std::visit(Visitor{}, event);
}

// Everything queued now, described.
inline std::vector<std::string> drain(Receiver<EngineEvent>& events) {
    std::vector<std::string> out;
    while (auto event = events.try_receive()) out.push_back(describe(*event));
    return out;
}

// Returns at once and records each delay; runs an optional hook per wait; the rounds-th wait
// stops the reader, so that it makes `rounds` discovery rounds.
class ScriptedPause final : public RetryPause {
public:
    explicit ScriptedPause(std::size_t rounds) : m_rounds(rounds) {}

    // hook(n) runs at the n-th wait (counting from 1) before it returns.
    void on_wait(std::function<void(std::size_t)> hook) { m_hook = std::move(hook); }

    bool wait(std::chrono::milliseconds delay) override {
        std::size_t count;
        {
            std::lock_guard lock(m_mutex);
            m_delays.push_back(delay);
            count = m_delays.size();
        }
        if (count >= m_rounds) return false;
        if (m_hook) m_hook(count);
        return true;
    }

    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(m_mutex);
        return m_delays;
    }

private:
    std::size_t m_rounds;
    std::function<void(std::size_t)> m_hook;
    std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_delays;
};

}  // namespace fw::test
