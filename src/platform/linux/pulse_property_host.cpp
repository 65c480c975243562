// PropertyHost over libpulse. Calls come from ferrowave-audio; listener procs run on the
// threaded mainloop's thread, with its lock held, and must not call back into the host.
#include "platform/linux/pulse_property_host.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fw {

namespace {

// Bounds every wait on the server: wait() arms a timer this far ahead, so a call that gets no
// answer gives up after two seconds instead of blocking its caller.
constexpr pa_usec_t wait_limit_usec = 2 * PA_USEC_PER_SEC;
// Delay between reconnect attempts while listeners are registered; schedule_retry() arms on_retry
// this far ahead of the current time.
constexpr pa_usec_t retry_usec = 1 * PA_USEC_PER_SEC;

// Sink is an output device and Source an input device, in libpulse's terms; their indexes are
// separate, so the same number can name one of each.
enum class Kind { Sink, Source };

// The fields of a sink or source that this host reads; an index still at PA_INVALID_INDEX
// afterwards means no info callback ever filled it.
struct DeviceInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    // Only on_source_info sets this, when the source is the monitor of some sink; it stays false
    // for sinks.
    bool monitor = false;
    bool mute = false;
    pa_cvolume volume{};
    std::string description;
};

// One answer awaited by a caller; filled on the mainloop thread.
struct Request {
    // The loop to signal once the answer is in, so the caller blocked in wait() wakes and rechecks
    // 'done'.
    pa_threaded_mainloop* loop = nullptr;
    // Set last in finish_request, after 'ok' and 'error', so a caller that sees it true also sees
    // the result.
    bool done = false;
    bool ok = false;
    // The context's errno taken when the request failed; finish() maps PA_ERR_NOENTITY to
    // bad_object.
    int error = 0;
};

// A device query's request: the info callback fills 'info', and finish_request then marks it done.
struct DeviceRequest : Request {
    DeviceInfo info;
};

// One add_listener registration; remove_listener matches all four fields, so equal registrations
// are stored and removed one at a time.
struct Listener {
    AudioObjectId object = 0;
    PropertyAddress address;
    PropertyListenerProc proc = nullptr;
    void* context = nullptr;
};

// Lives on wait()'s stack; its address is the timer's userdata, and wait() frees the timer before
// returning, so the timer never outlives it.
struct Waiter {
    pa_threaded_mainloop* loop = nullptr;
    bool timed_out = false;
};

// Selectors answered by the system object itself rather than by a device.
bool is_system_selector(std::uint32_t sel) {
    return sel == selector::default_input || sel == selector::default_output ||
           sel == selector::devices;
}

// Both volume selectors read and write the same thing: the loudest channel as a 0..1 scalar.
bool is_volume_selector(std::uint32_t sel) {
    return sel == selector::volume_scalar || sel == selector::virtual_main_volume;
}

// Every selector a sink or source answers; anything else is rejected by locate() before any server
// round trip.
bool is_device_selector(std::uint32_t sel) {
    return sel == selector::name || sel == selector::mute || is_volume_selector(sel);
}

// Runs on the mainloop thread; the errno is read here because by the time the caller wakes,
// another operation may have changed it.
void finish_request(Request& request, pa_context* context, bool ok) {
    request.ok = ok;
    request.error = ok ? 0 : pa_context_errno(context);
    request.done = true;
    pa_threaded_mainloop_signal(request.loop, 0);
}

// Works for pa_sink_info and pa_source_info alike, since both have these fields under the same
// names. A null description becomes an empty string.
template <class Info>
void fill(DeviceInfo& out, const Info& in) {
    out.index = in.index;
    out.mute = in.mute != 0;
    out.volume = in.volume;
    out.description = in.description ? in.description : "";
}

// libpulse calls this once per matching sink with eol 0, then once more with eol > 0 at the end of
// the list, or eol < 0 on error. Only the final call finishes the request.
void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* request = static_cast<DeviceRequest*>(userdata);
    try {
        if (info) fill(request->info, *info);
    } catch (...) {
        // A failed copy finishes the request as failed now instead of waiting for the end of the
        // list.
        eol = -1;
    }
    if (eol != 0) finish_request(*request, context, eol > 0);
}

