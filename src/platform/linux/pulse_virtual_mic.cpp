// The virtual-microphone installer over libpulse. install() and uninstall() run on a task
// worker; the keeper thread "ferrowave-mic" re-creates an installed device after a reconnection.
#include "platform/linux/pulse_virtual_mic.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/concat.h"
#include "core/log.h"
#include "core/thread.h"
#include "platform/linux/pulse_session.h"

namespace fw {

namespace {

namespace fs = std::filesystem;

constexpr const char* SINK_MODULE = "module-null-sink";
constexpr const char* SOURCE_MODULE = "module-remap-source";
constexpr const char* OWNER_PROPERTY = "ferrowave.owner";
// How long install and remove wait for the server to list or drop the devices.
constexpr auto LISTING_LIMIT = std::chrono::seconds(10);
// How long one install or removal waits for another one to end.
constexpr auto LOCK_LIMIT = std::chrono::seconds(30);

const char* const NO_SERVER = "nenhum servidor de áudio encontrado (PulseAudio ou PipeWire)";
const char* const SLOW_SERVER = "o servidor de áudio não respondeu a tempo";
const char* const LOST_SERVER = "a conexão com o servidor de áudio caiu";
const char* const NO_MIC_LOOP = "sem laço de eventos do áudio";

std::string monitor_name() { return std::string(VIRTUAL_MIC_SINK) + ".monitor"; }

std::string device_properties(const VirtualMicOwner& owner) {
    const std::string description = "device.description=\"ferrowave Mic\"";
    if (owner.token.empty()) return description;  // as earlier versions wrote them
    // Ranked below any other device, so that no server makes ours a default when the user's
    // own go away: PulseAudio ranks a device by its class, and "modem" adds nothing (the icon
    // is then named, or it would be a modem's); PipeWire takes the priorities as given.
    return description +
           " device.class=modem device.icon_name=audio-input-microphone"
           " priority.session=-2147483648 priority.driver=-2147483648 " +
           OWNER_PROPERTY + "=" + owner.token;
}

std::string sink_arguments(const VirtualMicOwner& owner) {
    return concat("sink_name=", VIRTUAL_MIC_SINK, " norewinds=1 sink_properties='",
                  device_properties(owner), "'");
}

std::string source_arguments(const VirtualMicOwner& owner) {
    return concat("source_name=", VIRTUAL_MIC_SOURCE, " master=", monitor_name(),
                  " source_properties='", device_properties(owner), "'");
}

// A text inside double quotes for PipeWire's configuration files.
std::string spa_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string drop_in_text(const VirtualMicOwner& owner) {
    // nofail: a module the server refuses must not stop the server itself from starting.
    auto command = [](const char* module, const std::string& arguments) {
        return "    { cmd = \"load-module\" args = " +
               spa_string(std::string(module) + " " + arguments) + " flags = [ \"nofail\" ] }\n";
    };
    return "# The ferrowave virtual microphone, loaded at the server's start. ferrowave removes\n"
           "# this file when the virtual microphone is removed.\n"
           "pulse.cmd = [\n" +
           command(SINK_MODULE, sink_arguments(owner)) +
           command(SOURCE_MODULE, source_arguments(owner)) + "]\n";
}

// What the server holds, as far as the installer cares.
struct ModuleEntry {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string argument;
};

struct DeviceEntry {
    bool sink = false;
    std::string name;
    std::uint32_t module = PA_INVALID_INDEX;
    std::string owner;  // OWNER_PROPERTY, empty when the device has none
};

struct ServerView {
    bool pipewire = false;
    std::vector<ModuleEntry> modules;
    std::vector<DeviceEntry> devices;  // sinks and sources
};

// The modules that owner's record stands for.
struct Ours {
    std::vector<std::uint32_t> sinks;
    std::vector<std::uint32_t> sources;
    bool has(std::uint32_t module) const {
        return std::find(sinks.begin(), sinks.end(), module) != sinks.end() ||
               std::find(sources.begin(), sources.end(), module) != sources.end();
    }
};

Ours ours_in(const ServerView& view, const VirtualMicOwner& owner) {
    Ours ours;
    const std::string sink = sink_arguments(owner);
    const std::string source = source_arguments(owner);
    for (const ModuleEntry& m : view.modules) {
        if (m.name == SINK_MODULE && m.argument == sink) ours.sinks.push_back(m.index);
        if (m.name == SOURCE_MODULE && m.argument == source) ours.sources.push_back(m.index);
    }
    return ours;
}

bool is_ours(const DeviceEntry& device, const Ours& ours, const VirtualMicOwner& owner) {
    if (!ours.has(device.module)) return false;
    // A monitor is its sink's own; the sink and the source carry the owner's token.
    return (!device.sink && device.name == monitor_name()) || device.owner == owner.token;
}

// The first device that holds one of our names and is not ours.
std::optional<VirtualMicFailure> name_taken(const ServerView& view, const VirtualMicOwner& owner,
                                            const Ours& ours) {
    for (const std::string& name :
         {std::string(VIRTUAL_MIC_SINK), std::string(VIRTUAL_MIC_SOURCE), monitor_name()}) {
        for (const DeviceEntry& device : view.devices) {
            if (device.name != name || is_ours(device, ours, owner)) continue;
            std::string module = "sem módulo";
            for (const ModuleEntry& m : view.modules) {
                if (m.index == device.module)
                    module = concat("módulo ", m.index, " ", m.name, " ", m.argument);
            }
            return VirtualMicFailure{
                "já existe um dispositivo chamado " + name + " que não é do ferrowave",
                concat(device.sink ? "saída " : "entrada ", name, ": ", module)};
        }
    }
    return std::nullopt;
}

bool listed(const ServerView& view, const VirtualMicOwner& owner, const Ours& ours) {
    bool sink = false;
    bool source = false;
    for (const DeviceEntry& d : view.devices) {
        if (!is_ours(d, ours, owner)) continue;
        sink = sink || (d.sink && d.name == VIRTUAL_MIC_SINK);
        source = source || (!d.sink && d.name == VIRTUAL_MIC_SOURCE);
    }
    return sink && source;
}

bool none_of(const ServerView& view, const Ours& gone) {
    return std::none_of(view.devices.begin(), view.devices.end(),
                        [&](const DeviceEntry& d) { return gone.has(d.module); });
}

struct ViewRequest : PulseRequest {
    ServerView* view = nullptr;
};

void on_server(pa_context* context, const pa_server_info* info, void* userdata) noexcept {
    auto* request = static_cast<ViewRequest*>(userdata);
    request->view->pipewire =
        info && info->server_name &&
        std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
    finish_pulse_request(*request, context, info != nullptr);
}

void on_module(pa_context* context, const pa_module_info* info, int eol, void* userdata) noexcept {
    auto* request = static_cast<ViewRequest*>(userdata);
    if (request->done) return;
    try {
        if (eol == 0 && info) {
            request->view->modules.push_back(
                {info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
            return;
        }
    } catch (...) {
        eol = -1;
    }
    finish_pulse_request(*request, context, eol > 0);
}

template <class Info>
void on_device(pa_context* context, const Info* info, int eol, void* userdata) noexcept {
    auto* request = static_cast<ViewRequest*>(userdata);
    if (request->done) return;
    try {
        if (eol == 0 && info) {
            const char* owner = pa_proplist_gets(info->proplist, OWNER_PROPERTY);
            request->view->devices.push_back({std::is_same_v<Info, pa_sink_info>,
                                              info->name ? info->name : "", info->owner_module,
                                              owner ? owner : ""});
            return;
        }
    } catch (...) {
        eol = -1;
    }
    finish_pulse_request(*request, context, eol > 0);
}

struct LoadRequest : PulseRequest {
    std::uint32_t index = PA_INVALID_INDEX;
};

void on_loaded(pa_context* context, std::uint32_t index, void* userdata) noexcept {
    auto* request = static_cast<LoadRequest*>(userdata);
    request->index = index;
    finish_pulse_request(*request, context, index != PA_INVALID_INDEX);
}

// refused is the text for an answer that is a plain no.
VirtualMicFailure server_failure(int code, std::string refused, std::string_view doing) {
    if (code == 0) code = PA_ERR_UNKNOWN;
    std::string detail = concat(doing, ": ", pa_strerror(code));
    switch (code) {
        case PA_ERR_TIMEOUT:
            return {SLOW_SERVER, std::move(detail)};
        case PA_ERR_CONNECTIONTERMINATED:
            return {LOST_SERVER, std::move(detail)};
        default:
            return {std::move(refused), std::move(detail)};
    }
}

void log_failure(const VirtualMicFailure& failure) {
    log_area("mic virtual",
             failure.detail.empty() ? failure.text : failure.text + ": " + failure.detail);
}

Result<void> shown(const VirtualMicResult<>& result) {
    if (result) return {};
    log_failure(result.error());
    return Error{result.error().text};
}

enum class Origin { Command, Keeper };

class PulseVirtualMic final : public VirtualMicInstaller {
public:
    PulseVirtualMic()
        : m_session("ferrowave: mic virtual",
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE),
                    PulseSession::Events{[this](bool) { connected(); }, [this] { lost(); },
                                         [this](pa_subscription_event_type_t type,
                                                std::uint32_t index) { changed(type, index); }}) {}

    ~PulseVirtualMic() override {
        m_stopping = true;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_keeper.joinable()) m_keeper.join();
    }

    Result<void> install() override {
        std::lock_guard work(m_work);
        return shown(put(Origin::Command));
    }

    Result<void> uninstall() override {
        std::lock_guard work(m_work);
        return shown(take_out());
    }

    void keep_installed(std::function<void()> appeared) override {
        if (m_keeper.joinable() || !m_session.begin()) return;
        {
            PulseSession::Lock lock(m_session);
            m_appeared = std::move(appeared);
            m_keeping = true;
        }
        m_keeper = std::thread([this] { keep(); });
        PulseSession::Lock lock(m_session);
        if (!m_session.connect()) m_session.keep_trying();
    }

private:
    // Install, or (from the keeper) bring back what the record names.
    VirtualMicResult<> put(Origin origin) {
        if (auto up = connect(); !up) return up;
        auto paths = virtual_mic_paths();
        if (!paths) return VirtualMicFailure{paths.error().text, ""};
        auto held = VirtualMicLock::take(*paths, LOCK_LIMIT, &m_stopping);
        if (!held) return std::move(held.error());
        remove_virtual_mic_leftovers(*paths);
        // A removal the server did not finish goes first: its devices hold our names.
        if (auto finished = finish_removal(*paths); !finished) return finished;
        auto recorded = read_virtual_mic_owner(paths->record);
        if (!recorded) return std::move(recorded.error());
        if (!*recorded && origin == Origin::Keeper) return {};
        if (*recorded && (*recorded)->token.empty()) {
            // An earlier version's devices make way for ones that carry a token.
            PulseSession::Lock lock(m_session);
            if (auto gone = unload_all(**recorded); !gone) return gone;
        }
        const bool fresh = !*recorded || (*recorded)->token.empty();
        const VirtualMicOwner owner = fresh ? new_virtual_mic_owner() : **recorded;

        ServerView view;
        {
            PulseSession::Lock lock(m_session);
            auto seen = look();
            if (!seen) return std::move(seen.error());
            view = std::move(*seen);
        }
        const Ours ours = ours_in(view, owner);
        if (auto taken = name_taken(view, owner, ours)) return std::move(*taken);
        // Recorded before anything is loaded: a device that is up is always one the record
        // names, even when this process is killed half-way.
        if (auto written = write_files(*paths, owner, view.pipewire, fresh); !written) {
            return written;
        }
        std::vector<std::uint32_t> loaded;
        VirtualMicResult<> done;
        {
            PulseSession::Lock lock(m_session);
            done = load_missing(ours, owner, loaded);
            if (done)
                done = wait_for(
                    [&](const ServerView& v) { return listed(v, owner, ours_in(v, owner)); });
            if (!done) {
                for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) (void)unload(*it, "");
            }
        }
        if (!done && fresh) forget(*paths);
        return done;
    }

