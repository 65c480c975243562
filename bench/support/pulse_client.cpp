/*
 * Runs a libpulse client on a threaded mainloop whose thread runs all of the client's callbacks.
 * The constructor starts that loop, raises the loop thread's priority once, then connects and
 * waits until the context is ready or has failed. open() creates float32 streams; a ClientStream
 * owns each stream's StreamState, and the callbacks reach that state through a raw pointer.
 * on_write asks Fill for whole frames, and on_read hands Take each peeked chunk with its arrival
 * time. Calls from outside the loop thread hold the loop lock, and Impl::wait releases it while
 * polling.
 */
#include "support/pulse_client.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/linux/desktop/rtkit_thread_priority.h"

namespace fw::bench {

// Named, because the client's own types below use these.
namespace client_detail {

// As the program's stream thread: below the server's own I/O threads.
constexpr int client_priority = 4;
// Each Impl::wait gives up after this long, whether it waits for the connection, a stream start or
// a format query.
constexpr auto wait_limit = std::chrono::seconds(10);

// Runs on the loop thread, so every callback runs at this priority. If the request fails, the
// thread stays at normal priority.
void raise(pa_threaded_mainloop*, void*) noexcept {
    (void)raise_current_thread_to_realtime(client_priority, false);
}

// Stays valid for the callbacks because ~ClientStream detaches them under the loop lock before the
// state is freed.
struct StreamState {
    pa_threaded_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    std::size_t channels = 1;
    PulseClient::Fill fill;
    PulseClient::Take take;
};

// begin_write may offer fewer bytes than nbytes, so the loop repeats. Each piece is cut to whole
// frames, so Fill never gets a partial frame. For example, with stereo float (8-byte frames), 4100
// offered bytes become 4096.
void on_write(pa_stream* s, std::size_t nbytes, void* user) noexcept {
    auto* st = static_cast<StreamState*>(user);
    const std::size_t frame = st->channels * sizeof(float);
    while (nbytes >= frame) {
        void* data = nullptr;
        std::size_t bytes = nbytes;
        if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
        bytes -= bytes % frame;
        if (bytes == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        st->fill(std::span<float>(static_cast<float*>(data), bytes / sizeof(float)));
        pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        // The min guards the unsigned subtraction if the server handed out more than was asked
        // for.
        nbytes -= std::min(nbytes, bytes);
    }
}

void on_read(pa_stream* s, std::size_t, void* user) noexcept {
    auto* st = static_cast<StreamState*>(user);
    // One timestamp serves every chunk drained in this call, taken before any chunk is read.
    const std::int64_t arrival = now_ns();
    static const float zeros[4096] = {};
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // A null pointer with a nonzero size is a hole; it is passed to Take as zeros, in pieces
        // of at most 4096 samples.
        if (data) {
            st->take(std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)),
                     arrival);
        } else {
            // A hole in the recording counts as silence, so that positions stay true.
            for (std::size_t left = bytes / sizeof(float); left > 0;) {
                const std::size_t n = std::min(left, std::size(zeros));
                st->take(std::span<const float>(zeros, n), arrival);
                left -= n;
            }
        }
        // Each successful peek, hole or not, must be dropped before the next peek.
        pa_stream_drop(s);
    }
}

struct FormatRequest {
    bool done = false;
    std::optional<DeviceFormat> format;
};

template <class Info>
void on_info(pa_context*, const Info* info, int eol, void* user) noexcept {
    auto* request = static_cast<FormatRequest*>(user);
    // A negative eol (an error) also sets done, so the waiter does not run to the time limit.
    if (eol == 0 && info) {
        request->format = DeviceFormat{info->sample_spec.rate, info->sample_spec.channels};
    }
    if (eol != 0) request->done = true;
}

class ClientStream final : public PulseClient::Stream {
public:
    explicit ClientStream(std::unique_ptr<StreamState> state) : m_state(std::move(state)) {}
    // The callbacks are cleared before disconnecting, so none can touch StreamState once this
    // returns. Every Stream must go before its PulseClient, because this uses the client's loop.
    ~ClientStream() override {
        pa_threaded_mainloop_lock(m_state->loop);
        pa_stream* s = m_state->stream;
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        pa_threaded_mainloop_unlock(m_state->loop);
    }
    StreamState& state() { return *m_state; }

private:
    std::unique_ptr<StreamState> m_state;
};

}  // namespace client_detail

