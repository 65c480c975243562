#include "platform/linux/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <string>

namespace fw {

namespace {

// Buffer sizes: pulse's default of about 2 s would starve the microphone ring.
constexpr pa_usec_t OUTPUT_TARGET_USEC = 20000;
constexpr pa_usec_t OUTPUT_REQUEST_USEC = 10000;
constexpr pa_usec_t INPUT_FRAGMENT_USEC = 10000;

class Loop {
public:
    Loop() : m_loop(pa_threaded_mainloop_new()) {
        if (m_loop) pa_threaded_mainloop_start(m_loop);
    }
    ~Loop() {
        if (!m_loop) return;
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    pa_threaded_mainloop* get() const { return m_loop; }
    void lock() { pa_threaded_mainloop_lock(m_loop); }
    void unlock() { pa_threaded_mainloop_unlock(m_loop); }
    void wait() { pa_threaded_mainloop_wait(m_loop); }
    void signal() { pa_threaded_mainloop_signal(m_loop, 0); }

private:
    pa_threaded_mainloop* m_loop;
};

class LoopLock {
public:
    explicit LoopLock(Loop& loop) : m_loop(loop) { m_loop.lock(); }
    ~LoopLock() { m_loop.unlock(); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    Loop& m_loop;
};

void signal_loop(void* loop) noexcept { static_cast<Loop*>(loop)->signal(); }

// Waits (loop locked) until op is done or cancelled; then releases it.
void finish(Loop& loop, pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) loop.wait();
    pa_operation_unref(op);
}

AudioDevice sink_device(const pa_sink_info& i) {
    return AudioDevice{i.index + 1, i.description ? i.description : "", false, true};
}

AudioDevice source_device(const pa_source_info& i) {
    return AudioDevice{i.index + 1, i.description ? i.description : "", true, false};
}

bool is_monitor(const pa_source_info& i) { return i.monitor_of_sink != PA_INVALID_INDEX; }

struct SinkQuery {
    Loop* loop = nullptr;
    bool found = false;
    AudioDevice device;
    std::string name;
    pa_sample_spec spec{};
};

struct SourceQuery {
    Loop* loop = nullptr;
    bool found = false;
    bool monitor = false;
    AudioDevice device;
    std::string name;
    pa_sample_spec spec{};
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) noexcept {
    auto* q = static_cast<SinkQuery*>(user);
    if (eol == 0 && info) {
        q->found = true;
        q->device = sink_device(*info);
        q->name = info->name ? info->name : "";
        q->spec = info->sample_spec;
    }
    q->loop->signal();
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) noexcept {
    auto* q = static_cast<SourceQuery*>(user);
    if (eol == 0 && info) {
        q->found = true;
        q->monitor = is_monitor(*info);
        q->device = source_device(*info);
        q->name = info->name ? info->name : "";
        q->spec = info->sample_spec;
    }
    q->loop->signal();
}

// One stream and its callbacks; lives on the heap so pulse's callbacks can point at it.
struct StreamState {
    Loop* loop = nullptr;
    pa_stream* stream = nullptr;
    OutputCallback output;
    InputCallback input;
    StreamErrorCallback error;
    std::size_t frame_floats = 0;
    bool closing = false;  // guarded by the loop's lock

