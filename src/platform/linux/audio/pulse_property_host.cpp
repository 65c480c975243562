// PropertyHost over libpulse. Calls come from ferrowave-audio; listener procs run on the
// threaded mainloop's thread, with its lock held, and must not call back into the host.
#include "platform/linux/audio/pulse_property_host.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/audio/pulse_session.h"

namespace fw {

namespace {

enum class Kind { Sink, Source };

struct DeviceInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    bool monitor = false;
    bool mute = false;
    pa_cvolume volume{};
    std::string description;
};

struct DeviceInfoRequest : PulseRequest {
    DeviceInfo info;
};

struct Listener {
    AudioObjectId object = 0;
    PropertyAddress address;
    PropertyListenerProc proc = nullptr;
    void* context = nullptr;
};

bool is_system_selector(std::uint32_t sel) {
    return sel == selector::default_input || sel == selector::default_output ||
           sel == selector::devices;
}

bool is_volume_selector(std::uint32_t sel) {
    return sel == selector::volume_scalar || sel == selector::virtual_main_volume;
}

bool is_device_selector(std::uint32_t sel) {
    return sel == selector::name || sel == selector::mute || is_volume_selector(sel);
}

template <class Info>
void fill(DeviceInfo& out, const Info& in) {
    out.index = in.index;
    out.mute = in.mute != 0;
    out.volume = in.volume;
    out.description = in.description ? in.description : "";
}

void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* userdata) noexcept {
    auto* request = static_cast<DeviceInfoRequest*>(userdata);
    try {
        if (info) fill(request->info, *info);
    } catch (...) {
        eol = -1;
    }
    if (eol != 0) finish_pulse_request(*request, context, eol > 0);
}

void on_source_info(pa_context* context, const pa_source_info* info, int eol,
                    void* userdata) noexcept {
    auto* request = static_cast<DeviceInfoRequest*>(userdata);
    try {
        if (info) {
            fill(request->info, *info);
            request->info.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
    } catch (...) {
        eol = -1;
    }
    if (eol != 0) finish_pulse_request(*request, context, eol > 0);
}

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
    struct Located {
        Kind kind = Kind::Sink;
        DeviceInfo info;
    };

    // All but the public calls run on the mainloop thread or with its lock held.
    bool is_system(AudioObjectId object, const PropertyAddress& address) const;
    std::int32_t connect();
    std::int32_t failure_status(const PulseRequest& request) const;
    PropertyResult<DeviceInfo> query(Kind kind, std::optional<std::uint32_t> index);
    PropertyResult<std::uint32_t> default_device(Kind kind);
    PropertyResult<Located> locate(AudioObjectId object, const PropertyAddress& address);
    void notify(AudioObjectId object, const std::function<bool(const PropertyAddress&)>& matches);

    void connection_ready(bool after_loss);
    void connection_lost();
    void device_event(pa_subscription_event_type_t type, std::uint32_t index);
    static void on_changed_sink(pa_context*, const pa_sink_info* info, int eol,
                                void* userdata) noexcept;
    static void on_changed_source(pa_context*, const pa_source_info* info, int eol,
                                  void* userdata) noexcept;

    struct Seen {
        bool mute = false;
        pa_volume_t volume = PA_VOLUME_MUTED;
    };
    bool has_device_listeners(AudioObjectId object, std::uint32_t device_scope) const;
    void remember(Kind kind, const DeviceInfo& info);
    void changed(Kind kind, std::uint32_t index, bool mute, const pa_cvolume& volume);

    std::vector<Listener> m_listeners;
    // Which kind of device each id handed out by 'dIn '/'dOut' is, for global-scope names.
    std::map<AudioObjectId, Kind> m_kinds;
    // The mute and volume that the device listeners last heard of, so that only real changes
    // of those are told (a stream starting on a source also changes the source).
    std::map<std::pair<Kind, std::uint32_t>, Seen> m_seen;
    // Last, so that it stops its mainloop before the members its events use go away.
    PulseSession m_session;
};

PulsePropertyHost::PulsePropertyHost()
    : m_session("ferrowave: volumes",
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                    PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER),
                PulseSession::Events{
                    [this](bool after_loss) { connection_ready(after_loss); },
                    [this] { connection_lost(); },
                    [this](pa_subscription_event_type_t type, std::uint32_t index) {
                        device_event(type, index);
                    },
                }) {}

bool PulsePropertyHost::is_system(AudioObjectId object, const PropertyAddress& address) const {
    return object == system_object && is_system_selector(address.selector);
}

std::int32_t PulsePropertyHost::connect() {
    return m_session.connect() ? property_status::ok : property_status::not_running;
}

std::int32_t PulsePropertyHost::failure_status(const PulseRequest& request) const {
    if (!m_session.alive()) return property_status::not_running;
    return request.error == PA_ERR_NOENTITY ? property_status::bad_object
                                            : property_status::unspecified;
}

