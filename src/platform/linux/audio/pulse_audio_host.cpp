// AudioHost over libpulse. Calls come from ferrowave-sound; stream callbacks run on the session's
// mainloop thread, which asks for real-time scheduling.
#include "platform/linux/audio/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/linux/audio/pulse_recorder_watch.h"
#include "platform/linux/audio/pulse_session.h"

namespace fw {

namespace {

const char* const NO_LOOP = "sem laço de eventos do áudio";

// In libpulse a code of 0 means no error, so it is mapped to PA_ERR_UNKNOWN to keep the returned
// Error a failure.
Error pulse_error(int code) { return Error{pa_strerror(code == 0 ? PA_ERR_UNKNOWN : code)}; }

// Device ids are the pulse index plus one, so id 0 names no device: sink index 0 becomes id 1, and
// find subtracts the one again. Sinks and sources differ only in the two flags.
AudioDevice sink_device(const pa_sink_info& i) {
    return AudioDevice{i.index + 1, i.description ? i.description : "", false, true};
}

AudioDevice source_device(const pa_source_info& i) {
    return AudioDevice{i.index + 1, i.description ? i.description : "", true, false};
}

// A source that monitors a sink carries that sink's index; an ordinary source carries
// PA_INVALID_INDEX.
bool is_monitor(const pa_source_info& i) { return i.monitor_of_sink != PA_INVALID_INDEX; }

// One device looked up by index or name.
struct DeviceRequest : PulseRequest {
    // Stays false when the only answer is the end-of-list marker, which means no such device.
    bool found = false;
    bool monitor = false;
    AudioDevice device;
    std::string name;
    pa_sample_spec spec{};
    std::uint32_t monitor_source = PA_INVALID_INDEX;  // of a sink
};

struct ListRequest : PulseRequest {
    std::vector<AudioDevice> devices;
};

struct ServerRequest : PulseRequest {
    std::string default_sink;
    std::string default_source;
};

// Records one answer entry; eol != 0 ends the request. An allocation failure ends it as failed.
template <class Request, class Info, class Fill>
void take_entry(pa_context* context, const Info* info, int eol, void* userdata,
                Fill fill) noexcept {
    // Pulse calls once per entry, then once more with eol nonzero, where a negative eol is an
    // error; an already finished request ignores any later call.
    auto* request = static_cast<Request*>(userdata);
    if (request->done) return;
    try {
        if (eol == 0 && info) fill(*request, *info);
    } catch (...) {
        // The callback is noexcept and runs inside libpulse, so a throw from fill, such as a
        // failed push_back, is turned into a failed end of the request.
        eol = -1;
    }
    // Only eol > 0, the normal end of the list, counts as success.
    if (eol != 0) finish_pulse_request(*request, context, eol > 0);
}

void on_sink(pa_context* c, const pa_sink_info* info, int eol, void* user) noexcept {
    // Lookups by index or by name give one entry; its pulse name and sample spec are kept for
    // opening streams and for default formats.
    take_entry<DeviceRequest>(c, info, eol, user, [](DeviceRequest& r, const pa_sink_info& i) {
        r.found = true;
        r.device = sink_device(i);
        r.name = i.name ? i.name : "";
        r.spec = i.sample_spec;
        r.monitor_source = i.monitor_source;
    });
}

void on_source(pa_context* c, const pa_source_info* info, int eol, void* user) noexcept {
    take_entry<DeviceRequest>(c, info, eol, user, [](DeviceRequest& r, const pa_source_info& i) {
        r.found = true;
        r.monitor = is_monitor(i);
        r.device = source_device(i);
        r.name = i.name ? i.name : "";
        r.spec = i.sample_spec;
    });
}

void on_sink_entry(pa_context* c, const pa_sink_info* info, int eol, void* user) noexcept {
    take_entry<ListRequest>(c, info, eol, user, [](ListRequest& r, const pa_sink_info& i) {
        r.devices.push_back(sink_device(i));
    });
}

void on_source_entry(pa_context* c, const pa_source_info* info, int eol, void* user) noexcept {
    take_entry<ListRequest>(c, info, eol, user, [](ListRequest& r, const pa_source_info& i) {
        // A monitor would feed the route back into itself.
        if (!is_monitor(i)) r.devices.push_back(source_device(i));
    });
}

// Server info comes in a single call with no end marker, so this finishes the request directly; a
// null info counts as failure.
void on_server(pa_context* c, const pa_server_info* info, void* user) noexcept {
    auto* request = static_cast<ServerRequest*>(user);
    if (request->done) return;
    bool ok = info != nullptr;
    try {
        if (info) {
            request->default_sink = info->default_sink_name ? info->default_sink_name : "";
            request->default_source = info->default_source_name ? info->default_source_name : "";
        }
    } catch (...) {
        ok = false;
    }
    finish_pulse_request(*request, c, ok);
}

// One stream and its callbacks; lives on the heap so pulse's callbacks can point at it.
struct StreamState {
    pa_threaded_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    OutputCallback output;
    InputCallback input;
    StreamErrorCallback error;
    std::size_t frame_floats = 0;
    // Set by ~PulseStream so that a stream ending during teardown is not reported as an error.
    bool closing = false;  // guarded by the loop's lock