// Same as on_sink_info, plus recording whether the source only monitors a sink's output.
void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto* request = static_cast<DeviceRequest*>(userdata);
    try {
        if (info) {
            fill(request->info, *info);
            request->info.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
    } catch (...) {
        eol = -1;
    }
    if (eol != 0) finish_request(*request, context, eol > 0);
}

// Completion callback for mute and volume writes; libpulse reports success as nonzero.
void on_success(pa_context* context, int success, void* userdata) {
    finish_request(*static_cast<Request*>(userdata), context, success != 0);
}

// Fires when wait()'s time limit passes; the signal wakes the waiting caller, which then sees
// timed_out and stops waiting.
void on_wait_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* waiter = static_cast<Waiter*>(userdata);
    waiter->timed_out = true;
    pa_threaded_mainloop_signal(waiter->loop, 0);
}

// Holds the mainloop lock for one scope. Every public method takes it after begin(), so the
// private helpers and the callbacks on the loop thread never run at the same time.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) {
        pa_threaded_mainloop_lock(m_loop);
    }
    // Unlocking on scope exit also covers the many early error returns in the callers.
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// Maps AudioObjectIds onto Pulse devices: a device's id is its Pulse index plus one, so id 0 stays
// free for "no device". For example, sink index 3 is id 4, and locate() turns 4 back into 3.
class PulsePropertyHost final : public PropertyHost {
public:
    // pa_threaded_mainloop_new can return null; begin() then fails, so every call reports not
    // running or false.
    PulsePropertyHost() : m_loop(pa_threaded_mainloop_new()) {}
    ~PulsePropertyHost() override;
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
    // What locate() found: whether the id named a sink or a source, and that device's current
    // state.
    struct Located {
        Kind kind = Kind::Sink;
        DeviceInfo info;
    };

    // Starts the mainloop once; false when it cannot run or the caller is its own thread.
    bool begin();

    // The rest run with the loop locked.
    bool is_system(AudioObjectId object, const PropertyAddress& address) const;
    // Reads as PA_CONTEXT_FAILED when there is no context, so callers treat "never connected" like
    // a lost connection.
    pa_context_state_t state() const;
    std::int32_t connect();
    void connect_new();
    void drop_context();
    void schedule_retry();
    std::int32_t failure_status() const;
    template <class Done>
    void wait(Done done);
    std::int32_t finish(pa_operation* operation, Request& request);
    PropertyResult<DeviceInfo> query(Kind kind, std::optional<std::uint32_t> index);
    PropertyResult<std::uint32_t> default_device(Kind kind);
    PropertyResult<Located> locate(AudioObjectId object, const PropertyAddress& address);
    void notify(AudioObjectId object, const std::function<bool(const PropertyAddress&)>& matches);

    static void on_state(pa_context* context, void* userdata);
    static void on_event(pa_context* context, pa_subscription_event_type_t type,
                         std::uint32_t index, void* userdata);
    static void on_retry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
    static void on_changed_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata);
    static void on_changed_source(pa_context*, const pa_source_info* info, int eol, void* userdata);

    // The mute flag and the loudest channel's volume, as last reported for one device.
    struct Seen {
        bool mute = false;
        pa_volume_t volume = PA_VOLUME_MUTED;
    };
    bool has_device_listeners(AudioObjectId object, std::uint32_t device_scope) const;
    void remember(Kind kind, const DeviceInfo& info);
    void changed(Kind kind, std::uint32_t index, bool mute, const pa_cvolume& volume);

    // Owned here; freed in the destructor after the loop thread has stopped.
    pa_threaded_mainloop* m_loop;
    // Guards the one start of the loop thread; m_running records whether that start succeeded.
    std::once_flag m_start_once;
    bool m_running = false;
    // Replaced by connect_new() whenever the old one is no longer good; callbacks from any earlier
    // context are ignored by comparing against this pointer.
    pa_context* m_context = nullptr;
    // A lost or missing connection: the next one tells the system listeners, since defaults
    // and devices may all have changed.
    bool m_announce = false;
    // One reusable timer for reconnect attempts, created on first use and restarted after that.
    pa_time_event* m_retry = nullptr;
    // Read on the loop thread by notify() and has_device_listeners(), so every change to it
    // happens under LoopLock.
    std::vector<Listener> m_listeners;
    // Which kind of device each id handed out by 'dIn '/'dOut' is, for global-scope names.
    std::map<AudioObjectId, Kind> m_kinds;
    // The mute and volume that the device listeners last heard of, so that only real changes
    // of those are told (a stream starting on a source also changes the source).
    std::map<std::pair<Kind, std::uint32_t>, Seen> m_seen;
};