    // The record and the drop-in go first, so that nothing brings the device back; the device
    // is then unloaded. Until the server has done so, the pending file names it.
    VirtualMicResult<> take_out() {
        auto paths = virtual_mic_paths();
        if (!paths) return VirtualMicFailure{paths.error().text, ""};
        auto held = VirtualMicLock::take(*paths, LOCK_LIMIT, &m_stopping);
        if (!held) return std::move(held.error());
        remove_virtual_mic_leftovers(*paths);
        auto recorded = read_virtual_mic_owner(paths->record);
        if (!recorded) return std::move(recorded.error());
        if (*recorded) {
            if (auto moved = move_virtual_mic_file(paths->record, paths->pending); !moved) {
                return moved;
            }
        }
        if (auto removed = remove_virtual_mic_file(paths->drop_in); !removed) {
            if (*recorded) (void)move_virtual_mic_file(paths->pending, paths->record);
            return removed;
        }
        if (auto up = connect(); !up) {
            // Without a server no device of ours is loaded anywhere.
            if (up.error().text != NO_SERVER) return up;
            return remove_virtual_mic_file(paths->pending);
        }
        return finish_removal(*paths);
    }

    // Unloads what a pending removal names, then forgets it.
    VirtualMicResult<> finish_removal(const VirtualMicPaths& paths) {
        auto pending = read_virtual_mic_owner(paths.pending);
        if (!pending) return std::move(pending.error());
        if (!*pending) return {};
        {
            PulseSession::Lock lock(m_session);
            if (auto gone = unload_all(**pending); !gone) return gone;
        }
        return remove_virtual_mic_file(paths.pending);
    }

