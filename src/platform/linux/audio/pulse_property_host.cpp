// PropertyHost over libpulse. Calls come from ferrowave-audio; listener procs run on the
// threaded mainloop's thread, with its lock held, and must not call back into the host. Reads
// answer from what the server last said (PulseDeviceCache), which its events keep current and
// which is current before any listener is told. A write is sent and not waited for: reads
// answer what it set at once, and should the server refuse it, the device's real state is
// fetched and told to its listeners.
#include "platform/linux/audio/pulse_property_host.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/audio/pulse_device_cache.h"
#include "platform/linux/audio/pulse_session.h"

namespace fw {

namespace {

// One entry per add_listener call. The same four fields may be registered twice, and
// remove_listener removes one entry per call.
struct Listener {
    AudioObjectId object = 0;
    PropertyAddress address;
    PropertyListenerProc proc = nullptr;
    void* context = nullptr;
};

// The only selectors served on system_object; every other selector names a device property.
bool is_system_selector(std::uint32_t sel) {
    return sel == selector::default_input || sel == selector::default_output ||
           sel == selector::devices;
}

// Both volume selectors read and write the same value, the loudest channel of the device.
bool is_volume_selector(std::uint32_t sel) {
    return sel == selector::volume_scalar || sel == selector::virtual_main_volume;
}

bool is_device_selector(std::uint32_t sel) {
    return sel == selector::name || sel == selector::mute || is_volume_selector(sel);
}

// Serves system and device properties out of m_cache under the session's lock. A device id is its
// Pulse index plus one, so that 0 can mean no device: sink index 4 is id 5. The scope of an
// address chooses between sinks and sources.
class PulsePropertyHost final : public PropertyHost {
public:
    PulsePropertyHost();
    PulsePropertyHost(const PulsePropertyHost&) = delete;
    PulsePropertyHost& operator=(const PulsePropertyHost&) = delete;

    bool has(AudioObjectId object, const PropertyAddress& address) override;
    PropertyResult<bool> is_settable(AudioObjectId object, const PropertyAddress& address) override;
    PropertyResult<std::uint32_t> get_u32(AudioObjectId object,
                                          const PropertyAddress& address) override;
    PropertyResult<float> get_f32(AudioObjectId object, const PropertyAddress& address) override;
    PropertyResult<std::optional<std::string>> get_string(AudioObjectId object,
                                                          const PropertyAddress& address) override;
    PropertyResult<void> set_u32(AudioObjectId object, const PropertyAddress& address,
                                 std::uint32_t value) override;
    PropertyResult<void> set_f32(AudioObjectId object, const PropertyAddress& address,
                                 float value) override;
    PropertyResult<void> add_listener(AudioObjectId object, const PropertyAddress& address,
                                      PropertyListenerProc proc, void* context) override;
    PropertyResult<void> remove_listener(AudioObjectId object, const PropertyAddress& address,
                                         PropertyListenerProc proc, void* context) override;

private:
    // Which map the device was found in, and a pointer into that map. The pointer holds only while
    // the lock is held and the cache is not refetched.
    struct Located {
        PulseKind kind = PulseKind::Sink;
        PulseDevice* device = nullptr;
    };

    // All but the public calls run on the mainloop thread or with its lock held.
    bool is_system(AudioObjectId object, const PropertyAddress& address) const;
    // Connects when needed and waits, a bounded time, for the server's first answer.
    std::int32_t connect();
    PropertyResult<std::uint32_t> default_device(PulseKind kind);
    PropertyResult<Located> locate(AudioObjectId object, const PropertyAddress& address);
    void notify(AudioObjectId object, const std::function<bool(const PropertyAddress&)>& matches);

    void connection_ready(bool after_loss);
    void cache_ready();
    void connection_lost();
    void devices_changed();
    void defaults_changed();

    // The mute and the loudest channel's volume, as changed compares them.
    struct Seen {
        bool mute = false;
        pa_volume_t volume = PA_VOLUME_MUTED;
    };
    // Sending a write: counted, so that answers the server gave before it took the write do not
    // undo what reads answer meanwhile. The server's own answer comes to on_written.
    bool sent(pa_operation* operation, PulseKind kind, PulseDevice& device);
    std::int32_t sending_failure() const;
    static void on_written(pa_context* context, int success, void* userdata) noexcept;

