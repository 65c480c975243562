// The virtual-microphone installer over libpulse. install() and uninstall() run on a task
// worker; the keeper thread "ferrowave-mic" re-creates an installed device after a reconnection.
#include "platform/linux/pulse_virtual_mic.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/config_home.h"
#include "core/log.h"
#include "core/thread.h"
#include "platform/linux/pulse_session.h"

namespace fw {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view DESCRIPTION_PROPERTY = "device.description=\"ferrowave Mic\"";
constexpr const char* SINK_MODULE = "module-null-sink";
constexpr const char* SOURCE_MODULE = "module-remap-source";
// How long install and remove wait for the server to list or drop the devices.
constexpr auto LISTING_LIMIT = std::chrono::seconds(10);

const char* const UNAVAILABLE = "servidor de áudio indisponível: ";
const char* const NO_MIC_LOOP = "sem laço de eventos do áudio";

// Each module's arguments start with the name of its device, which marks it as ours.
std::string sink_arguments() {
    return "sink_name=" + std::string(VIRTUAL_MIC_SINK) + " norewinds=1 sink_properties='" +
           std::string(DESCRIPTION_PROPERTY) + "'";
}

std::string source_arguments() {
    return "source_name=" + std::string(VIRTUAL_MIC_SOURCE) + " master=" +
           std::string(VIRTUAL_MIC_SINK) + ".monitor source_properties='" +
           std::string(DESCRIPTION_PROPERTY) + "'";
}

bool is_ours(const pa_module_info& info, const char* module, const std::string& arguments) {
    if (!info.name || !info.argument || std::string_view(info.name) != module) return false;
    const std::string_view argument(info.argument);
    const std::string device = arguments.substr(0, arguments.find(' ') + 1);
    return argument.starts_with(device);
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

std::string reason_of(int code) { return pa_strerror(code == 0 ? PA_ERR_UNKNOWN : code); }

// Creates path's folder and replaces path with text.
Result<void> write_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error{"mic virtual: " + path.parent_path().string() + ": " + ec.message()};
    auto written = write_file_atomically(path, text, 0666);
    if (!written) return Error{"mic virtual: " + path.string() + ": " + written.error().text};
    return {};
}

Result<void> remove_file(const Result<fs::path>& path) {
    if (!path) return {};
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return Error{"mic virtual: " + path->string() + ": " + ec.message()};
    return {};
}

struct ModulesRequest : PulseRequest {
    std::vector<std::uint32_t> sinks;    // null sinks of ours
    std::vector<std::uint32_t> sources;  // remapped sources of ours
};

void on_module(pa_context* context, const pa_module_info* info, int eol, void* userdata) noexcept {
    auto* request = static_cast<ModulesRequest*>(userdata);
    if (request->done) return;
    try {
        if (eol == 0 && info) {
            if (is_ours(*info, SINK_MODULE, sink_arguments())) request->sinks.push_back(info->index);
            if (is_ours(*info, SOURCE_MODULE, source_arguments()))
                request->sources.push_back(info->index);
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

struct ServerKindRequest : PulseRequest {
    bool pipewire = false;
};

void on_server_kind(pa_context* context, const pa_server_info* info, void* userdata) noexcept {
    auto* request = static_cast<ServerKindRequest*>(userdata);
    request->pipewire = info && info->server_name &&
                        std::string_view(info->server_name).find("PipeWire") != std::string::npos;
    finish_pulse_request(*request, context, info != nullptr);
}

struct ListedRequest : PulseRequest {
    bool found = false;
    bool asked = false;  // an answer came
};

template <class Info>
void on_listed(pa_context* context, const Info* info, int eol, void* userdata) noexcept {
    auto* request = static_cast<ListedRequest*>(userdata);
    if (request->done) return;
    if (eol == 0) {
        request->found = request->found || info != nullptr;
        return;
    }
    // A missing device ends the request with an error: it answers "not listed" all the same.
    finish_pulse_request(*request, context, true);
}

class PulseVirtualMic final : public VirtualMicInstaller {
public:
    PulseVirtualMic()
        : m_session("ferrowave",
                    static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SOURCE),
                    PulseSession::Events{[this](bool) { connected(); }, [this] { lost(); },
                                         [this](pa_subscription_event_type_t type,
                                                std::uint32_t index) { changed(type, index); }}) {}

    ~PulseVirtualMic() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_keeper.joinable()) m_keeper.join();
    }

    Result<void> install() override {
        std::lock_guard work(m_work);
        if (!m_session.begin()) return Error{NO_MIC_LOOP};
        PulseSession::Lock lock(m_session);
        if (!m_session.connect()) return Error{UNAVAILABLE + connection_reason()};
        auto loaded = load_missing();
        if (!loaded) return loaded.error();
        auto done = record();
        if (done) {
            done = wait_listed(true);
            // A device that never shows takes its record along, unless it was there before.
            if (!done && !loaded->empty()) forget();
        }
        if (!done) {
            for (auto it = loaded->rbegin(); it != loaded->rend(); ++it) (void)unload(*it);
        }
        return done;
    }

    Result<void> uninstall() override {
        std::lock_guard work(m_work);
        if (!m_session.begin()) return Error{NO_MIC_LOOP};
        {
            PulseSession::Lock lock(m_session);
            // Without a server there is no device to unload; the record still goes.
            if (m_session.connect()) {
                auto modules = our_modules();
                if (!modules) return modules.error();
                for (std::uint32_t index : modules->sources) {
                    if (auto done = unload(index); !done) return done.error();
                }
                for (std::uint32_t index : modules->sinks) {
                    if (auto done = unload(index); !done) return done.error();
                }
                if (auto gone = wait_listed(false); !gone) return gone.error();
            }
        }
        if (auto removed = remove_file(virtual_mic_drop_in()); !removed) return removed;
        return remove_file(virtual_mic_state_file());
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
    template <class Request>
    Request request() {
        Request r;
        r.loop = m_session.loop();
        return r;
    }

    std::string connection_reason() const {
        if (m_session.alive()) return reason_of(PA_ERR_TIMEOUT);
        pa_context* context = m_session.context();
        const int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
        return reason_of(code == 0 ? PA_ERR_CONNECTIONTERMINATED : code);
    }

    // Loop locked, from here down.
    Result<ModulesRequest> our_modules() {
        ModulesRequest q = request<ModulesRequest>();
        if (!m_session.finish(
                pa_context_get_module_info_list(m_session.context(), on_module, &q), q)) {
            return Error{UNAVAILABLE + reason_of(q.error)};
        }
        return q;
    }

    Result<std::uint32_t> load(const char* module, const std::string& arguments) {
        LoadRequest q = request<LoadRequest>();
        if (!m_session.finish(pa_context_load_module(m_session.context(), module,
                                                     arguments.c_str(), on_loaded, &q),
                              q)) {
            return Error{"servidor de áudio recusou " + std::string(module) + ": " +
                         reason_of(q.error)};
        }
        return q.index;
    }

    Result<void> unload(std::uint32_t index) {
        PulseRequest q = request<PulseRequest>();
        if (!m_session.finish(
                pa_context_unload_module(m_session.context(), index, on_pulse_success, &q), q)) {
            return Error{"servidor de áudio não descarregou o mic virtual: " +
                         reason_of(q.error)};
        }
        return {};
    }

    // Loads whichever of the two modules is not there; answers the indexes it loaded. A
    // failure unloads them again.
    Result<std::vector<std::uint32_t>> load_missing() {
        auto present = our_modules();
        if (!present) return present.error();
        std::vector<std::uint32_t> loaded;
        if (present->sinks.empty()) {
            auto index = load(SINK_MODULE, sink_arguments());
            if (!index) return index.error();
            loaded.push_back(*index);
        }
        if (present->sources.empty()) {
            auto index = load(SOURCE_MODULE, source_arguments());
            if (!index) {
                for (std::uint32_t i : loaded) (void)unload(i);
                return index.error();
            }
            loaded.push_back(*index);
        }
        return loaded;
    }

    // The record of the installation, and on PipeWire the drop-in that loads the device at the
    // server's start. Nothing of either stays after a failure.
    Result<void> record() {
        ServerKindRequest q = request<ServerKindRequest>();
        if (!m_session.finish(pa_context_get_server_info(m_session.context(), on_server_kind, &q), q)) {
            return Error{UNAVAILABLE + reason_of(q.error)};
        }
        auto state = virtual_mic_state_file();
        if (!state) return state.error();
        if (q.pipewire) {
            auto drop_in = virtual_mic_drop_in();
            if (!drop_in) return drop_in.error();
            if (auto written = write_file(*drop_in, virtual_mic_drop_in_text());
                !written) {
                return written;
            }
        }
        auto written = write_file(*state, "instalado\n");
        if (!written && q.pipewire) (void)remove_file(virtual_mic_drop_in());
        return written;
    }

    static void forget() {
        (void)remove_file(virtual_mic_drop_in());
        (void)remove_file(virtual_mic_state_file());
    }

    // Asks for the device of that name; asked is false when no answer came.
    template <class Info>
    ListedRequest ask_listed(pa_operation* (*get)(pa_context*, const char*,
                                                  void (*)(pa_context*, const Info*, int, void*),
                                                  void*),
                             std::string_view name) {
        ListedRequest q = request<ListedRequest>();
        q.asked = m_session.finish(
            get(m_session.context(), std::string(name).c_str(), on_listed<Info>, &q), q);
        return q;
    }

    // Whether the server lists the input and its sink (present), or neither.
    bool listing_is(bool present) {
        const ListedRequest source =
            ask_listed(pa_context_get_source_info_by_name, VIRTUAL_MIC_SOURCE);
        const ListedRequest sink = ask_listed(pa_context_get_sink_info_by_name, VIRTUAL_MIC_SINK);
        if (present) return source.found && sink.found;
        return source.asked && sink.asked && !source.found && !sink.found;
    }

    // Waits until the server lists the input and its sink (present) or neither; each change
    // of a device wakes the wait.
    Result<void> wait_listed(bool present) {
        const auto deadline = std::chrono::steady_clock::now() + LISTING_LIMIT;
        while (true) {
            const std::uint64_t seen = m_device_changes;
            if (listing_is(present)) return {};
            if (!m_session.alive()) return Error{UNAVAILABLE + connection_reason()};
            if (std::chrono::steady_clock::now() > deadline) {
                return Error{UNAVAILABLE + reason_of(PA_ERR_TIMEOUT)};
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

    // After each connection: re-creates an installed device, and tells of a device that the
    // server made before its events reached us.
    void recreate() {
        auto state = virtual_mic_state_file();
        std::error_code ec;
        const bool installed = state && fs::exists(*state, ec);
        std::lock_guard work(m_work);
        PulseSession::Lock lock(m_session);
        if (!m_session.connected()) return;  // the next connection tries again
        if (installed) {
            if (auto loaded = load_missing(); !loaded) log_area("mic virtual", loaded.error().text);
        }
        if (ask_listed(pa_context_get_sink_info_by_name, VIRTUAL_MIC_SINK).found) m_appeared();
    }

    // Guarded by the loop lock.
    std::function<void()> m_appeared;
    bool m_keeping = false;
    std::uint64_t m_device_changes = 0;
    // One installation step at a time: the commands and the keeper.
    std::mutex m_work;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_recreate = false;  // guarded by m_mutex
    bool m_stop = false;      // guarded by m_mutex
    std::thread m_keeper;
    // Last, so that it goes first: no callback runs once the members above are gone.
    PulseSession m_session;
};

}  // namespace

Result<fs::path> virtual_mic_state_file() {
    auto home = config_home();
    if (!home) return home.error();
    return *home / APP_IDENTIFIER / "virtual-mic";
}

Result<fs::path> virtual_mic_drop_in() {
    auto home = config_home();
    if (!home) return home.error();
    return *home / "pipewire" / "pipewire-pulse.conf.d" / "ferrowave-mic.conf";
}

std::string virtual_mic_drop_in_text() {
    // nofail: a module the server refuses must not stop the server itself from starting.
    auto command = [](const char* module, const std::string& arguments) {
        return "    { cmd = \"load-module\" args = " +
               spa_string(std::string(module) + " " + arguments) + " flags = [ \"nofail\" ] }\n";
    };
    return "# The ferrowave virtual microphone, loaded at the server's start. ferrowave removes\n"
           "# this file when the virtual microphone is removed.\n"
           "pulse.cmd = [\n" +
           command(SINK_MODULE, sink_arguments()) + command(SOURCE_MODULE, source_arguments()) +
           "]\n";
}

std::unique_ptr<VirtualMicInstaller> make_pulse_virtual_mic() {
    return std::make_unique<PulseVirtualMic>();
}

}  // namespace fw
