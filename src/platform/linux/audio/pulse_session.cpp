/*
 * Runs one libpulse context on a threaded mainloop and lets other threads drive it while holding
 * the loop lock. begin() starts the loop once. connect() builds a context when none is alive and
 * waits for it to become ready or fail. finish() waits on one operation whose callback fills a
 * PulseRequest. Every wait sleeps in pa_threaded_mainloop_wait, is woken by the signal that
 * on_state, finish_pulse_request or a two-second timer sends, and rechecks its condition after
 * each wakeup; keep_trying arms a one-second timer that rebuilds a dead context.
 */
#include "platform/linux/audio/pulse_session.h"

#include "platform/linux/desktop/rtkit_thread_priority.h"

namespace fw {

namespace {

// Below the sound server's own I/O threads (5 by default).
constexpr int stream_priority = 4;

// Bounds every wait(): a caller blocked on a connection or an answer gives up after two seconds,
// and finish() then reports PA_ERR_TIMEOUT if the context is still alive.
constexpr pa_usec_t wait_limit_usec = 2 * PA_USEC_PER_SEC;
constexpr pa_usec_t retry_usec = 1 * PA_USEC_PER_SEC;

// Lives on wait()'s stack and is shared with its timer callback; timed_out is written on the
// mainloop thread and read by the waiter after pa_threaded_mainloop_wait returns with the lock.
struct Waiter {
    pa_threaded_mainloop* loop = nullptr;
    bool timed_out = false;
};

// The signal wakes wait() so it sees timed_out and stops even though done() is still false.
void on_wait_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                     void* userdata) noexcept {
    auto* waiter = static_cast<Waiter*>(userdata);
    waiter->timed_out = true;
    pa_threaded_mainloop_signal(waiter->loop, 0);
}

// On the mainloop thread, without its lock.
void raise_to_realtime(pa_threaded_mainloop*, void* ask_bus) noexcept {
    (void)raise_current_thread_to_realtime(stream_priority, *static_cast<const bool*>(ask_bus));
}

}  // namespace

// Fills ok and, on failure, the context's errno before done and the signal, so a woken waiter sees
// a complete answer; passing 0 means the mainloop thread does not wait for the caller to accept
// it.
void finish_pulse_request(PulseRequest& request, pa_context* context, bool ok) noexcept {
    request.ok = ok;
    request.error = ok ? 0 : pa_context_errno(context);
    request.done = true;
    pa_threaded_mainloop_signal(request.loop, 0);
}

void on_pulse_success(pa_context* context, int success, void* userdata) noexcept {
    finish_pulse_request(*static_cast<PulseRequest*>(userdata), context, success != 0);
}

// pa_threaded_mainloop_new may return null; begin() and the destructor check m_loop before
// touching it.
PulseSession::PulseSession(const char* client_name, pa_subscription_mask_t mask, Events events,
                           Scheduling scheduling)
    : m_client_name(client_name),
      m_mask(mask),
      m_events(std::move(events)),
      m_scheduling(scheduling),
      m_loop(pa_threaded_mainloop_new()) {}

// The loop thread is stopped before the context is dropped, so no callback runs during teardown;
// the retry timer is freed before the mainloop that owns it.
PulseSession::~PulseSession() {
    if (!m_loop) return;
    if (m_running) pa_threaded_mainloop_stop(m_loop);
    drop_context();
    if (m_retry) pa_threaded_mainloop_get_api(m_loop)->time_free(m_retry);
    pa_threaded_mainloop_free(m_loop);
}

// call_once lets concurrent first callers start the loop a single time. m_ask_bus is set before
// the thread exists, so the queued hook reads a settled value. On the mainloop's own thread this
// returns false because a wait there would block the thread that must signal it.
bool PulseSession::begin() {
    if (!m_loop) return false;
    std::call_once(m_start_once, [this] {
        if (m_scheduling == Scheduling::Realtime) m_ask_bus = system_bus_present();
        m_running = pa_threaded_mainloop_start(m_loop) == 0;
        if (m_running && m_scheduling == Scheduling::Realtime) {
            // The hook is queued under the lock and later runs on the loop thread without it.
            Lock lock(*this);
            pa_threaded_mainloop_once_unlocked(m_loop, raise_to_realtime, &m_ask_bus);
        }
    });
    return m_running && !pa_threaded_mainloop_in_thread(m_loop);
}

// A missing context counts as failed, so alive() is false and connect() builds a new one.
pa_context_state_t PulseSession::state() const {
    return m_context ? pa_context_get_state(m_context) : PA_CONTEXT_FAILED;
}