    bool has_device_listeners(AudioObjectId object, std::uint32_t device_scope) const;
    void remember(PulseKind kind, const PulseDevice& device);
    void changed(PulseKind kind, const PulseDevice& device);

    std::vector<Listener> m_listeners;
    // Which kind of device each id handed out by 'dIn '/'dOut' is, for global-scope names.
    std::map<AudioObjectId, PulseKind> m_kinds;
    // The mute and volume that the device listeners last heard of, so that only real changes
    // of those are told (a stream starting on a source also changes the source).
    std::map<std::pair<PulseKind, std::uint32_t>, Seen> m_seen;
    // Enough to find the device again when its answer arrives, since the device may be gone from
    // the cache by then.
    struct Write {
        PulseKind kind;
        std::uint32_t index;
    };
    // Writes sent and not answered yet, oldest first.
    std::deque<Write> m_writes;
    // A connection that came back after a loss tells the system listeners once it is known.
    bool m_tell_after_fetch = false;
    PulseDeviceCache m_cache;
    // Last, so that it stops its mainloop before the members its events use go away.
    PulseSession m_session;
};

// The cache's four events route to this host's handlers. The session's ready event starts a fetch,
// its loss clears the cache, and its subscription events go straight to the cache. The
// subscription mask covers exactly the three facilities that PulseDeviceCache::event handles:
// sinks, sources and the server.
PulsePropertyHost::PulsePropertyHost()
    : m_cache(PulseDeviceCache::Events{
          [this] { cache_ready(); },
          [this] { devices_changed(); },
          [this] { defaults_changed(); },
          [this](PulseKind kind, const PulseDevice& device) { changed(kind, device); },
      }),
      m_session("ferrowave: volumes",
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER),
                PulseSession::Events{
                    [this](bool after_loss) { connection_ready(after_loss); },
                    [this] { connection_lost(); },
                    [this](pa_subscription_event_type_t type, std::uint32_t index) {
                        m_cache.event(type, index);
                    },
                }) {}

bool PulsePropertyHost::is_system(AudioObjectId object, const PropertyAddress& address) const {
    return object == system_object && is_system_selector(address.selector);
}

std::int32_t PulsePropertyHost::connect() {
    // property_status::ok is zero, so callers write this as if (status).
    if (!m_session.connect()) return property_status::not_running;
    // cache_ready signals the mainloop and wakes this wait, and a dropped connection ends it too.
    // A wait that ends without a ready cache reports not_running.
    m_session.wait_until([this] { return m_cache.ready() || !m_session.connected(); });
    return m_cache.ready() ? property_status::ok : property_status::not_running;
}

PropertyResult<std::uint32_t> PulsePropertyHost::default_device(PulseKind kind) {
    if (std::int32_t status = connect()) return PropertyError{status};
    const PulseDevice* device = m_cache.default_device(kind);
    // No default device, or only a monitor of an output: no input to speak of.
    if (!device || device->monitor) return 0u;
    const AudioObjectId id = device->index + 1;
    // Recorded so that a later global-scope name query on this id searches the right map.
    m_kinds[id] = kind;
    return id;
}

PropertyResult<PulsePropertyHost::Located> PulsePropertyHost::locate(
    AudioObjectId object, const PropertyAddress& address) {
    // Address checks come before connect(), so an unsupported address fails without touching the
    // server.
    if (address.element != element_main || !is_device_selector(address.selector)) {
        return PropertyError{property_status::unknown_property};
    }
    if (object == 0) return PropertyError{property_status::bad_object};
    std::optional<PulseKind> kind;
    if (address.scope == scope::input) {
        kind = PulseKind::Source;
    } else if (address.scope == scope::output) {
        kind = PulseKind::Sink;
    } else if (address.scope != scope::global || address.selector != selector::name) {
        return PropertyError{property_status::unknown_property};
    } else if (auto known = m_kinds.find(object); known != m_kinds.end()) {
        kind = known->second;
    }
    if (std::int32_t status = connect()) return PropertyError{status};
    // object is nonzero here, so the subtraction cannot wrap.
    const std::uint32_t index = object - 1;
    for (PulseKind probe : {PulseKind::Source, PulseKind::Sink}) {
        if (kind && *kind != probe) continue;
        if (PulseDevice* device = m_cache.find(probe, index)) return Located{probe, device};
    }
    return PropertyError{property_status::bad_object};
}

bool PulsePropertyHost::has(AudioObjectId object, const PropertyAddress& address) {
    if (!m_session.begin()) return false;
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) {
        // The system selectors exist only in global scope on the main element.
        return address.scope == scope::global && address.element == element_main;
    }
    return locate(object, address).ok();
}