// Stops the loop thread first, so no callback can run while the context, the timer and the loop
// are torn down.
PulsePropertyHost::~PulsePropertyHost() {
    if (!m_loop) return;
    if (m_running) pa_threaded_mainloop_stop(m_loop);
    drop_context();
    if (m_retry) pa_threaded_mainloop_get_api(m_loop)->time_free(m_retry);
    pa_threaded_mainloop_free(m_loop);
}

// The thread check keeps a listener proc, which runs on the loop thread, from waiting on its own
// thread; that wait could never be answered.
bool PulsePropertyHost::begin() {
    if (!m_loop) return false;
    std::call_once(m_start_once, [this] { m_running = pa_threaded_mainloop_start(m_loop) == 0; });
    return m_running && !pa_threaded_mainloop_in_thread(m_loop);
}

bool PulsePropertyHost::is_system(AudioObjectId object, const PropertyAddress& address) const {
    return object == system_object && is_system_selector(address.selector);
}

pa_context_state_t PulsePropertyHost::state() const {
    return m_context ? pa_context_get_state(m_context) : PA_CONTEXT_FAILED;
}

// A context that is still connecting is waited on rather than replaced; a failed, terminated or
// missing one is replaced. The wait also ends on the two-second limit, which reports not_running.
std::int32_t PulsePropertyHost::connect() {
    if (state() == PA_CONTEXT_READY) return property_status::ok;
    if (!PA_CONTEXT_IS_GOOD(state())) connect_new();
    wait([this] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); });
    return state() == PA_CONTEXT_READY ? property_status::ok : property_status::not_running;
}

// Drops the old context before making the new one, so its callbacks cannot reach this object.
// PA_CONTEXT_NOAUTOSPAWN means no server is started when none is running.
void PulsePropertyHost::connect_new() {
    drop_context();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "ferrowave");
    if (!m_context) return;
    pa_context_set_state_callback(m_context, on_state, this);
    pa_context_set_subscribe_callback(m_context, on_event, this);
    // A failure here has already moved the context to the failed state.
    pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
}

// Clears the callbacks before disconnecting, so the disconnect's state change does not reach
// on_state.
void PulsePropertyHost::drop_context() {
    if (!m_context) return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

// Reconnects only for listeners' sake; without any, the next property call reconnects by itself.
// For example, after a failure, on_retry runs one second later.
void PulsePropertyHost::schedule_retry() {
    if (m_listeners.empty()) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), retry_usec);
    if (m_retry) {
        api->time_restart(m_retry, &when);
    } else {
        m_retry = api->time_new(api, &when, on_retry, this);
    }
}

// Decides the status when an operation could not be started or never answered: a bad context means
// no server, a missing entity means a bad id, and anything else is unspecified.
std::int32_t PulsePropertyHost::failure_status() const {
    if (!PA_CONTEXT_IS_GOOD(state())) return property_status::not_running;
    return pa_context_errno(m_context) == PA_ERR_NOENTITY ? property_status::bad_object
                                                          : property_status::unspecified;
}

// The caller holds the loop lock; pa_threaded_mainloop_wait releases it while sleeping, so
// callbacks can run, and takes it back before 'done' is checked again.
template <class Done>
void PulsePropertyHost::wait(Done done) {
    // Skips arming a timer when the condition already holds.
    if (done()) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    Waiter waiter{m_loop};
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), wait_limit_usec);
    pa_time_event* timer = api->time_new(api, &when, on_wait_timeout, &waiter);
    while (!done() && !waiter.timed_out) pa_threaded_mainloop_wait(m_loop);
    api->time_free(timer);
}

