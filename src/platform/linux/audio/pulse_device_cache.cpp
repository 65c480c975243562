/*
 * Keeps a copy of the server's sinks, sources and default device names for one connection. fetch
 * clears everything and sends three requests: the sink list, the source list and the server info.
 * Each request that could be sent is counted in m_pending. Each list's end and the first server
 * answer count down, and reaching zero fires the ready event. After that, event erases removed
 * devices or asks again for one device by index. take merges each answer but keeps the mute and
 * volume of a device that still has writes of ours on their way. Answers for any context other
 * than m_context are dropped, so those from a connection that is gone do nothing.
 */
#include "platform/linux/audio/pulse_device_cache.h"

namespace fw {

namespace {

PulseDevice device_of(const pa_sink_info& i) {
    PulseDevice d;
    d.index = i.index;
    // Null name and description pointers become empty strings, so default_device's name comparison
    // never meets a null.
    d.name = i.name ? i.name : "";
    d.description = i.description ? i.description : "";
    d.mute = i.mute != 0;
    d.volume = i.volume;
    return d;
}

PulseDevice device_of(const pa_source_info& i) {
    PulseDevice d;
    d.index = i.index;
    d.name = i.name ? i.name : "";
    d.description = i.description ? i.description : "";
    // A source is a monitor exactly when it names the sink it monitors; any real input has
    // PA_INVALID_INDEX there.
    d.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
    d.mute = i.mute != 0;
    d.volume = i.volume;
    return d;
}

// Sends one request whose answer comes to callback; counts it when it could be sent.
template <class Op>
void ask(Op op, int* pending = nullptr) {
    // A null operation means the request was never sent, so it is not counted. The reference is
    // dropped at once because the answer arrives through the callback and the operation is never
    // polled.
    if (!op) return;
    pa_operation_unref(op);
    if (pending) ++*pending;
}

}  // namespace

PulseDeviceCache::PulseDeviceCache(Events events) : m_events(std::move(events)) {}

void PulseDeviceCache::clear() {
    m_context = nullptr;
    m_pending = 0;
    m_sinks.clear();
    m_sources.clear();
    m_default_sink.clear();
    m_default_source.clear();
}

void PulseDeviceCache::fetch(pa_context* context) {
    clear();
    m_context = context;
    // The answers come in order; a change the server makes after it answered comes as an event.
    ask(pa_context_get_sink_info_list(context, on_device<PulseKind::Sink, true>, this), &m_pending);
    ask(pa_context_get_source_info_list(context, on_device<PulseKind::Source, true>, this),
        &m_pending);
    ask(pa_context_get_server_info(context, on_server, this), &m_pending);
    // If one of the three requests was not sent, m_pending can never fall back to zero from a full
    // fetch. Clearing nulls m_context, which keeps ready false and makes the callbacks of the
    // requests that did go out return early.
    if (m_pending < 3) clear();
}

void PulseDeviceCache::finish_part() {
    // The guard keeps a stray part from driving the count below zero. Counting 3, 2, 1, 0 fires
    // ready only on the third part.
    if (m_pending > 0 && --m_pending == 0 && m_events.ready) m_events.ready();
}

void PulseDeviceCache::take(PulseKind kind, PulseDevice device, bool listing) {
    auto& all = devices(kind);
    const std::uint32_t index = device.index;
    auto known = all.find(index);
    const bool fresh = known == all.end();
    // An answer may predate a write still in flight, so the written mute, volume and write count
    // survive it. The name and description still come from the answer.
    if (!fresh && known->second.writing > 0) {
        device.mute = known->second.mute;
        device.volume = known->second.volume;
        device.writing = known->second.writing;
    }
    all.insert_or_assign(index, std::move(device));
    // Answers to the listing, and any answer taken before the fetch is complete, tell nobody; the
    // single ready event covers them all.
    if (listing || !ready()) return;
    // A device first seen outside the listing changes the set of devices, so it is told as a set
    // change, not as a device change.
    if (fresh) {
        if (m_events.devices) m_events.devices();
    } else if (m_events.device) {
        m_events.device(kind, all.at(index));
    }
}

void PulseDeviceCache::event(pa_subscription_event_type_t type, std::uint32_t index) {
    if (!m_context) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // This request is not counted: once ready, on_server reports its answer as a change of
        // defaults instead of finishing a part.
        ask(pa_context_get_server_info(m_context, on_server, this));
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    const PulseKind kind =
        facility == PA_SUBSCRIPTION_EVENT_SINK ? PulseKind::Sink : PulseKind::Source;
    if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // Erasing an unknown index removes nothing and tells nobody.
        if (devices(kind).erase(index) > 0 && ready() && m_events.devices) m_events.devices();
        return;
    }
    // Both new and change events ask for the device again; take decides from the map whether it is
    // new.
    refresh(kind, index);
}

void PulseDeviceCache::refresh(PulseKind kind, std::uint32_t index) {
    if (!m_context) return;
    if (kind == PulseKind::Sink) {
        ask(pa_context_get_sink_info_by_index(m_context, index, on_device<PulseKind::Sink, false>,
                                              this));
    } else {
        ask(pa_context_get_source_info_by_index(m_context, index,
                                                on_device<PulseKind::Source, false>, this));
    }
}

const PulseDevice* PulseDeviceCache::find(PulseKind kind, std::uint32_t index) const {
    const auto& all = kind == PulseKind::Sink ? m_sinks : m_sources;
    auto it = all.find(index);
    return it == all.end() ? nullptr : &it->second;
}

PulseDevice* PulseDeviceCache::find(PulseKind kind, std::uint32_t index) {
    auto& all = devices(kind);
    auto it = all.find(index);
    return it == all.end() ? nullptr : &it->second;
}

const PulseDevice* PulseDeviceCache::default_device(PulseKind kind) const {
    const std::string& name = kind == PulseKind::Sink ? m_default_sink : m_default_source;
    if (name.empty()) return nullptr;
    for (const auto& [index, device] : kind == PulseKind::Sink ? m_sinks : m_sources) {
        if (device.name == name) return &device;
    }
    return nullptr;
}

template <PulseKind kind, bool listing, class Info>
void PulseDeviceCache::on_device(pa_context* context, const Info* info, int eol,
                                 void* userdata) noexcept {
    auto* self = static_cast<PulseDeviceCache*>(userdata);
    // clear nulls m_context, so every answer after a loss or a refetch that belongs to the old
    // context ends here.
    if (context != self->m_context) return;
    if (eol == 0 && info) {
        try {
            self->take(kind, device_of(*info), listing);
        } catch (...) {
            // Only allocation can fail; the device is missing until its next event.
        }
        return;
    }
    // Only the fetch's listings count toward ready. A by-index answer ends, or fails with a null
    // info, without touching m_pending.
    if constexpr (listing) self->finish_part();
}

void PulseDeviceCache::on_server(pa_context* context, const pa_server_info* info,
                                 void* userdata) noexcept {
    auto* self = static_cast<PulseDeviceCache*>(userdata);
    if (context != self->m_context) return;
    // Read before the names change: the fetch's own server answer finishes a part, while any later
    // answer is reported as a change of defaults.
    const bool fetching = !self->ready();
    try {
        if (info) {
            self->m_default_sink = info->default_sink_name ? info->default_sink_name : "";
            self->m_default_source = info->default_source_name ? info->default_source_name : "";
        }
    } catch (...) {
        // Only allocation can fail; the next server event asks again.
    }
    if (fetching) {
        self->finish_part();
    } else if (self->m_events.defaults) {
        self->m_events.defaults();
    }
}

}  // namespace fw