    VirtualMicResult<> write_files(const VirtualMicPaths& paths, const VirtualMicOwner& owner,
                                   bool pipewire, bool fresh) {
        if (fresh) {
            auto written = write_virtual_mic_file(paths.record, virtual_mic_record_text(owner));
            if (!written) return written;
        }
        const std::string text = drop_in_text(owner);
        if (!pipewire || virtual_mic_file_holds(paths.drop_in, text)) return {};
        auto written = write_virtual_mic_file(paths.drop_in, text);
        if (!written && fresh) (void)remove_virtual_mic_file(paths.record);
        return written;
    }

    static void forget(const VirtualMicPaths& paths) {
        (void)remove_virtual_mic_file(paths.drop_in);
        (void)remove_virtual_mic_file(paths.record);
    }

    template <class Request>
    Request request() {
        Request r;
        r.loop = m_session.loop();
        return r;
    }

    VirtualMicResult<> connect() {
        if (!m_session.begin()) return VirtualMicFailure{NO_MIC_LOOP, ""};
        PulseSession::Lock lock(m_session);
        if (m_session.connect()) return {};
        if (m_session.alive()) return server_failure(PA_ERR_TIMEOUT, "", "conectar");
        pa_context* context = m_session.context();
        const int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
        if (code == PA_ERR_CONNECTIONREFUSED || code == PA_ERR_INVALIDSERVER ||
            code == PA_ERR_NOENTITY) {
            return VirtualMicFailure{NO_SERVER, concat("conectar: ", pa_strerror(code))};
        }
        return server_failure(code == 0 ? PA_ERR_CONNECTIONTERMINATED : code,
                              "o servidor de áudio recusou a conexão", "conectar");
    }