// Waits until the callback answers, the operation ends, the connection fails or the time limit
// passes, then maps the outcome to a status, where zero means success.
std::int32_t PulsePropertyHost::finish(pa_operation* operation, Request& request) {
    if (!operation) return failure_status();
    wait([&] {
        return request.done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
               !PA_CONTEXT_IS_GOOD(state());
    });
    // The request lives on the caller's stack: no callback may reach it after this.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    // Cancelling before the unref is what keeps the callback away from 'request' once this
    // returns.
    pa_operation_unref(operation);
    // Not done means a timeout, a cancelled operation or a lost connection; failure_status tells
    // these apart.
    if (!request.done) return failure_status();
    if (request.ok) return property_status::ok;
    if (!PA_CONTEXT_IS_GOOD(state())) return property_status::not_running;
    return request.error == PA_ERR_NOENTITY ? property_status::bad_object
                                            : property_status::unspecified;
}

// With no index, the query asks for the server's current default through Pulse's special
// @DEFAULT_SINK@ / @DEFAULT_SOURCE@ names.
PropertyResult<DeviceInfo> PulsePropertyHost::query(Kind kind, std::optional<std::uint32_t> index) {
    DeviceRequest request;
    request.loop = m_loop;
    pa_operation* operation;
    if (kind == Kind::Sink) {
        operation =
            index ? pa_context_get_sink_info_by_index(m_context, *index, on_sink_info, &request)
                  : pa_context_get_sink_info_by_name(m_context, "@DEFAULT_SINK@", on_sink_info,
                                                     &request);
    } else {
        operation =
            index ? pa_context_get_source_info_by_index(m_context, *index, on_source_info, &request)
                  : pa_context_get_source_info_by_name(m_context, "@DEFAULT_SOURCE@",
                                                       on_source_info, &request);
    }
    // A nonzero status is a failure and becomes the error.
    if (std::int32_t status = finish(operation, request)) return PropertyError{status};
    // A successful lookup that delivered no device, such as a list that ended empty, counts as a
    // bad id.
    if (request.info.index == PA_INVALID_INDEX) return PropertyError{property_status::bad_object};
    return request.info;
}

// Returns 0 for "no device", or the device id, which is the index plus one. It also records the
// id's kind, so later global-scope name lookups know whether to ask for a sink or a source.
PropertyResult<std::uint32_t> PulsePropertyHost::default_device(Kind kind) {
    if (std::int32_t status = connect()) return PropertyError{status};
    auto info = query(kind, std::nullopt);
    // No default device, or only a monitor of an output: no input to speak of.
    if (!info && info.error().status == property_status::bad_object) return 0u;
    if (!info) return info.error();
    if (info->monitor) return 0u;
    // For example, default source index 0 becomes id 1.
    const AudioObjectId id = info->index + 1;
    m_kinds[id] = kind;
    return id;
}

// Checks the address before connecting, so unknown properties fail without touching the server.
// The scope picks the device kind; global scope is accepted only for the name.
PropertyResult<PulsePropertyHost::Located> PulsePropertyHost::locate(
    AudioObjectId object, const PropertyAddress& address) {
    if (address.element != element_main || !is_device_selector(address.selector)) {
        return PropertyError{property_status::unknown_property};
    }
    // Id 0 is "no device", as handed out by default_device().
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
    // Ids start at 1, so this cannot wrap here: object 0 was already rejected.
    const std::uint32_t index = object - 1;
    if (kind) {
        auto info = query(*kind, index);
        if (!info) return info.error();
        return Located{*kind, std::move(*info)};
    }
    // A global-scope name for an id that default_device() never handed out: sources are tried
    // first, and sinks only if no source has that index. Any error other than a missing device
    // stops the probe.
    for (Kind probe : {Kind::Source, Kind::Sink}) {
        auto info = query(probe, index);
        if (info) return Located{probe, std::move(*info)};
        if (info.error().status != property_status::bad_object) return info.error();
    }
    return PropertyError{property_status::bad_object};
}

// Each device check is a real server lookup, so a device that has vanished reports false.
bool PulsePropertyHost::has(AudioObjectId object, const PropertyAddress& address) {
    if (!begin()) return false;
    LoopLock lock(m_loop);
    if (is_system(object, address)) {
        // The system selectors exist only in the global scope and the main element.
        return address.scope == scope::global && address.element == element_main;
    }
    return locate(object, address).ok();
}

