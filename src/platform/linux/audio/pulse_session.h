// One libpulse connection on its own threaded mainloop, used from other threads: the mainloop
// starts on first use, the context connects on demand and, when asked, retries after a loss.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace fw {

// One answer awaited by a caller; filled on the mainloop thread by the operation's callback.
struct PulseRequest {
    pa_threaded_mainloop* loop = nullptr;
    bool done = false;
    bool ok = false;
    int error = 0;  // a PA_ERR_ code when the answer was a failure or never came
};

// Records the answer and wakes the waiting caller.
void finish_pulse_request(PulseRequest& request, pa_context* context, bool ok) noexcept;

// A pa_context_success_cb_t whose userdata is a PulseRequest.
void on_pulse_success(pa_context* context, int success, void* userdata) noexcept;

class PulseSession {
public:
    // Called on the mainloop thread with its lock held.
    struct Events {
        std::function<void(bool after_loss)> ready;
        std::function<void()> lost;
        std::function<void(pa_subscription_event_type_t type, std::uint32_t index)> changed;
    };

    // Holds the mainloop lock; every call below but begin() needs it.
    class Lock {
    public:
        explicit Lock(PulseSession& session) : m_loop(session.m_loop) {
            pa_threaded_mainloop_lock(m_loop);
        }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    // Realtime asks real-time scheduling for the mainloop's thread, where stream callbacks run.
    enum class Scheduling { Normal, Realtime };

    PulseSession(const char* client_name, pa_subscription_mask_t mask, Events events,
                 Scheduling scheduling = Scheduling::Normal);
    // Stops the mainloop: no event or callback runs afterwards.
    ~PulseSession();
    PulseSession(const PulseSession&) = delete;
    PulseSession& operator=(const PulseSession&) = delete;

    // Starts the mainloop once; false when it cannot run or when called on its own thread.
    bool begin();

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }
    bool connected() const;
    // False once the context failed or was never made.
    bool alive() const;

    // Connects unless connected, waiting a bounded time; true when connected.
    bool connect();
    // After a failed or lost connection, tries again every second until connected.
    void keep_trying();
    // Waits a bounded time for the operation's answer; false when it failed or never came.
    // Either way no callback of the operation runs afterwards.
    bool finish(pa_operation* operation, PulseRequest& request);
    // Waits a bounded time, woken by pa_threaded_mainloop_signal, until done(); returns done().
    bool wait_until(const std::function<bool()>& done);

private:
    pa_context_state_t state() const;
    void connect_new();
    void drop_context();
    template <class Done>
    void wait(Done done);

    static void on_state(pa_context* context, void* userdata) noexcept;
    static void on_event(pa_context* context, pa_subscription_event_type_t type,
                         std::uint32_t index, void* userdata) noexcept;
    static void on_retry(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                         void* userdata) noexcept;

    const char* m_client_name;
    pa_subscription_mask_t m_mask;
    Events m_events;
    Scheduling m_scheduling;
    bool m_ask_bus = false;  // set before the mainloop starts, read on its thread
    pa_threaded_mainloop* m_loop;
    std::once_flag m_start_once;
    bool m_running = false;
    pa_context* m_context = nullptr;
    bool m_lost = false;  // set by a failure; the next connection is "after a loss"
    pa_time_event* m_retry = nullptr;
};

}  // namespace fw