PropertyResult<bool> PulsePropertyHost::is_settable(AudioObjectId object,
                                                    const PropertyAddress& address) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    // System properties are read-only; of the device properties only the name cannot be set.
    if (is_system(object, address)) return false;
    auto located = locate(object, address);
    if (!located) return located.error();
    return address.selector != selector::name;
}

PropertyResult<std::uint32_t> PulsePropertyHost::get_u32(AudioObjectId object,
                                                         const PropertyAddress& address) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) {
        if (address.selector == selector::default_input) return default_device(PulseKind::Source);
        if (address.selector == selector::default_output) return default_device(PulseKind::Sink);
        return PropertyError{property_status::illegal_operation};
    }
    auto located = locate(object, address);
    if (!located) return located.error();
    // Mute is the only u32 device property. A name or volume read through here is a wrong-size
    // request.
    if (address.selector != selector::mute) return PropertyError{property_status::bad_size};
    return located->device->mute ? 1u : 0u;
}

PropertyResult<float> PulsePropertyHost::get_f32(AudioObjectId object,
                                                 const PropertyAddress& address) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) return PropertyError{property_status::bad_size};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (!is_volume_selector(address.selector)) return PropertyError{property_status::bad_size};
    // The loudest channel against 100%. A volume at PA_VOLUME_NORM reads 1.0, and a boost to 1.5
    // times norm also reads 1.0 after the clamp, so boosts above 100% are not seen.
    const float level = static_cast<float>(pa_cvolume_max(&located->device->volume)) /
                        static_cast<float>(PA_VOLUME_NORM);
    return std::clamp(level, 0.0f, 1.0f);
}

PropertyResult<std::optional<std::string>> PulsePropertyHost::get_string(
    AudioObjectId object, const PropertyAddress& address) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) return PropertyError{property_status::bad_size};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (address.selector != selector::name) return PropertyError{property_status::bad_size};
    // Reports the human-readable description, not the server's device name.
    return std::optional<std::string>(located->device->description);
}

PropertyResult<void> PulsePropertyHost::set_u32(AudioObjectId object,
                                                const PropertyAddress& address,
                                                std::uint32_t value) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) return PropertyError{property_status::illegal_operation};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (address.selector != selector::mute) return PropertyError{property_status::bad_size};
    PulseDevice& device = *located->device;
    // Any nonzero value mutes.
    const int mute = value != 0 ? 1 : 0;
    pa_operation* operation =
        located->kind == PulseKind::Sink
            ? pa_context_set_sink_mute_by_index(m_session.context(), device.index, mute,
                                                on_written, this)
            : pa_context_set_source_mute_by_index(m_session.context(), device.index, mute,
                                                  on_written, this);
    // When the write is not sent the cache stays as it was, so reads keep answering the server's
    // last word.
    if (!sent(operation, located->kind, device)) return PropertyError{sending_failure()};
    // Set only after the write is queued. Because sent raised device.writing, an older answer
    // arriving before the server takes the write cannot undo this value.
    device.mute = mute != 0;
    return {};
}