PropertyResult<bool> PulsePropertyHost::is_settable(AudioObjectId object,
                                                    const PropertyAddress& address) {
    if (!begin()) return PropertyError{property_status::not_running};
    LoopLock lock(m_loop);
    if (is_system(object, address)) return false;
    auto located = locate(object, address);
    if (!located) return located.error();
    // Mute and volume can be written; the name, a device's description, cannot.
    return address.selector != selector::name;
}

PropertyResult<std::uint32_t> PulsePropertyHost::get_u32(AudioObjectId object,
                                                         const PropertyAddress& address) {
    if (!begin()) return PropertyError{property_status::not_running};
    LoopLock lock(m_loop);
    if (is_system(object, address)) {
        if (address.selector == selector::default_input) return default_device(Kind::Source);
        if (address.selector == selector::default_output) return default_device(Kind::Sink);
        // The device-list selector cannot be read as a single number.
        return PropertyError{property_status::illegal_operation};
    }
    auto located = locate(object, address);
    if (!located) return located.error();
    // The device exists, but its other selectors are not numbers: the name is a string and volume
    // is a float.
    if (address.selector != selector::mute) return PropertyError{property_status::bad_size};
    return located->info.mute ? 1u : 0u;
}

PropertyResult<float> PulsePropertyHost::get_f32(AudioObjectId object,
                                                 const PropertyAddress& address) {
    if (!begin()) return PropertyError{property_status::not_running};
    LoopLock lock(m_loop);
    if (is_system(object, address)) return PropertyError{property_status::bad_size};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (!is_volume_selector(address.selector)) return PropertyError{property_status::bad_size};
    // Reports the loudest channel against Pulse's 100%. For example, a channel at half of
    // PA_VOLUME_NORM gives 0.5, and one boosted above 100% is clamped to 1.
    const float level = static_cast<float>(pa_cvolume_max(&located->info.volume)) /
                        static_cast<float>(PA_VOLUME_NORM);
    return std::clamp(level, 0.0f, 1.0f);
}

PropertyResult<std::optional<std::string>> PulsePropertyHost::get_string(
    AudioObjectId object, const PropertyAddress& address) {
    if (!begin()) return PropertyError{property_status::not_running};
    LoopLock lock(m_loop);
    if (is_system(object, address)) return PropertyError{property_status::bad_size};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (address.selector != selector::name) return PropertyError{property_status::bad_size};
    // Moving the string out is fine: 'located' is discarded right after.
    return std::optional<std::string>(std::move(located->info.description));
}

PropertyResult<void> PulsePropertyHost::set_u32(AudioObjectId object,
                                                const PropertyAddress& address,
                                                std::uint32_t value) {
    if (!begin()) return PropertyError{property_status::not_running};
    LoopLock lock(m_loop);
    if (is_system(object, address)) return PropertyError{property_status::illegal_operation};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (address.selector != selector::mute) return PropertyError{property_status::bad_size};
    Request request;
    request.loop = m_loop;
    // Any nonzero value mutes.
    const int mute = value != 0 ? 1 : 0;
    pa_operation* operation = located->kind == Kind::Sink
                                  ? pa_context_set_sink_mute_by_index(
                                        m_context, located->info.index, mute, on_success, &request)
                                  : pa_context_set_source_mute_by_index(
                                        m_context, located->info.index, mute, on_success, &request);
    if (std::int32_t status = finish(operation, request)) return PropertyError{status};
    return {};
}