bool PulseSession::connected() const { return state() == PA_CONTEXT_READY; }

bool PulseSession::alive() const { return PA_CONTEXT_IS_GOOD(state()); }

// A context still connecting is waited on, not replaced; only a failed or missing one is rebuilt.
// Returns false when the wait ended on timeout or failure.
bool PulseSession::connect() {
    if (connected()) return true;
    if (!alive()) connect_new();
    wait([this] { return connected() || !alive(); });
    return connected();
}

void PulseSession::connect_new() {
    drop_context();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), m_client_name);
    if (!m_context) return;
    pa_context_set_state_callback(m_context, on_state, this);
    pa_context_set_subscribe_callback(m_context, on_event, this);
    // A failure here has already moved the context to the failed state.
    pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
}

// Callbacks are unset before disconnecting so the discarded context's own state change reports no
// loss.
void PulseSession::drop_context() {
    if (!m_context) return;
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
}

// One timer is reused: restarting moves its deadline to one second from now instead of adding
// another.
void PulseSession::keep_trying() {
    if (connected()) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), retry_usec);
    if (m_retry) {
        api->time_restart(m_retry, &when);
    } else {
        m_retry = api->time_new(api, &when, on_retry, this);
    }
}

template <class Done>
void PulseSession::wait(Done done) {
    // done() is rechecked after every wakeup because a signal may be meant for another waiter; the
    // timer is freed before returning so it never fires into the finished Waiter.
    if (done()) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    Waiter waiter{m_loop};
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), wait_limit_usec);
    pa_time_event* timer = api->time_new(api, &when, on_wait_timeout, &waiter);
    while (!done() && !waiter.timed_out) pa_threaded_mainloop_wait(m_loop);
    api->time_free(timer);
}

bool PulseSession::wait_until(const std::function<bool()>& done) {
    wait(done);
    return done();
}

// A null operation never started: the error comes from the context, or is
// PA_ERR_CONNECTIONTERMINATED when there is none. Example: a wait that timed out with the context
// alive leaves done false, so the error becomes PA_ERR_TIMEOUT and the result is false.
bool PulseSession::finish(pa_operation* operation, PulseRequest& request) {
    if (!operation) {
        request.error = m_context ? pa_context_errno(m_context) : PA_ERR_CONNECTIONTERMINATED;
        return false;
    }
    wait([&] {
        return request.done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
               !alive();
    });
    // The request lives on the caller's stack: no callback may reach it after this.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!request.done) request.error = alive() ? PA_ERR_TIMEOUT : PA_ERR_CONNECTIONTERMINATED;
    return request.done && request.ok;
}

// Late state changes of a dropped context are ignored. Each READY subscribes again because a new
// context starts with no subscription, and the unawaited operation is unreffed at once. m_lost
// carries a failure into the next READY as after_loss. The closing signal wakes connect() on every
// state change.
void PulseSession::on_state(pa_context* context, void* userdata) noexcept {
    auto* self = static_cast<PulseSession*>(userdata);
    if (context != self->m_context) return;
    try {
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                if (self->m_mask != PA_SUBSCRIPTION_MASK_NULL) {
                    pa_operation* operation =
                        pa_context_subscribe(context, self->m_mask, nullptr, nullptr);
                    if (operation) pa_operation_unref(operation);
                }
                const bool after_loss = self->m_lost;
                self->m_lost = false;
                if (self->m_events.ready) self->m_events.ready(after_loss);
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->m_lost = true;
                if (self->m_events.lost) self->m_events.lost();
                break;
            default:
                break;
        }
    } catch (...) {
        // Only allocation can fail; the next call or retry reconnects.
    }
    pa_threaded_mainloop_signal(self->m_loop, 0);
}

void PulseSession::on_event(pa_context* context, pa_subscription_event_type_t type,
                            std::uint32_t index, void* userdata) noexcept {
    auto* self = static_cast<PulseSession*>(userdata);
    if (context != self->m_context || !self->m_events.changed) return;
    try {
        self->m_events.changed(type, index);
    } catch (...) {
        // Only allocation can fail; the event is dropped.
    }
}

// A null time disables the timer, so it fires once per keep_trying; after that, a context that is
// still connecting is left alone.
void PulseSession::on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                            void* userdata) noexcept {
    auto* self = static_cast<PulseSession*>(userdata);
    api->time_restart(event, nullptr);
    if (!self->alive()) self->connect_new();
}

}  // namespace fw