PropertyResult<DeviceInfo> PulsePropertyHost::query(Kind kind, std::optional<std::uint32_t> index) {
    DeviceInfoRequest request;
    request.loop = m_session.loop();
    pa_context* context = m_session.context();
    pa_operation* operation;
    if (kind == Kind::Sink) {
        operation = index
                        ? pa_context_get_sink_info_by_index(context, *index, on_sink_info, &request)
                        : pa_context_get_sink_info_by_name(context, "@DEFAULT_SINK@", on_sink_info,
                                                           &request);
    } else {
        operation =
            index ? pa_context_get_source_info_by_index(context, *index, on_source_info, &request)
                  : pa_context_get_source_info_by_name(context, "@DEFAULT_SOURCE@", on_source_info,
                                                       &request);
    }
    if (!m_session.finish(operation, request)) return PropertyError{failure_status(request)};
    if (request.info.index == PA_INVALID_INDEX) return PropertyError{property_status::bad_object};
    return request.info;
}

PropertyResult<std::uint32_t> PulsePropertyHost::default_device(Kind kind) {
    if (std::int32_t status = connect()) return PropertyError{status};
    auto info = query(kind, std::nullopt);
    // No default device, or only a monitor of an output: no input to speak of.
    if (!info && info.error().status == property_status::bad_object) return 0u;
    if (!info) return info.error();
    if (info->monitor) return 0u;
    const AudioObjectId id = info->index + 1;
    m_kinds[id] = kind;
    return id;
}

PropertyResult<PulsePropertyHost::Located> PulsePropertyHost::locate(
    AudioObjectId object, const PropertyAddress& address) {
    if (address.element != element_main || !is_device_selector(address.selector)) {
        return PropertyError{property_status::unknown_property};
    }
    if (object == 0) return PropertyError{property_status::bad_object};
    std::optional<Kind> kind;
    if (address.scope == scope::input) {
        kind = Kind::Source;
    } else if (address.scope == scope::output) {
        kind = Kind::Sink;
    } else if (address.scope != scope::global || address.selector != selector::name) {
        return PropertyError{property_status::unknown_property};
    } else if (auto known = m_kinds.find(object); known != m_kinds.end()) {
        kind = known->second;
    }
    if (std::int32_t status = connect()) return PropertyError{status};
    const std::uint32_t index = object - 1;
    if (kind) {
        auto info = query(*kind, index);
        if (!info) return info.error();
        return Located{*kind, std::move(*info)};
    }
    for (Kind probe : {Kind::Source, Kind::Sink}) {
        auto info = query(probe, index);
        if (info) return Located{probe, std::move(*info)};
        if (info.error().status != property_status::bad_object) return info.error();
    }
    return PropertyError{property_status::bad_object};
}

bool PulsePropertyHost::has(AudioObjectId object, const PropertyAddress& address) {
    if (!m_session.begin()) return false;
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) {
        return address.scope == scope::global && address.element == element_main;
    }
    return locate(object, address).ok();
}

PropertyResult<bool> PulsePropertyHost::is_settable(AudioObjectId object,
                                                    const PropertyAddress& address) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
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
        if (address.selector == selector::default_input) return default_device(Kind::Source);
        if (address.selector == selector::default_output) return default_device(Kind::Sink);
        return PropertyError{property_status::illegal_operation};
    }
    auto located = locate(object, address);
    if (!located) return located.error();
    if (address.selector != selector::mute) return PropertyError{property_status::bad_size};
    return located->info.mute ? 1u : 0u;
}

PropertyResult<float> PulsePropertyHost::get_f32(AudioObjectId object,
                                                 const PropertyAddress& address) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
    if (is_system(object, address)) return PropertyError{property_status::bad_size};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (!is_volume_selector(address.selector)) return PropertyError{property_status::bad_size};
    const float level = static_cast<float>(pa_cvolume_max(&located->info.volume)) /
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
    return std::optional<std::string>(std::move(located->info.description));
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
    PulseRequest request;
    request.loop = m_session.loop();
    const int mute = value != 0 ? 1 : 0;
    pa_operation* operation =
        located->kind == Kind::Sink
            ? pa_context_set_sink_mute_by_index(m_session.context(), located->info.index, mute,
                                                on_pulse_success, &request)
            : pa_context_set_source_mute_by_index(m_session.context(), located->info.index, mute,
                                                  on_pulse_success, &request);
    if (!m_session.finish(operation, request)) return PropertyError{failure_status(request)};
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
    if (std::isnan(value)) return PropertyError{property_status::illegal_operation};
    // A scalar volume lives in 0..1; 1 is the device's 100%.
    const double level = std::clamp(static_cast<double>(value), 0.0, 1.0);
    pa_cvolume volume = located->info.volume;
    if (!pa_cvolume_valid(&volume)) return PropertyError{property_status::unspecified};
    pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
    PulseRequest request;
    request.loop = m_session.loop();
    pa_operation* operation =
        located->kind == Kind::Sink
            ? pa_context_set_sink_volume_by_index(m_session.context(), located->info.index, &volume,
                                                  on_pulse_success, &request)
            : pa_context_set_source_volume_by_index(m_session.context(), located->info.index,
                                                    &volume, on_pulse_success, &request);
    if (!m_session.finish(operation, request)) return PropertyError{failure_status(request)};
    return {};
}