using namespace client_detail;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct PulseClient::Impl {
    // Null when creation failed; the constructor and destructor both check for that.
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = nullptr;

    // Loop locked. Polls done() until it holds or the limit passes.
    template <class Done>
    bool wait(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pa_threaded_mainloop_lock(loop);
        }
        return true;
    }

    template <class Info, class Query>
    std::optional<DeviceFormat> format(const std::string& name, Query query) {
        if (!context) return std::nullopt;
        pa_threaded_mainloop_lock(loop);
        FormatRequest request;
        if (pa_operation* op = query(context, name.c_str(), on_info<Info>, &request)) {
            wait([&] { return request.done; });
            // Cancelling after a timeout keeps on_info from later writing to the local request.
            pa_operation_cancel(op);
            pa_operation_unref(op);
        }
        pa_threaded_mainloop_unlock(loop);
        return request.format;
    }

    std::unique_ptr<Stream> open(const std::string& device, DeviceFormat format, double ms,
                                 Fill fill, Take take) {
        // Playback or recording is chosen by whether fill is set.
        if (!context || format.rate == 0 || format.channels == 0) return nullptr;
        const bool playback = static_cast<bool>(fill);
        pa_threaded_mainloop_lock(loop);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.rate, format.channels};
        pa_stream* s =
            pa_stream_new(context, playback ? "bench tone" : "bench recorder", &spec, nullptr);
        if (!s) {
            pa_threaded_mainloop_unlock(loop);
            return nullptr;
        }
        auto state = std::make_unique<StreamState>();
        state->loop = loop;
        state->stream = s;
        state->channels = format.channels;
        state->fill = std::move(fill);
        state->take = std::move(take);
        auto stream = std::make_unique<ClientStream>(std::move(state));
        StreamState* st = &stream->state();
        // For example, 20 ms at 48000 Hz stereo float is 960 frames × 8 bytes, which gives 7680
        // bytes.
        const auto bytes = static_cast<std::uint32_t>(
            pa_usec_to_bytes(static_cast<pa_usec_t>(ms * 1000), &spec));
        const auto unset = static_cast<std::uint32_t>(-1);
        // -1 leaves every field that is not set below to the server.
        pa_buffer_attr attr{unset, unset, unset, unset, unset};
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        int rc;
        if (playback) {
            attr.tlength = bytes;
            pa_stream_set_write_callback(s, on_write, st);
            rc = pa_stream_connect_playback(s, device.c_str(), &attr, flags, nullptr, nullptr);
        } else {
            attr.fragsize = bytes;
            pa_stream_set_read_callback(s, on_read, st);
            rc = pa_stream_connect_record(s, device.c_str(), &attr, flags);
        }
        // The stream is usable only if it left CREATING within the limit and did so as READY.
        const bool ready = rc == 0 &&
                           wait([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }) &&
                           pa_stream_get_state(s) == PA_STREAM_READY;
        pa_threaded_mainloop_unlock(loop);
        // Dropping the stream here tears it down through ~ClientStream.
        if (!ready) return nullptr;
        return stream;
    }
};

PulseClient::PulseClient(const char* name) : m(std::make_unique<Impl>()) {
    // On any failure the constructor still returns, and ok() reports that the client is not ready.
    if (!m->loop || pa_threaded_mainloop_start(m->loop) != 0) return;
    pa_threaded_mainloop_lock(m->loop);
    pa_threaded_mainloop_once_unlocked(m->loop, raise, nullptr);
    m->context = pa_context_new(pa_threaded_mainloop_get_api(m->loop), name);
    // A null server means the default from the environment; NOAUTOSPAWN never starts a server.
    if (m->context && pa_context_connect(m->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
        m->wait([&] {
            const pa_context_state_t state = pa_context_get_state(m->context);
            // Failed and terminated states end the wait as well as READY does.
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
    }
    pa_threaded_mainloop_unlock(m->loop);
}

PulseClient::~PulseClient() {
    if (!m->loop) return;
    // The loop thread stops before the context is disconnected, so no callback runs during
    // teardown.
    pa_threaded_mainloop_stop(m->loop);
    if (m->context) {
        pa_context_disconnect(m->context);
        pa_context_unref(m->context);
    }
    pa_threaded_mainloop_free(m->loop);
}

bool PulseClient::ok() const {
    return m->context && pa_context_get_state(m->context) == PA_CONTEXT_READY;
}

std::optional<DeviceFormat> PulseClient::sink_format(const std::string& sink) {
    return m->format<pa_sink_info>(sink, pa_context_get_sink_info_by_name);
}

std::optional<DeviceFormat> PulseClient::source_format(const std::string& source) {
    return m->format<pa_source_info>(source, pa_context_get_source_info_by_name);
}

std::unique_ptr<PulseClient::Stream> PulseClient::play(const std::string& sink,
                                                       DeviceFormat format, double buffer_ms,
                                                       Fill fill) {
    // An empty Take makes open() build a playback stream.
    return m->open(sink, format, buffer_ms, std::move(fill), {});
}

std::unique_ptr<PulseClient::Stream> PulseClient::record(const std::string& source,
                                                         DeviceFormat format, double fragment_ms,
                                                         Take take) {
    return m->open(source, format, fragment_ms, {}, std::move(take));
}

DeviceRecording record_device(PulseClient& client, const std::string& source, double seconds,
                              double fragment_ms) {
    DeviceRecording out;
    auto format = client.source_format(source);
    if (!format) return out;
    // Room is sized from the device's own rate and channels for the given seconds; arrivals are
    // forwarded with their times.
    out.recording = std::make_unique<DatedRecording>(format->rate, format->channels, seconds);
    out.stream = client.record(source, *format, fragment_ms,
                               [r = out.recording.get()](std::span<const float> samples,
                                                         std::int64_t arrival) {
                                   r->take(samples, arrival);
                               });
    return out;
}

}  // namespace fw::bench
