// What the server says of its sinks, sources and default devices, fetched whole when a
// connection is made and kept current from the server's events, so that reading a volume or a
// mute asks the server nothing. Everything here runs with the session's mainloop lock held.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace fw {

enum class PulseKind { Sink, Source };

struct PulseDevice {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    bool monitor = false;  // a source that is a sink's monitor
    bool mute = false;
    pa_cvolume volume{};
    // Writes of ours on their way: until the server answered them, an answer that predates
    // them does not replace the mute and volume they set.
    int writing = 0;
};

class PulseDeviceCache {
public:
    // Told once the cache holds what the server answered, and after each change it took in.
    struct Events {
        std::function<void()> ready;
        std::function<void()> devices;   // a device came or went
        std::function<void()> defaults;  // a default device may have changed
        std::function<void(PulseKind, const PulseDevice&)> device;  // a device changed
    };

    explicit PulseDeviceCache(Events events);

    // Forgets everything and asks the server for all of it on context.
    void fetch(pa_context* context);
    // Forgets everything: the connection is gone.
    void clear();
    // Whether the whole answer of the last fetch is in.
    bool ready() const { return m_context && m_pending == 0; }

    // A subscription event of the connection.
    void event(pa_subscription_event_type_t type, std::uint32_t index);
    // Asks the server for one device again; its answer is taken as a change.
    void refresh(PulseKind kind, std::uint32_t index);

    const PulseDevice* find(PulseKind kind, std::uint32_t index) const;
    // What a write that succeeded made of a device.
    PulseDevice* find(PulseKind kind, std::uint32_t index);
    // The default sink or source; null when the server names none or one it does not list.
    const PulseDevice* default_device(PulseKind kind) const;

private:
    std::map<std::uint32_t, PulseDevice>& devices(PulseKind kind) {
        return kind == PulseKind::Sink ? m_sinks : m_sources;
    }
    void finish_part();
    void take(PulseKind kind, PulseDevice device, bool listing);

    // A device's answer: to the fetch's listing (which then ends with eol) or to one event.
    template <PulseKind kind, bool listing, class Info>
    static void on_device(pa_context* context, const Info* info, int eol,
                          void* userdata) noexcept;
    static void on_server(pa_context* context, const pa_server_info* info,
                          void* userdata) noexcept;

    Events m_events;
    pa_context* m_context = nullptr;
    int m_pending = 0;  // parts of the fetch still unanswered
    std::map<std::uint32_t, PulseDevice> m_sinks;
    std::map<std::uint32_t, PulseDevice> m_sources;
    std::string m_default_sink;
    std::string m_default_source;
};

}  // namespace fw