    // RT (pulse's loop thread).
    void report(StreamErrorKind kind, const char* text) noexcept {
        // Any throw from the error callback is swallowed, since this runs on pulse's thread inside
        // noexcept callbacks.
        try {
            if (error) error(StreamError{kind, text});
        } catch (...) {
        }
    }
};

void on_stream_state(pa_stream* s, void* user) noexcept {
    auto* st = static_cast<StreamState*>(user);
    const pa_stream_state_t state = pa_stream_get_state(s);
    // Only failure or termination outside teardown is reported; normal state changes are not.
    if (!st->closing && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
        st->report(StreamErrorKind::Other, pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    }
    // Every state change wakes any thread blocked in pa_threaded_mainloop_wait, so a caller
    // waiting for the stream to settle can check its state again.
    pa_threaded_mainloop_signal(st->loop, 0);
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
    // Works in whole frames: with 2 channels a frame is 8 bytes, so if pulse grants all of a
    // 4100-byte request, 512 frames (4096 bytes) are written and the 4 left over end the loop.
    while (nbytes >= frame_bytes) {
        void* data = nullptr;
        std::size_t bytes = nbytes;
        // pa_stream_begin_write may hand back a buffer of another size than asked, so frames are
        // counted from the returned bytes.
        if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
        const std::size_t frames = bytes / frame_bytes;
        // A buffer smaller than one frame cannot be filled; cancelling gives it back.
        if (frames == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        std::span<float> buffer(static_cast<float*>(data), frames * st->frame_floats);
        try {
            st->output(buffer);
        } catch (...) {
            // A throwing data callback yields silence instead of whatever the buffer held.
            std::fill(buffer.begin(), buffer.end(), 0.0f);
        }
        pa_stream_write(s, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
        // min keeps nbytes from wrapping when pulse granted more bytes than were asked for.
        nbytes -= std::min(nbytes, frames * frame_bytes);
    }
}

// RT: hands every captured fragment to the data callback.
void on_read(pa_stream* s, std::size_t, void* user) noexcept {
    auto* st = static_cast<StreamState*>(user);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // An empty buffer stops the loop; a hole (null data with a nonzero size) is skipped below
        // but still dropped so the read position moves on.
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        if (data) {
            try {
                // The count is in samples across all channels, not in frames.
                st->input(
                    std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
            } catch (...) {
            }
        }
        pa_stream_drop(s);
    }
}

// Owns one pulse stream; its StreamState lives on the heap so the pointer given to pulse's
// callbacks stays put.
class PulseStream final : public AudioStream {
public:
    PulseStream(std::shared_ptr<PulseSession> session, std::unique_ptr<StreamState> state)
        : m_session(std::move(session)), m_state(std::move(state)) {}

    // Disconnecting waits for nothing, so this never blocks on the server.
    ~PulseStream() override {
        // Holding the loop lock keeps callbacks from running while they are cleared; with every
        // callback unset before the disconnect, pulse never reaches the StreamState once it is
        // destroyed.
        PulseSession::Lock lock(*m_session);
        StreamState& st = *m_state;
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

    // A stream that runs again first drops what it held from before the pause: a playback
    // stream's samples were written then, a recording's captured then. The flush is asked
    // before the stream runs, so none of them is played or delivered.
    Result<void> set_paused(bool paused) override {
        PulseSession::Lock lock(*m_session);
        pa_stream* s = m_state->stream;
        // Only a READY stream is flushed or corked; any other state gives PA_ERR_BADSTATE.
        if (!s || pa_stream_get_state(s) != PA_STREAM_READY) return pulse_error(PA_ERR_BADSTATE);
        if (!paused) {
            // Nothing waits for the flush's result, so its operation is released at once and a
            // failed flush is ignored.
            if (pa_operation* flushed = pa_stream_flush(s, nullptr, nullptr)) {
                pa_operation_unref(flushed);
            }
        }
        pa_operation* corked = pa_stream_cork(s, paused ? 1 : 0, nullptr, nullptr);
        if (!corked) return pulse_error(pa_context_errno(pa_stream_get_context(s)));
        pa_operation_unref(corked);
        return {};
    }

    StreamState& state() { return *m_state; }

private:
    // Streams keep the session, so its mainloop outlives every stream callback.
    std::shared_ptr<PulseSession> m_session;
    std::unique_ptr<StreamState> m_state;
};

// Every call waits on the server a bounded time (PulseSession), so a stalled server gives
// errors instead of a stalled caller.
class PulseAudioHost final : public AudioHost {
public:
    // The session subscribes only to source-output events, and the changed handler checks the
    // facility again before telling the recorder registry.
    explicit PulseAudioHost(PulseBuffers buffers) : m_buffers(buffers) {
        // The session's handlers hold the registry of watches, so it lives as long as they run.
        auto recorders = std::make_shared<PulseRecorders>();
        m_recorders = recorders.get();
        PulseSession::Events events;
        events.lost = [recorders] { recorders->connection_lost(); };
        events.changed = [recorders](pa_subscription_event_type_t type, std::uint32_t) {
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) ==
                PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) {
                recorders->source_output_changed();
            }
        };
        m_session =
            std::make_shared<PulseSession>("ferrowave", PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
                                           std::move(events), PulseSession::Scheduling::Realtime);
    }

    // Both lists are fetched under one lock, sinks first, so outputs come before inputs; either
    // lookup failing fails the whole call.
    Result<std::vector<AudioDevice>> devices() override {
        if (!m_session->begin()) return Error{NO_LOOP};
        PulseSession::Lock lock(*m_session);
        if (auto error = connect()) return *error;
        ListRequest sinks = request<ListRequest>();
        if (!m_session->finish(
                pa_context_get_sink_info_list(m_session->context(), on_sink_entry, &sinks),
                sinks)) {
            return pulse_error(sinks.error);
        }
        ListRequest sources = request<ListRequest>();
        if (!m_session->finish(
                pa_context_get_source_info_list(m_session->context(), on_source_entry, &sources),
                sources)) {
            return pulse_error(sources.error);
        }
        sinks.devices.insert(sinks.devices.end(), sources.devices.begin(), sources.devices.end());
        return std::move(sinks.devices);
    }

    // Takes two round trips: server info for the default sink's name, then that sink by name. Any
    // failure, including a connection error, gives no device rather than an error.
    std::optional<AudioDevice> default_output() override {
        if (!m_session->begin()) return std::nullopt;
        PulseSession::Lock lock(*m_session);
        if (connect()) return std::nullopt;
        auto names = server_defaults();
        if (!names || names->default_sink.empty()) return std::nullopt;
        DeviceRequest q = request<DeviceRequest>();
        m_session->finish(pa_context_get_sink_info_by_name(
                              m_session->context(), names->default_sink.c_str(), on_sink, &q),
                          q);
        if (!q.found) return std::nullopt;
        return q.device;
    }

    std::optional<AudioDevice> default_input() override {
        if (!m_session->begin()) return std::nullopt;
        PulseSession::Lock lock(*m_session);
        if (connect()) return std::nullopt;
        auto names = server_defaults();
        if (!names || names->default_source.empty()) return std::nullopt;
        DeviceRequest q = request<DeviceRequest>();
        m_session->finish(pa_context_get_source_info_by_name(
                              m_session->context(), names->default_source.c_str(), on_source, &q),
                          q);
        // A monitor chosen as the default source is not offered as input, matching the device
        // list, which leaves monitors out.
        if (!q.found || q.monitor) return std::nullopt;
        return q.device;
    }

    Result<StreamConfig> default_output_config(const AudioDevice& device) override {
        if (!m_session->begin()) return Error{NO_LOOP};
        PulseSession::Lock lock(*m_session);
        auto sink = find(device, Direction::Output);
        if (!sink) return sink.error();
        // The device's own sample rate and channel count serve as its default format.
        return StreamConfig{sink->spec.rate, sink->spec.channels};
    }

    Result<StreamConfig> default_input_config(const AudioDevice& device) override {
        if (!m_session->begin()) return Error{NO_LOOP};
        PulseSession::Lock lock(*m_session);
        auto source = find(device, Direction::Input);
        if (!source) return source.error();
        return StreamConfig{source->spec.rate, source->spec.channels};
    }

    Result<std::unique_ptr<AudioStream>> open_output(const AudioDevice& device, StreamConfig config,
                                                     OutputCallback data, StreamErrorCallback error,
                                                     StreamRouting routing) override {
        if (!m_session->begin()) return Error{NO_LOOP};
        PulseSession::Lock lock(*m_session);
        auto sink = find(device, Direction::Output);
        if (!sink) return sink.error();
        auto state = std::make_unique<StreamState>();
        state->output = std::move(data);
        state->error = std::move(error);
        // The stream opens on the device's pulse name found by index, so a device gone since
        // listing fails in find.
        return open_stream(std::move(state), sink->name, config, routing, Direction::Output);
    }

    Result<std::unique_ptr<AudioStream>> open_input(const AudioDevice& device, StreamConfig config,
                                                    InputCallback data, StreamErrorCallback error,
                                                    StreamRouting routing) override {
        if (!m_session->begin()) return Error{NO_LOOP};
        PulseSession::Lock lock(*m_session);
        auto source = find(device, Direction::Input);
        if (!source) return source.error();
        auto state = std::make_unique<StreamState>();
        state->input = std::move(data);
        state->error = std::move(error);
        return open_stream(std::move(state), source->name, config, routing, Direction::Input);
    }

    // The server suspends a device whose streams are all corked (module-suspend-on-idle, or
    // PipeWire's own idle suspension).
    bool pause_releases_device() const override { return true; }

    Result<std::unique_ptr<RecorderWatch>> watch_recorders(const AudioDevice& device,
                                                           std::function<void()> changed) override {
        if (!m_session->begin()) return Error{NO_LOOP};
        PulseSession::Lock lock(*m_session);
        auto sink = find(device, Direction::Output);
        if (!sink) return sink.error();
        // The registry gets the sink's monitor source index and the session, not the sink itself.
        return m_recorders->watch(m_session, sink->monitor_source, std::move(changed));
    }

private:
    enum class Direction { Output, Input };

    template <class Request>
    Request request() const {
        // Each request carries the session's loop, which its callback needs when it finishes.
        Request r;
        r.loop = m_session->loop();
        return r;
    }

    // The context's last error.
    Error last_error() const {
        pa_context* context = m_session->context();
        // With no context at all the error is connection refused; a context with no recorded error
        // reports the connection as terminated.
        const int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
        return pulse_error(code == 0 ? PA_ERR_CONNECTIONTERMINATED : code);
    }

    // Why the context is not usable: still connecting after the wait, or failed.
    Error context_error() const {
        // A context that is still alive after the wait is still connecting, so the error is a
        // timeout.
        return m_session->alive() ? pulse_error(PA_ERR_TIMEOUT) : last_error();
    }

    // Loop locked. Reuses a ready context or makes a new one.
    std::optional<Error> connect() {
        if (m_session->connect()) return std::nullopt;
        return context_error();
    }

    std::optional<ServerRequest> server_defaults() {
        ServerRequest q = request<ServerRequest>();
        if (!m_session->finish(pa_context_get_server_info(m_session->context(), on_server, &q),
                               q)) {
            return std::nullopt;
        }
        return q;
    }

    Result<DeviceRequest> find(const AudioDevice& device, Direction direction) {
        if (auto error = connect()) return *error;
        // Id 0 never names a device, since ids are pulse indexes plus one.
        if (device.id == 0) return pulse_error(PA_ERR_NOENTITY);
        DeviceRequest q = request<DeviceRequest>();
        pa_context* context = m_session->context();
        pa_operation* operation =
            direction == Direction::Output
                ? pa_context_get_sink_info_by_index(context, device.id - 1, on_sink, &q)
                : pa_context_get_source_info_by_index(context, device.id - 1, on_source, &q);
        if (!m_session->finish(operation, q)) return pulse_error(q.error);
        // A lookup that ended normally without an entry means the index no longer exists.
        if (!q.found) return pulse_error(PA_ERR_NOENTITY);
        return q;
    }

    Result<std::unique_ptr<AudioStream>> open_stream(std::unique_ptr<StreamState> state,
                                                     const std::string& device_name,
                                                     StreamConfig config, StreamRouting routing,
                                                     Direction direction) {
        // Native-endian 32-bit floats, interleaved, match the float spans handed to the data
        // callbacks.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
        // Channels are checked before the uint8 cast matters: 258 channels would wrap to 2 and
        // pass the spec check, but exceed PA_CHANNELS_MAX here.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX ||
            !pa_sample_spec_valid(&spec)) {
            return pulse_error(PA_ERR_INVALID);
        }
        const bool playback = direction == Direction::Output;
        pa_stream* s = pa_stream_new(m_session->context(), playback ? "ferrowave" : "ferrowave mic",
                                     &spec, nullptr);
        if (!s) return last_error();
        state->loop = m_session->loop();
        state->stream = s;
        // One float per channel makes one frame, which on_write uses as its unit.
        state->frame_floats = config.channels;
        // From here on, a failure drops the stream, which disconnects it.
        auto stream = std::make_unique<PulseStream>(m_session, std::move(state));
        StreamState* st = &stream->state();
        // The callbacks are set before connecting, so no early state change or underrun is missed.
        pa_stream_set_state_callback(s, on_stream_state, st);
        pa_stream_set_underflow_callback(s, on_xrun, st);
        pa_stream_set_overflow_callback(s, on_xrun, st);
        pa_stream_set_moved_callback(s, on_moved, st);

        pa_buffer_attr attr;
        // The value -1 lets the server choose a field; only the fields for this direction are set
        // below.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        // With PA_STREAM_ADJUST_LATENCY the server sizes its own buffering to the requested target
        // or fragment, so those values set the overall latency.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
        // The route must never follow a vanished sink onto the headphones.
        if (routing == StreamRouting::Pinned) {
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        }
        // Without a device named, the server places the stream on its default and moves it
        // along with each new one.
        const char* device =
            routing == StreamRouting::FollowsDefault ? nullptr : device_name.c_str();
        int rc;
        if (playback) {
            // Pinned playback uses the route's buffer sizes; any other playback uses the general
            // output sizes.
            const bool route = routing == StreamRouting::Pinned;
            attr.tlength =
                bytes(route ? m_buffers.route_target_us : m_buffers.output_target_us, spec);
            attr.minreq =
                bytes(route ? m_buffers.route_request_us : m_buffers.output_request_us, spec);
            pa_stream_set_write_callback(s, on_write, st);
            rc = pa_stream_connect_playback(s, device, &attr, flags, nullptr, nullptr);
        } else {
            // Recording follows the same split: pinned streams take the route's fragment size,
            // others the input fragment size.
            attr.fragsize = bytes(routing == StreamRouting::Pinned ? m_buffers.route_fragment_us
                                                                   : m_buffers.input_fragment_us,
                                  spec);
            pa_stream_set_read_callback(s, on_read, st);
            rc = pa_stream_connect_record(s, device, &attr, flags);
        }
        if (rc < 0) return last_error();
        // Waits, within the session's bound, until the stream leaves CREATING; on a timeout or
        // failure the returned error drops stream, which disconnects it.
        const bool settled =
            m_session->wait_until([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; });
        if (!settled) return pulse_error(PA_ERR_TIMEOUT);
        if (pa_stream_get_state(s) != PA_STREAM_READY) return last_error();
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    // Converts a duration to bytes for this format, rounded to whole frames: at 48000 Hz stereo
    // float, 10000 µs is 480 frames, 3840 bytes.
    static std::uint32_t bytes(std::uint32_t usec, const pa_sample_spec& spec) {
        return static_cast<std::uint32_t>(pa_usec_to_bytes(usec, &spec));
    }

    PulseBuffers m_buffers;
    PulseRecorders* m_recorders = nullptr;  // held by the session's event handlers
    std::shared_ptr<PulseSession> m_session;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_audio_host(PulseBuffers buffers) {
    return std::make_unique<PulseAudioHost>(buffers);
}

}  // namespace fw
