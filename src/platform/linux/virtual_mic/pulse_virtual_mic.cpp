// The virtual-microphone installer over libpulse. install() and uninstall() run on a task
// worker; the keeper thread "ferrowave-mic" re-creates an installed device after a reconnection.
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/thread.h"
#include "platform/linux/audio/pulse_session.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic_server.h"

namespace fw {

namespace {

namespace fs = std::filesystem;

// How long install and remove wait for the server to list or drop the devices.
constexpr auto LISTING_LIMIT = std::chrono::seconds(10);
// How long one install or removal waits for another one to end.
constexpr auto LOCK_LIMIT = std::chrono::seconds(30);

const char* const NO_MIC_LOOP = "sem laço de eventos do áudio";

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
        if (!m_keeper.joinable()) return;
        {
            PulseSession::Lock lock(m_session);
            m_stop = true;
            pa_threaded_mainloop_signal(m_session.loop(), 0);
        }
        m_keeper.join();
    }

    Result<void> install() override { return shown(put(Origin::Command)); }

    Result<void> uninstall() override { return shown(take_out()); }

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
    // Install and removal take turns through the user's lock file, across processes and
    // between the commands and the keeper of this one.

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
        if (auto taken = virtual_mic_name_taken(view, owner)) return std::move(*taken);
        const OwnedModules ours = owned_modules(view, owner);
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
                done = wait_for([&](const ServerView& v) { return virtual_mic_listed(v, owner); });
            if (!done) {
                for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
                    (void)unload_virtual_mic_module(m_session, *it, "");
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
        std::error_code ec;
        if (!fs::exists(paths->pending, ec)) return {};  // nothing was installed
        if (auto up = connect(); !up) {
            // Without a server no device of ours is loaded anywhere.
            if (up.error().text != VIRTUAL_MIC_NO_SERVER) return up;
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
        const std::string text = virtual_mic_drop_in_text(owner);
        if (!pipewire || virtual_mic_file_holds(paths.drop_in, text)) return {};
        auto written = write_virtual_mic_file(paths.drop_in, text);
        if (!written && fresh) (void)remove_virtual_mic_file(paths.record);
        return written;
    }

    static void forget(const VirtualMicPaths& paths) {
        (void)remove_virtual_mic_file(paths.drop_in);
        (void)remove_virtual_mic_file(paths.record);
    }

    VirtualMicResult<> connect() {
        if (!m_session.begin()) return VirtualMicFailure{NO_MIC_LOOP, ""};
        PulseSession::Lock lock(m_session);
        return connect_virtual_mic_session(m_session);
    }

    // Loop locked, from here down.
    VirtualMicResult<ServerView> look() { return look_at_server(m_session); }

    // Loads whichever of the two modules is not there; loaded gets the indexes it loaded.
    VirtualMicResult<> load_missing(const OwnedModules& ours, const VirtualMicOwner& owner,
                                    std::vector<std::uint32_t>& loaded) {
        if (ours.sinks.empty()) {
            auto index =
                load_virtual_mic_module(m_session, VIRTUAL_MIC_SINK_MODULE,
                                        virtual_mic_sink_arguments(owner), VIRTUAL_MIC_SINK);
            if (!index) return std::move(index.error());
            loaded.push_back(*index);
        }
        if (ours.sources.empty()) {
            auto index =
                load_virtual_mic_module(m_session, VIRTUAL_MIC_SOURCE_MODULE,
                                        virtual_mic_source_arguments(owner), VIRTUAL_MIC_SOURCE);
            if (!index) return std::move(index.error());
            loaded.push_back(*index);
        }
        return {};
    }

    // Unloads every module of owner's, the input first, and waits until its devices are gone.
    VirtualMicResult<> unload_all(const VirtualMicOwner& owner) {
        auto view = look();
        if (!view) return std::move(view.error());
        const OwnedModules ours = owned_modules(*view, owner);
        for (std::uint32_t index : ours.sources) {
            if (auto done = unload_virtual_mic_module(m_session, index, VIRTUAL_MIC_SOURCE); !done)
                return done;
        }
        for (std::uint32_t index : ours.sinks) {
            if (auto done = unload_virtual_mic_module(m_session, index, VIRTUAL_MIC_SINK); !done)
                return done;
        }
        return wait_for([&](const ServerView& v) { return devices_gone(v, ours); });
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
        m_recreate = true;
        pa_threaded_mainloop_signal(m_session.loop(), 0);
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
        while (true) {
            {
                PulseSession::Lock lock(m_session);
                while (!m_stop && !m_recreate) pa_threaded_mainloop_wait(m_session.loop());
                if (m_stop) return;
                m_recreate = false;
            }
            recreate();
        }
    }

    // After each connection: re-creates an installed device (or finishes a removal), and tells
    // of a device that the server made before its events reached us.
    void recreate() {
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
    bool m_recreate = false;  // a connection the keeper has not served yet
    bool m_stop = false;
    // Ends the waits for the lock file when the installer goes.
    std::atomic<bool> m_stopping{false};
    std::thread m_keeper;
    // Last, so that it goes first: no callback runs once the members above are gone.
    PulseSession m_session;
};

}  // namespace

std::unique_ptr<VirtualMicInstaller> make_pulse_virtual_mic() {
    return std::make_unique<PulseVirtualMic>();
}

}  // namespace fw