PropertyResult<void> PulsePropertyHost::set_f32(AudioObjectId object,
                                                const PropertyAddress& address, float value) {
    if (!begin()) return PropertyError{property_status::not_running};
    LoopLock lock(m_loop);
    if (is_system(object, address)) return PropertyError{property_status::bad_size};
    auto located = locate(object, address);
    if (!located) return located.error();
    if (!is_volume_selector(address.selector)) return PropertyError{property_status::bad_size};
    if (std::isnan(value)) return PropertyError{property_status::illegal_operation};
    // A scalar volume lives in 0..1; 1 is the device's 100%.
    const double level = std::clamp(static_cast<double>(value), 0.0, 1.0);
    // Starts from the device's current per-channel volumes; pa_cvolume_scale then scales them so
    // the loudest becomes the target, which keeps the balance between channels.
    pa_cvolume volume = located->info.volume;
    if (!pa_cvolume_valid(&volume)) return PropertyError{property_status::unspecified};
    // For example, 0.5 asks for half of PA_VOLUME_NORM on the loudest channel; 1.7 was clamped to
    // 1 and asks for exactly 100%.
    pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM)));
    Request request;
    request.loop = m_loop;
    pa_operation* operation =
        located->kind == Kind::Sink
            ? pa_context_set_sink_volume_by_index(m_context, located->info.index, &volume,
                                                  on_success, &request)
            : pa_context_set_source_volume_by_index(m_context, located->info.index, &volume,
                                                    on_success, &request);
    if (std::int32_t status = finish(operation, request)) return PropertyError{status};
    return {};
}

// Validation runs before the lock, since it only inspects the arguments: system selectors must be
// in the global scope, and device selectors need a nonzero id.
PropertyResult<void> PulsePropertyHost::add_listener(AudioObjectId object,
                                                     const PropertyAddress& address,
                                                     PropertyListenerProc proc, void* context) {
    if (!begin()) return PropertyError{property_status::not_running};
    const bool known = is_system(object, address)
                           ? address.scope == scope::global
                           : object != 0 && is_device_selector(address.selector);
    if (!proc || address.element != element_main || !known) {
        return PropertyError{property_status::unknown_property};
    }
    LoopLock lock(m_loop);
    // Stored before connecting, so schedule_retry(), which skips when there are no listeners, sees
    // this one.
    m_listeners.push_back({object, address, proc, context});
    // Listening needs a connection; without a server the retry timer keeps trying.
    if (connect() != property_status::ok) {
        schedule_retry();
        return {};
    }
    // Records the device's current mute and volume as a baseline, so that changed() reports only
    // real differences later. If the lookup fails, the first change event reports everything
    // instead.
    if (address.scope == scope::input || address.scope == scope::output) {
        const Kind kind = address.scope == scope::input ? Kind::Source : Kind::Sink;
        if (auto info = query(kind, object - 1)) remember(kind, *info);
    }
    return {};
}

PropertyResult<void> PulsePropertyHost::remove_listener(AudioObjectId object,
                                                        const PropertyAddress& address,
                                                        PropertyListenerProc proc, void* context) {
    // Removing stops future notify() calls from finding the listener; a pending retry timer is
    // left as it is.
    if (!begin()) return PropertyError{property_status::not_running};
    LoopLock lock(m_loop);
    auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
        return l.object == object && l.address == address && l.proc == proc && l.context == context;
    });
    if (it == m_listeners.end()) return PropertyError{property_status::unknown_property};
    m_listeners.erase(it);
    return {};
}

// Runs on the loop thread with its lock held. A proc with two matching addresses, for example mute
// and volume_scalar on the same id, gets one call carrying both. Groups keep the order of their
// first registration.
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
    // 'groups' is a copy, so a proc that changes m_listeners (which it must not do) could not
    // invalidate this walk.
    for (const Group& g : groups) {
        g.proc(object, static_cast<std::uint32_t>(g.addresses.size()), g.addresses.data(),
               g.context);
    }
}

// Every state change signals the loop, so a connect() waiting in wait() rechecks the state right
// away instead of waiting out the two-second limit.
void PulsePropertyHost::on_state(pa_context* context, void* userdata) {
    auto* self = static_cast<PulsePropertyHost*>(userdata);
    if (context != self->m_context) return;
    try {
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                // Asks for sink, source and server events without a completion callback; the
                // operation is only released.
                pa_operation* operation = pa_context_subscribe(
                    context,
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER),
                    nullptr, nullptr);
                if (operation) pa_operation_unref(operation);
                // Tells the system listeners once the connection is back after a failure, since
                // defaults and devices may all have changed while it was down.
                if (self->m_announce) {
                    self->m_announce = false;
                    self->notify(system_object, [](const PropertyAddress& a) {
                        return a.scope == scope::global && is_system_selector(a.selector);
                    });
                }
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->m_announce = true;
                // A new connection may reuse indexes, so old kinds and last-seen levels must not
                // carry over to different devices.
                self->m_kinds.clear();
                self->m_seen.clear();
                self->schedule_retry();
                break;
            default:
                break;
        }
    } catch (...) {
        // Only allocation can fail; the next call or retry reconnects.
    }
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