    // RT (pulse's loop thread).
    void report(StreamErrorKind kind, const char* text) noexcept {
        try {
            if (error) error(StreamError{kind, text});
        } catch (...) {
        }
    }
};

void on_stream_state(pa_stream* s, void* user) noexcept {
    auto* st = static_cast<StreamState*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (!st->closing && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
        st->report(StreamErrorKind::Other, pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    st->loop->signal();
}

void on_xrun(pa_stream*, void* user) noexcept {
    static_cast<StreamState*>(user)->report(StreamErrorKind::Xrun, "underrun");
}

void on_moved(pa_stream*, void* user) noexcept {
    static_cast<StreamState*>(user)->report(StreamErrorKind::Rerouted, "moved");
}

// RT: asks the data callback for every byte pulse wants.
void on_write(pa_stream* s, std::size_t nbytes, void* user) noexcept {
    auto* st = static_cast<StreamState*>(user);
    const std::size_t frame_bytes = st->frame_floats * sizeof(float);
    while (nbytes >= frame_bytes) {
        void* data = nullptr;
        std::size_t bytes = nbytes;
        if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
        const std::size_t frames = bytes / frame_bytes;
        if (frames == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        std::span<float> buffer(static_cast<float*>(data), frames * st->frame_floats);
        try {
            st->output(buffer);
        } catch (...) {
            std::fill(buffer.begin(), buffer.end(), 0.0f);
        }
        pa_stream_write(s, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
        nbytes -= std::min(nbytes, frames * frame_bytes);
    }
}

// RT: hands every captured fragment to the data callback.
void on_read(pa_stream* s, std::size_t, void* user) noexcept {
    auto* st = static_cast<StreamState*>(user);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        if (data) {
            try {
                st->input(
                    std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
            } catch (...) {
            }
        }
        pa_stream_drop(s);
    }
}

class PulseStream final : public AudioStream {
public:
    PulseStream(std::shared_ptr<Loop> loop, std::unique_ptr<StreamState> state)
        : m_loop(std::move(loop)), m_state(std::move(state)) {}

    ~PulseStream() override {
        LoopLock lock(*m_loop);
        close_locked(*m_state);
    }

    StreamState& state() { return *m_state; }

    static void close_locked(StreamState& st) {
        st.closing = true;
        pa_stream* s = st.stream;
        if (!s) return;
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_underflow_callback(s, nullptr, nullptr);
        pa_stream_set_overflow_callback(s, nullptr, nullptr);
        pa_stream_set_moved_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        st.stream = nullptr;
    }

private:
    std::shared_ptr<Loop> m_loop;
    std::unique_ptr<StreamState> m_state;
};

class PulseAudioHost final : public AudioHost {
public:
    PulseAudioHost() : m_loop(std::make_shared<Loop>()) {}

    ~PulseAudioHost() override {
        if (!m_loop->get()) return;
        LoopLock lock(*m_loop);
        drop_context();
    }

    Result<std::vector<AudioDevice>> devices() override {
        if (!m_loop->get()) return Error{"sem laço de eventos do áudio"};
        LoopLock lock(*m_loop);
        if (auto error = connect()) return *error;
        struct Listing {
            Loop* loop;
            std::vector<AudioDevice> sinks;
            std::vector<AudioDevice> sources;
        } listing{m_loop.get(), {}, {}};
        finish(*m_loop, pa_context_get_sink_info_list(
                            m_context,
                            [](pa_context*, const pa_sink_info* i, int eol, void* user) noexcept {
                                auto* l = static_cast<Listing*>(user);
                                if (eol == 0 && i) l->sinks.push_back(sink_device(*i));
                                l->loop->signal();
                            },
                            &listing));
        finish(*m_loop, pa_context_get_source_info_list(
                            m_context,
                            [](pa_context*, const pa_source_info* i, int eol, void* user) noexcept {
                                auto* l = static_cast<Listing*>(user);
                                // A monitor would feed the route back into itself.
                                if (eol == 0 && i && !is_monitor(*i)) {
                                    l->sources.push_back(source_device(*i));
                                }
                                l->loop->signal();
                            },
                            &listing));
        if (pa_context_get_state(m_context) != PA_CONTEXT_READY) return context_error();
        listing.sinks.insert(listing.sinks.end(), listing.sources.begin(), listing.sources.end());
        return listing.sinks;
    }

    std::optional<AudioDevice> default_output() override {
        if (!m_loop->get()) return std::nullopt;
        LoopLock lock(*m_loop);
        if (connect()) return std::nullopt;
        auto names = server_defaults();
        if (!names || names->first.empty()) return std::nullopt;
        SinkQuery q;
        q.loop = m_loop.get();
        finish(*m_loop,
               pa_context_get_sink_info_by_name(m_context, names->first.c_str(), on_sink, &q));
        if (!q.found) return std::nullopt;
        return q.device;
    }

    std::optional<AudioDevice> default_input() override {
        if (!m_loop->get()) return std::nullopt;
        LoopLock lock(*m_loop);
        if (connect()) return std::nullopt;
        auto names = server_defaults();
        if (!names || names->second.empty()) return std::nullopt;
        SourceQuery q;
        q.loop = m_loop.get();
        finish(*m_loop,
               pa_context_get_source_info_by_name(m_context, names->second.c_str(), on_source, &q));
        if (!q.found || q.monitor) return std::nullopt;
        return q.device;
    }

    Result<StreamConfig> default_output_config(const AudioDevice& device) override {
        if (!m_loop->get()) return Error{"sem laço de eventos do áudio"};
        LoopLock lock(*m_loop);
        auto sink = find_sink(device);
        if (!sink) return sink.error();
        return StreamConfig{sink->spec.rate, sink->spec.channels};
    }

    Result<StreamConfig> default_input_config(const AudioDevice& device) override {
        if (!m_loop->get()) return Error{"sem laço de eventos do áudio"};
        LoopLock lock(*m_loop);
        auto source = find_source(device);
        if (!source) return source.error();
        return StreamConfig{source->spec.rate, source->spec.channels};
    }

    Result<std::unique_ptr<AudioStream>> open_output(const AudioDevice& device, StreamConfig config,
                                                     OutputCallback data, StreamErrorCallback error,
                                                     StreamRouting routing) override {
        if (!m_loop->get()) return Error{"sem laço de eventos do áudio"};
        LoopLock lock(*m_loop);
        auto sink = find_sink(device);
        if (!sink) return sink.error();
        auto state = std::make_unique<StreamState>();
        state->output = std::move(data);
        state->error = std::move(error);
        return open_stream(std::move(state), sink->name, config, routing, true);
    }

    Result<std::unique_ptr<AudioStream>> open_input(const AudioDevice& device, StreamConfig config,
                                                    InputCallback data, StreamErrorCallback error,
                                                    StreamRouting routing) override {
        if (!m_loop->get()) return Error{"sem laço de eventos do áudio"};
        LoopLock lock(*m_loop);
        auto source = find_source(device);
        if (!source) return source.error();
        auto state = std::make_unique<StreamState>();
        state->input = std::move(data);
        state->error = std::move(error);
        return open_stream(std::move(state), source->name, config, routing, false);
    }

private:
    Error context_error() const {
        const int code = m_context ? pa_context_errno(m_context) : PA_ERR_CONNECTIONREFUSED;
        return Error{pa_strerror(code == 0 ? PA_ERR_CONNECTIONTERMINATED : code)};
    }

    void drop_context() {
        if (!m_context) return;
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
    }

    // Loop locked. Reuses a ready context or makes a new one.
    std::optional<Error> connect() {
        if (m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY) return std::nullopt;
        drop_context();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop->get()), "ferrowave");
        if (!m_context) return Error{"sem contexto de áudio"};
        pa_context_set_state_callback(
            m_context, [](pa_context*, void* loop) noexcept { signal_loop(loop); }, m_loop.get());
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            Error error = context_error();
            drop_context();
            return error;
        }
        while (true) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) return std::nullopt;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                Error error = context_error();
                drop_context();
                return error;
            }
            m_loop->wait();
        }
    }