PropertyResult<void> PulsePropertyHost::set_f32(AudioObjectId object,
                                                const PropertyAddress& address, float value) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) return PropertyError{property_status::bad_size};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (!is_volume_selector(address.selector)) return PropertyError{property_status::bad_size};
    // NaN must be rejected here, because std::clamp passes NaN through unchanged.
    if (std::isnan(value)) return PropertyError{property_status::illegal_operation};
    PulseDevice& device = *located->device;
    // A scalar volume lives in 0..1; 1 is the device's 100%.
    const double level = std::clamp(static_cast<double>(value), 0.0, 1.0);
    // pa_cvolume_scale sets the loudest channel to the target and scales the others with it, which
    // keeps the balance. For a value of 0.5 the target is lround(0.5 × 65536) = 32768, so channels
    // of 65536 and 32768 become 32768 and 16384.
    pa_cvolume volume = device.volume;
    // A volume with no channels, as a device holds before any answer, cannot be scaled.
    if (!pa_cvolume_valid(&volume)) return PropertyError{property_status::unspecified};
    pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
    pa_operation* operation =
        located->kind == PulseKind::Sink
            ? pa_context_set_sink_volume_by_index(m_session.context(), device.index, &volume,
                                                  on_written, this)
            : pa_context_set_source_volume_by_index(m_session.context(), device.index, &volume,
                                                    on_written, this);
    if (!sent(operation, located->kind, device)) return PropertyError{sending_failure()};
    device.volume = volume;
    return {};
}

bool PulsePropertyHost::sent(pa_operation* operation, PulseKind kind, PulseDevice& device) {
    // No operation means nothing went out: no write is queued and the count stays unchanged.
    if (!operation) return false;
    pa_operation_unref(operation);
    // on_written takes these entries front-first, one per answer, so each push here must match
    // exactly one answer from the server.
    m_writes.push_back(Write{kind, device.index});
    ++device.writing;
    return true;
}

std::int32_t PulsePropertyHost::sending_failure() const {
    // Tells a connection that is gone apart from a request the live session could not send.
    return m_session.alive() ? property_status::unspecified : property_status::not_running;
}

void PulsePropertyHost::on_written(pa_context* context, int success, void* userdata) noexcept {
    auto* self = static_cast<PulsePropertyHost*>(userdata);
    // The server answers in order, so this is the oldest write; one of a connection that is
    // gone was forgotten with it.
    if (context != self->m_session.context() || self->m_writes.empty()) return;
    const Write write = self->m_writes.front();
    self->m_writes.pop_front();
    // The device may have been removed meanwhile; then there is no count to lower.
    if (PulseDevice* device = self->m_cache.find(write.kind, write.index)) {
        device->writing = std::max(device->writing - 1, 0);
    }
    if (success) return;
    // Refused after all: what the device really holds is fetched and told to its listeners.
    self->m_seen.erase({write.kind, write.index});
    self->m_cache.refresh(write.kind, write.index);
}

PropertyResult<void> PulsePropertyHost::add_listener(AudioObjectId object,
                                                     const PropertyAddress& address,
                                                     PropertyListenerProc proc, void* context) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    // Checked before the lock is taken: system addresses need global scope, and device addresses
    // need a nonzero id and a device selector. The scope of a device address is not checked here.
    const bool known = is_system(object, address)
                           ? address.scope == scope::global
                           : object != 0 && is_device_selector(address.selector);
    if (!proc || address.element != element_main || !known) {
        return PropertyError{property_status::unknown_property};
    }
    PulseSession::Lock lock(m_session);
    // Kept even if the connection fails below, so the listener is told once a connection is made
    // and its fetch completes.
    m_listeners.push_back({object, address, proc, context});
    // Listening needs a connection; without a server the retry timer keeps trying.
    if (connect() != property_status::ok) {
        m_session.keep_trying();
        return {};
    }
    if (address.scope == scope::input || address.scope == scope::output) {
        const PulseKind kind = address.scope == scope::input ? PulseKind::Source : PulseKind::Sink;
        // Records the current mute and volume, so the first change compares against them instead
        // of being told as new.
        if (const PulseDevice* device = m_cache.find(kind, object - 1)) remember(kind, *device);
    }
    return {};
}

PropertyResult<void> PulsePropertyHost::remove_listener(AudioObjectId object,
                                                        const PropertyAddress& address,
                                                        PropertyListenerProc proc, void* context) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    // Removes only the first match, so a listener added twice needs two removals.
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.proc == proc && l.context == context;
    });
    if (it == m_listeners.end()) return PropertyError{property_status::unknown_property};
    m_listeners.erase(it);
    return {};
}