    // Loop locked, from here down.
    VirtualMicResult<ServerView> look() {
        ServerView view;
        auto ask = [&](pa_operation* operation, ViewRequest& q, std::string_view what) {
            return m_session.finish(operation, q)
                       ? VirtualMicResult<>()
                       : server_failure(q.error, "o servidor de áudio recusou o pedido", what);
        };
        pa_context* context = m_session.context();
        ViewRequest server = request<ViewRequest>();
        server.view = &view;
        ViewRequest modules = server;
        ViewRequest sinks = server;
        ViewRequest sources = server;
        VirtualMicResult<> asked =
            ask(pa_context_get_server_info(context, on_server, &server), server, "servidor");
        if (asked) {
            asked = ask(pa_context_get_module_info_list(context, on_module, &modules), modules,
                        "módulos");
        }
        if (asked) {
            asked = ask(pa_context_get_sink_info_list(context, on_device<pa_sink_info>, &sinks),
                        sinks, "saídas");
        }
        if (asked) {
            asked =
                ask(pa_context_get_source_info_list(context, on_device<pa_source_info>, &sources),
                    sources, "entradas");
        }
        if (!asked) return std::move(asked.error());
        return view;
    }

    VirtualMicResult<std::uint32_t> load(const char* module, const std::string& arguments,
                                         std::string_view device) {
        LoadRequest q = request<LoadRequest>();
        if (!m_session.finish(pa_context_load_module(m_session.context(), module, arguments.c_str(),
                                                     on_loaded, &q),
                              q)) {
            return server_failure(
                q.error, concat("o servidor de áudio recusou o dispositivo ", device), module);
        }
        return q.index;
    }

    VirtualMicResult<> unload(std::uint32_t index, std::string_view device) {
        PulseRequest q = request<PulseRequest>();
        if (!m_session.finish(
                pa_context_unload_module(m_session.context(), index, on_pulse_success, &q), q)) {
            return server_failure(q.error,
                                  concat("o servidor de áudio não removeu o dispositivo ", device),
                                  concat("módulo ", index));
        }
        return {};
    }

    // Loads whichever of the two modules is not there; loaded gets the indexes it loaded.
    VirtualMicResult<> load_missing(const Ours& ours, const VirtualMicOwner& owner,
                                    std::vector<std::uint32_t>& loaded) {
        if (ours.sinks.empty()) {
            auto index = load(SINK_MODULE, sink_arguments(owner), VIRTUAL_MIC_SINK);
            if (!index) return std::move(index.error());
            loaded.push_back(*index);
        }
        if (ours.sources.empty()) {
            auto index = load(SOURCE_MODULE, source_arguments(owner), VIRTUAL_MIC_SOURCE);
            if (!index) return std::move(index.error());
            loaded.push_back(*index);
        }
        return {};
    }