    std::optional<std::pair<std::string, std::string>> server_defaults() {
        struct Names {
            Loop* loop = nullptr;
            bool found = false;
            std::pair<std::string, std::string> names;
        } q;
        q.loop = m_loop.get();
        finish(*m_loop, pa_context_get_server_info(
                            m_context,
                            [](pa_context*, const pa_server_info* i, void* user) noexcept {
                                auto* n = static_cast<Names*>(user);
                                if (i) {
                                    n->found = true;
                                    n->names = {
                                        i->default_sink_name ? i->default_sink_name : "",
                                        i->default_source_name ? i->default_source_name : ""};
                                }
                                n->loop->signal();
                            },
                            &q));
        if (!q.found) return std::nullopt;
        return q.names;
    }

    Result<SinkQuery> find_sink(const AudioDevice& device) {
        if (auto error = connect()) return *error;
        SinkQuery q;
        q.loop = m_loop.get();
        if (device.id == 0) return Error{pa_strerror(PA_ERR_NOENTITY)};
        finish(*m_loop, pa_context_get_sink_info_by_index(m_context, device.id - 1, on_sink, &q));
        if (!q.found) return Error{pa_strerror(PA_ERR_NOENTITY)};
        return q;
    }

    Result<SourceQuery> find_source(const AudioDevice& device) {
        if (auto error = connect()) return *error;
        SourceQuery q;
        q.loop = m_loop.get();
        if (device.id == 0) return Error{pa_strerror(PA_ERR_NOENTITY)};
        finish(*m_loop,
               pa_context_get_source_info_by_index(m_context, device.id - 1, on_source, &q));
        if (!q.found) return Error{pa_strerror(PA_ERR_NOENTITY)};
        return q;
    }

    Result<std::unique_ptr<AudioStream>> open_stream(std::unique_ptr<StreamState> state,
                                                     const std::string& device_name,
                                                     StreamConfig config, StreamRouting routing,
                                                     bool playback) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX ||
            !pa_sample_spec_valid(&spec)) {
            return Error{pa_strerror(PA_ERR_INVALID)};
        }
        pa_stream* s =
            pa_stream_new(m_context, playback ? "ferrowave" : "ferrowave mic", &spec, nullptr);
        if (!s) return context_error();
        state->loop = m_loop.get();
        state->stream = s;
        state->frame_floats = config.channels;
        auto stream = std::make_unique<PulseStream>(m_loop, std::move(state));
        StreamState* st = &stream->state();
        pa_stream_set_state_callback(s, on_stream_state, st);
        pa_stream_set_underflow_callback(s, on_xrun, st);
        pa_stream_set_overflow_callback(s, on_xrun, st);
        pa_stream_set_moved_callback(s, on_moved, st);

        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        // The route must never follow a vanished sink onto the headphones.
        if (routing == StreamRouting::Pinned) {
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        }
        int rc;
        if (playback) {
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(OUTPUT_TARGET_USEC, &spec));
            attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(OUTPUT_REQUEST_USEC, &spec));
            pa_stream_set_write_callback(s, on_write, st);
            rc = pa_stream_connect_playback(s, device_name.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            attr.fragsize =
                static_cast<std::uint32_t>(pa_usec_to_bytes(INPUT_FRAGMENT_USEC, &spec));
            pa_stream_set_read_callback(s, on_read, st);
            rc = pa_stream_connect_record(s, device_name.c_str(), &attr, flags);
        }
        if (rc < 0) return context_error();
        while (true) {
            const pa_stream_state_t state = pa_stream_get_state(s);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) return context_error();
            m_loop->wait();
        }
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    std::shared_ptr<Loop> m_loop;
    pa_context* m_context = nullptr;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_audio_host() { return std::make_unique<PulseAudioHost>(); }

}  // namespace fw
