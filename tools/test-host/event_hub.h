// The page's event subscriptions and the Server-Sent Events streams that carry events to the
// page: each message is {"handler": N, "event": {"event", "id", "payload"}}.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/event_sink.h"
#include "http_server.h"

namespace fw::host {

class EventHub final : public EventSink {
public:
    // plugin:event|listen: gives the listener's number.
    std::uint64_t listen(const std::string& event, std::int64_t handler);
    // plugin:event|unlisten, by the listener's number.
    void unlisten(std::uint64_t id);

    // Holds the connection open as an event stream until the page goes away.
    void stream(HttpConnection& connection);

    void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override;
    void emit_to(std::string_view window, std::string_view event,
                 const nlohmann::ordered_json& payload) override;

private:
    struct Listener {
        std::string event;
        std::int64_t handler = 0;
    };

    std::mutex m_mutex;
    std::uint64_t m_next_id = 1;
    std::map<std::uint64_t, Listener> m_listeners;
    std::set<HttpConnection*> m_streams;
};

}  // namespace fw::host