    // Unloads every module of owner's, the input first, and waits until its devices are gone.
    VirtualMicResult<> unload_all(const VirtualMicOwner& owner) {
        auto view = look();
        if (!view) return std::move(view.error());
        const Ours ours = ours_in(*view, owner);
        for (std::uint32_t index : ours.sources) {
            if (auto done = unload(index, VIRTUAL_MIC_SOURCE); !done) return done;
        }
        for (std::uint32_t index : ours.sinks) {
            if (auto done = unload(index, VIRTUAL_MIC_SINK); !done) return done;
        }
        return wait_for([&](const ServerView& v) { return none_of(v, ours); });
    }

    // Waits until the server's view satisfies done; each change of a device wakes the wait.
    template <class Done>
    VirtualMicResult<> wait_for(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + LISTING_LIMIT;
        while (true) {
            const std::uint64_t seen = m_device_changes;
            auto view = look();
            if (!view) return std::move(view.error());
            if (done(*view)) return {};
            if (!m_session.alive()) {
                return server_failure(PA_ERR_CONNECTIONTERMINATED, "", "dispositivos");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return server_failure(PA_ERR_TIMEOUT, "", "dispositivos");
            }
            m_session.wait_until([&] { return m_device_changes != seen || !m_session.alive(); });
        }
    }

    // Mainloop thread, loop locked.
    void connected() {
        if (!m_keeping) return;
        {
            std::lock_guard lock(m_mutex);
            m_recreate = true;
        }
        m_wake.notify_one();
    }

    void lost() {
        if (m_keeping) m_session.keep_trying();
    }

    void changed(pa_subscription_event_type_t type, std::uint32_t index) {
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) {
            return;
        }
        ++m_device_changes;
        pa_threaded_mainloop_signal(m_session.loop(), 0);
        const bool added = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW;
        if (added && facility == PA_SUBSCRIPTION_EVENT_SINK && m_appeared) {
            pa_operation* operation =
                pa_context_get_sink_info_by_index(m_session.context(), index, on_new_sink, this);
            if (operation) pa_operation_unref(operation);
        }
    }

    static void on_new_sink(pa_context*, const pa_sink_info* info, int eol,
                            void* userdata) noexcept {
        auto* self = static_cast<PulseVirtualMic*>(userdata);
        if (eol != 0 || !info || !info->name || std::string_view(info->name) != VIRTUAL_MIC_SINK)
            return;
        try {
            self->m_appeared();
        } catch (...) {
            // Only allocation can fail; the route is then brought back by the page's rescan.
        }
    }

    // The keeper thread: runs recreate() after each (re)connection.
    void keep() {
        name_current_thread("ferrowave-mic");
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [this] { return m_stop || m_recreate; });
            if (m_stop) return;
            m_recreate = false;
            lock.unlock();
            recreate();
            lock.lock();
        }
    }

    // After each connection: re-creates an installed device (or finishes a removal), and tells
    // of a device that the server made before its events reached us.
    void recreate() {
        std::lock_guard work(m_work);
        {
            PulseSession::Lock lock(m_session);
            if (!m_session.connected()) return;  // the next connection tries again
        }
        auto paths = virtual_mic_paths();
        std::error_code ec;
        if (paths && (fs::exists(paths->record, ec) || fs::exists(paths->pending, ec))) {
            if (auto done = put(Origin::Keeper); !done) log_failure(done.error());
        }
        bool present = false;
        {
            PulseSession::Lock lock(m_session);
            if (auto view = look()) {
                present = std::any_of(
                    view->devices.begin(), view->devices.end(),
                    [](const DeviceEntry& d) { return d.sink && d.name == VIRTUAL_MIC_SINK; });
            }
        }
        if (present) m_appeared();
    }

    // Guarded by the loop lock.
    std::function<void()> m_appeared;
    bool m_keeping = false;
    std::uint64_t m_device_changes = 0;
    // One installation step at a time in this process: the commands and the keeper.
    std::mutex m_work;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_recreate = false;  // guarded by m_mutex
    bool m_stop = false;      // guarded by m_mutex
    std::thread m_keeper;
    // Last, so that it goes first: no callback runs once the members above are gone.
    PulseSession m_session;
};

}  // namespace

std::unique_ptr<VirtualMicInstaller> make_pulse_virtual_mic() {
    return std::make_unique<PulseVirtualMic>();
}

}  // namespace fw