// A server event means the defaults may have moved; a sink or source being added or removed
// changes the device list; a change is looked up asynchronously, and the answer goes to
// on_changed_sink or on_changed_source.
void PulsePropertyHost::on_event(pa_context* context, pa_subscription_event_type_t type,
                                 std::uint32_t index, void* userdata) {
    auto* self = static_cast<PulsePropertyHost*>(userdata);
    if (context != self->m_context) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    try {
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            // The default sink or source may have changed.
            self->notify(system_object, [](const PropertyAddress& a) {
                return a.scope == scope::global && (a.selector == selector::default_input ||
                                                    a.selector == selector::default_output);
            });
            return;
        }
        if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) {
            return;
        }
        if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
            self->notify(system_object, [](const PropertyAddress& a) {
                return a.scope == scope::global && a.selector == selector::devices;
            });
            return;
        }
        // Ask what changed; the answer decides whom to tell.
        pa_operation* operation = nullptr;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            // Skips the round trip when no one listens on this id in the output scope; Pulse index
            // 'index' is id index + 1.
            if (!self->has_device_listeners(index + 1, scope::output)) return;
            operation = pa_context_get_sink_info_by_index(context, index, on_changed_sink, self);
        } else {
            if (!self->has_device_listeners(index + 1, scope::input)) return;
            operation =
                pa_context_get_source_info_by_index(context, index, on_changed_source, self);
        }
        if (operation) pa_operation_unref(operation);
    } catch (...) {
        // Only allocation can fail; the notification is dropped.
    }
}

// Checks only the scope, not the selector, so a name-only listener still triggers the query;
// changed() then finds nothing to tell it.
bool PulsePropertyHost::has_device_listeners(AudioObjectId object,
                                             std::uint32_t device_scope) const {
    return std::any_of(m_listeners.begin(), m_listeners.end(), [&](const Listener& l) {
        return l.object == object && l.address.scope == device_scope;
    });
}

// Stores the loudest channel only, the same measure that get_f32 reports.
void PulsePropertyHost::remember(Kind kind, const DeviceInfo& info) {
    m_seen[{kind, info.index}] = Seen{info.mute, pa_cvolume_max(&info.volume)};
}

// Compares against the last seen values and updates them. For example, seen {unmuted, V} and now
// {muted, V} wakes mute listeners only. A name listener in this scope is never woken here.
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

// Runs once per device and once more at the end of the list; only the per-device call carries
// info.
void PulsePropertyHost::on_changed_sink(pa_context*, const pa_sink_info* info, int eol,
                                        void* userdata) {
    if (eol != 0 || !info) return;
    try {
        static_cast<PulsePropertyHost*>(userdata)->changed(Kind::Sink, info->index, info->mute != 0,
                                                           info->volume);
    } catch (...) {
        // Only allocation can fail; the notification is dropped.
    }
}

void PulsePropertyHost::on_changed_source(pa_context*, const pa_source_info* info, int eol,
                                          void* userdata) {
    if (eol != 0 || !info) return;
    try {
        static_cast<PulsePropertyHost*>(userdata)->changed(Kind::Source, info->index,
                                                           info->mute != 0, info->volume);
    } catch (...) {
        // Only allocation can fail; the notification is dropped.
    }
}

// Restarting with a null time disarms the timer until schedule_retry() arms it again. If the new
// connection fails too, on_state calls schedule_retry() again, so attempts repeat every second
// while listeners exist.
void PulsePropertyHost::on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                 void* userdata) {
    auto* self = static_cast<PulsePropertyHost*>(userdata);
    api->time_restart(event, nullptr);
    if (!PA_CONTEXT_IS_GOOD(self->state())) self->connect_new();
}

}  // namespace

// The mainloop thread is not started here; the first call's begin() starts it.
std::unique_ptr<PropertyHost> make_pulse_property_host() {
    return std::make_unique<PulsePropertyHost>();
}

}  // namespace fw