void PulsePropertyHost::notify(AudioObjectId object,
                               const std::function<bool(const PropertyAddress&)>& matches) {
    // One call per (proc, context) with every matching address, as the system groups them.
    struct Group {
        PropertyListenerProc proc;
        void* context;
        std::vector<PropertyAddress> addresses;
    };
    // For example, one proc and context listening to both mute and volume scalar on a device get a
    // single call with two addresses.
    std::vector<Group> groups;
    for (const Listener& l : m_listeners) {
        if (l.object != object || !matches(l.address)) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.proc == l.proc && g.context == l.context;
        });
        if (group == groups.end()) {
            groups.push_back({l.proc, l.context, {l.address}});
        } else {
            group->addresses.push_back(l.address);
        }
    }
    for (const Group& g : groups) {
        // Runs on the mainloop thread with the lock held, which is why procs must not call back
        // into the host.
        g.proc(object, static_cast<std::uint32_t>(g.addresses.size()), g.addresses.data(),
               g.context);
    }
}

void PulsePropertyHost::connection_ready(bool after_loss) {
    // Stored before the fetch starts, because cache_ready runs when this fetch completes and needs
    // to know whether this was a reconnect.
    m_tell_after_fetch = after_loss;
    m_cache.fetch(m_session.context());
}

void PulsePropertyHost::cache_ready() {
    // Wakes connect()'s wait_until on the calling thread.
    pa_threaded_mainloop_signal(m_session.loop(), 0);
    // Defaults and devices may all differ after a loss: tell the system listeners.
    if (!std::exchange(m_tell_after_fetch, false)) return;
    notify(system_object, [](const PropertyAddress& a) {
        return a.scope == scope::global && is_system_selector(a.selector);
    });
}

void PulsePropertyHost::connection_lost() {
    // Indexes, ids and pending writes all belong to the lost connection. None of the pending
    // writes will be answered on a new context.
    m_cache.clear();
    m_writes.clear();
    m_kinds.clear();
    m_seen.clear();
    // Retried only while someone listens; without listeners the next call connects on demand.
    if (!m_listeners.empty()) m_session.keep_trying();
}

void PulsePropertyHost::devices_changed() {
    notify(system_object, [](const PropertyAddress& a) {
        return a.scope == scope::global && a.selector == selector::devices;
    });
}

void PulsePropertyHost::defaults_changed() {
    notify(system_object, [](const PropertyAddress& a) {
        return a.scope == scope::global &&
               (a.selector == selector::default_input || a.selector == selector::default_output);
    });
}

bool PulsePropertyHost::has_device_listeners(AudioObjectId object,
                                             std::uint32_t device_scope) const {
    return std::any_of(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
        return l.object == object && l.address.scope == device_scope;
    });
}

void PulsePropertyHost::remember(PulseKind kind, const PulseDevice& device) {
    // Keyed by kind and index, because sinks and sources are numbered separately.
    m_seen[{kind, device.index}] = Seen{device.mute, pa_cvolume_max(&device.volume)};
}

void PulsePropertyHost::changed(PulseKind kind, const PulseDevice& device) {
    const std::uint32_t device_scope = kind == PulseKind::Sink ? scope::output : scope::input;
    // Only devices with a listener in the matching scope are tracked, which keeps m_seen to
    // watched devices.
    if (!has_device_listeners(device.index + 1, device_scope)) return;
    const Seen now{device.mute, pa_cvolume_max(&device.volume)};
    // try_emplace stores now when the device has no entry, and fresh then marks both values as
    // changed.
    auto [seen, fresh] = m_seen.try_emplace({kind, device.index}, now);
    // Without an earlier value, tell everything: a needless wake-up beats a lost change.
    const bool mute_changed = fresh || seen->second.mute != now.mute;
    const bool volume_changed = fresh || seen->second.volume != now.volume;
    seen->second = now;
    // Mute and volume listeners are matched in one pass, so a proc listening to both is called
    // once when both changed.
    notify(device.index + 1, [&](const PropertyAddress& a) {
        if (a.scope != device_scope) return false;
        if (a.selector == selector::mute) return mute_changed;
        return is_volume_selector(a.selector) && volume_changed;
    });
}

}  // namespace

std::unique_ptr<PropertyHost> make_pulse_property_host() {
    // Construction does not connect; the first call that needs the server does.
    return std::make_unique<PulsePropertyHost>();
}

}  // namespace fw
