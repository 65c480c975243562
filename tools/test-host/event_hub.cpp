/*
 * Keeps the page's event subscriptions and its open event streams under one mutex. listen hands
 * out listener numbers counting up from 1, stream keeps a connection registered for as long as the
 * page holds it open, and emit_all writes one frame per matching listener to every registered
 * stream. emit_to sends to the same streams.
 */
#include "event_hub.h"

#include <vector>

namespace fw::host {

std::uint64_t EventHub::listen(const std::string& event, std::int64_t handler) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_next_id++;
    m_listeners[id] = Listener{event, handler};
    return id;
}

void EventHub::unlisten(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
}

void EventHub::stream(HttpConnection& connection) {
    {
        // The response head goes out under the lock, so no event frame can reach this connection
        // before it.
        std::lock_guard lock(m_mutex);
        connection.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n: ready\n\n");
        m_streams.insert(&connection);
    }
    connection.wait_closed();
    std::lock_guard lock(m_mutex);
    m_streams.erase(&connection);
}

void EventHub::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, listener] : m_listeners) {
        if (listener.event != event) continue;
        nlohmann::ordered_json message = {
            {"handler", listener.handler},
            {"event", {{"event", event}, {"id", id}, {"payload", payload}}}};
        const std::string frame = "data: " + message.dump() + "\n\n";
        // Writing under the lock keeps frames of concurrent emits from interleaving; a write to a
        // peer that left returns false, and that stream stays in the set until its wait_closed
        // returns.
        for (HttpConnection* s : m_streams) s->write(frame);
    }
}

void EventHub::emit_to(std::string_view, std::string_view event,
                       const nlohmann::ordered_json& payload) {
    // The host shows a single page, labelled "editor".
    emit_all(event, payload);
}

}  // namespace fw::host