PropertyResult<void> PulsePropertyHost::add_listener(AudioObjectId object,
                                                     const PropertyAddress& address,
                                                     PropertyListenerProc proc, void* context) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    const bool known = is_system(object, address)
                           ? address.scope == scope::global
                           : object != 0 && is_device_selector(address.selector);
    if (!proc || address.element != element_main || !known) {
        return PropertyError{property_status::unknown_property};
    }
    PulseSession::Lock lock(m_session);
    m_listeners.push_back({object, address, proc, context});
    // Listening needs a connection; without a server the retry timer keeps trying.
    if (connect() != property_status::ok) {
        m_session.keep_trying();
        return {};
    }
    if (address.scope == scope::input || address.scope == scope::output) {
        const Kind kind = address.scope == scope::input ? Kind::Source : Kind::Sink;
        if (auto info = query(kind, object - 1)) remember(kind, *info);
    }
    return {};
}

PropertyResult<void> PulsePropertyHost::remove_listener(AudioObjectId object,
                                                        const PropertyAddress& address,
                                                        PropertyListenerProc proc, void* context) {
    if (!m_session.begin()) return PropertyError{property_status::not_running};
    PulseSession::Lock lock(m_session);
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
        g.proc(object, static_cast<std::uint32_t>(g.addresses.size()), g.addresses.data(),
               g.context);
    }
}

void PulsePropertyHost::connection_ready(bool after_loss) {
    // Defaults and devices may all differ after a loss: tell the system listeners.
    if (!after_loss) return;
    notify(system_object, [](const PropertyAddress& a) {
        return a.scope == scope::global && is_system_selector(a.selector);
    });
}

void PulsePropertyHost::connection_lost() {
    m_kinds.clear();
    m_seen.clear();
    if (!m_listeners.empty()) m_session.keep_trying();
}

void PulsePropertyHost::device_event(pa_subscription_event_type_t type, std::uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // The default sink or source may have changed.
        notify(system_object, [](const PropertyAddress& a) {
            return a.scope == scope::global && (a.selector == selector::default_input ||
                                                a.selector == selector::default_output);
        });
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
        notify(system_object, [](const PropertyAddress& a) {
            return a.scope == scope::global && a.selector == selector::devices;
        });
        return;
    }
    // Ask what changed; the answer decides whom to tell.
    pa_operation* operation = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (!has_device_listeners(index + 1, scope::output)) return;
        operation =
            pa_context_get_sink_info_by_index(m_session.context(), index, on_changed_sink, this);
    } else {
        if (!has_device_listeners(index + 1, scope::input)) return;
        operation = pa_context_get_source_info_by_index(m_session.context(), index,
                                                        on_changed_source, this);
    }
    if (operation) pa_operation_unref(operation);
}

bool PulsePropertyHost::has_device_listeners(AudioObjectId object,
                                             std::uint32_t device_scope) const {
    return std::any_of(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
        return l.object == object && l.address.scope == device_scope;
    });
}

void PulsePropertyHost::remember(Kind kind, const DeviceInfo& info) {
    m_seen[{kind, info.index}] = Seen{info.mute, pa_cvolume_max(&info.volume)};
}

void PulsePropertyHost::changed(Kind kind, std::uint32_t index, bool mute,
                                const pa_cvolume& volume) {
    const Seen now{mute, pa_cvolume_max(&volume)};
    auto [seen, fresh] = m_seen.try_emplace({kind, index}, now);
    // Without an earlier value, tell everything: a needless wake-up beats a lost change.
    const bool mute_changed = fresh || seen->second.mute != now.mute;
    const bool volume_changed = fresh || seen->second.volume != now.volume;
    seen->second = now;
    const std::uint32_t device_scope = kind == Kind::Sink ? scope::output : scope::input;
    notify(index + 1, [&](const PropertyAddress& a) {
        if (a.scope != device_scope) return false;
        if (a.selector == selector::mute) return mute_changed;
        return is_volume_selector(a.selector) && volume_changed;
    });
}

void PulsePropertyHost::on_changed_sink(pa_context*, const pa_sink_info* info, int eol,
                                        void* userdata) noexcept {
    if (eol != 0 || !info) return;
    try {
        static_cast<PulsePropertyHost*>(userdata)->changed(Kind::Sink, info->index, info->mute != 0,
                                                           info->volume);
    } catch (...) {
        // Only allocation can fail; the notification is dropped.
    }
}

void PulsePropertyHost::on_changed_source(pa_context*, const pa_source_info* info, int eol,
                                          void* userdata) noexcept {
    if (eol != 0 || !info) return;
    try {
        static_cast<PulsePropertyHost*>(userdata)->changed(Kind::Source, info->index,
                                                           info->mute != 0, info->volume);
    } catch (...) {
        // Only allocation can fail; the notification is dropped.
    }
}

}  // namespace

std::unique_ptr<PropertyHost> make_pulse_property_host() {
    return std::make_unique<PulsePropertyHost>();
}

}  // namespace fw
