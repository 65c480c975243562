/*
 * Stands in for the audio host in tests: streams and recorder watches are recorded, not opened,
 * and the test drives them by hand. Opening a stream stores a shared FakeStream that both the host
 * and the returned handle hold, so the test can keep rendering, feeding or reporting errors on it
 * after the handle is gone, with the alive flag turning those calls into no-ops. Watches follow
 * the same pattern under the host's mutex, and set_recorded is what fires their callbacks.
 */
#include "platform/fakes/fake_audio_host.h"

#include <cmath>

namespace fw {

namespace {
class FakeStreamHandle final : public AudioStream {
public:
    explicit FakeStreamHandle(std::shared_ptr<FakeStream> stream) : m_stream(std::move(stream)) {}
    // Dropping the handle only marks the shared stream dead; the host's list still holds it, so
    // tests can inspect a closed stream.
    ~FakeStreamHandle() override { m_stream->alive = false; }
    Result<void> set_paused(bool paused) override {
        m_stream->paused = paused;
        return {};
    }

private:
    std::shared_ptr<FakeStream> m_stream;
};

class FakeWatchHandle final : public RecorderWatch {
public:
    FakeWatchHandle(FakeAudioHost& host, std::mutex& mutex,
                    std::shared_ptr<FakeAudioHost::Watch> watch)
        : m_host(host), m_mutex(mutex), m_watch(std::move(watch)) {}
    ~FakeWatchHandle() override {
        std::lock_guard lock(m_mutex);
        m_watch->alive = false;
    }
    // Asks the host rather than the watch, so the answer follows every later set_recorded for the
    // device, even one made after this handle was created.
    bool recorded() const override { return m_host.recorded(m_watch->device); }

private:
    FakeAudioHost& m_host;
    std::mutex& m_mutex;
    std::shared_ptr<FakeAudioHost::Watch> m_watch;
};
}  // namespace

// Empty while the stream is dead, paused or has no output callback; otherwise every sample starts
// as NaN, so any sample the callback leaves unwritten shows up as NaN in the result.
std::vector<float> FakeStream::render(std::size_t samples) {
    if (!alive || paused || !output) return {};
    std::vector<float> buffer(samples, std::nanf(""));
    output(buffer);
    return buffer;
}

void FakeStream::feed(std::span<const float> samples) {
    if (alive && !paused && capture) capture(samples);
}

// Unlike render and feed, errors still reach a paused stream; only a dead one drops them.
void FakeStream::report(StreamErrorKind kind, std::string text) {
    if (alive && error) error(StreamError{kind, std::move(text)});
}

AudioDevice FakeAudioHost::add_device(std::string name, bool input, bool output) {
    // The id is one more than the number of devices listed, so on an empty list the first device
    // gets 1 and the third gets 3.
    AudioDevice device{static_cast<AudioDeviceId>(device_list.size() + 1), std::move(name), input,
                       output};
    device_list.push_back(device);
    return device;
}

std::optional<AudioDevice> FakeAudioHost::find(AudioDeviceId id) const {
    for (const AudioDevice& d : device_list) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

Result<std::vector<AudioDevice>> FakeAudioHost::devices() {
    // Counted before the error check, so failed listings are counted too.
    ++device_listings;
    if (devices_error) return Error{*devices_error};
    return device_list;
}

std::optional<AudioDevice> FakeAudioHost::default_output() {
    // Nothing when no default is set, or when the set id names no listed device.
    return default_output_id ? find(*default_output_id) : std::nullopt;
}

std::optional<AudioDevice> FakeAudioHost::default_input() {
    return default_input_id ? find(*default_input_id) : std::nullopt;
}

Result<StreamConfig> FakeAudioHost::default_output_config(const AudioDevice& device) {
    ++output_config_reads;
    auto it = output_configs.find(device.id);
    // Without an entry for the device, the output config is 48000 Hz with 2 channels; the input
    // one below has 1 channel.
    return it == output_configs.end() ? Result<StreamConfig>(StreamConfig{48000, 2}) : it->second;
}

Result<StreamConfig> FakeAudioHost::default_input_config(const AudioDevice& device) {
    auto it = input_configs.find(device.id);
    return it == input_configs.end() ? Result<StreamConfig>(StreamConfig{48000, 1}) : it->second;
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::open(std::shared_ptr<FakeStream> stream) {
    // A scripted error for the device wins over the config check, so a test can fail an open even
    // with a valid config.
    auto err = open_errors.find(stream->device.id);
    if (err != open_errors.end()) return Error{err->second};
    if (stream->config.channels == 0 || stream->config.sample_rate == 0) {
        return Error{"configuração de fluxo não suportada"};
    }
    {
        std::lock_guard lock(m_mutex);
        // Kept for the host's lifetime, dead or alive: streams() returns every stream ever opened
        // and live_streams filters on alive.
        m_streams.push_back(stream);
    }
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStreamHandle>(std::move(stream)));
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::open_output(const AudioDevice& device,
                                                                StreamConfig config,
                                                                OutputCallback data,
                                                                StreamErrorCallback error,
                                                                StreamRouting routing) {
    auto stream = std::make_shared<FakeStream>();
    stream->device = device;
    stream->config = config;
    stream->routing = routing;
    stream->output = std::move(data);
    stream->error = std::move(error);
    return open(std::move(stream));
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::open_input(const AudioDevice& device,
                                                               StreamConfig config,
                                                               InputCallback data,
                                                               StreamErrorCallback error,
                                                               StreamRouting routing) {
    auto stream = std::make_shared<FakeStream>();
    stream->device = device;
    stream->config = config;
    stream->input = true;
    stream->routing = routing;
    stream->capture = std::move(data);
    stream->error = std::move(error);
    return open(std::move(stream));
}

Result<std::unique_ptr<RecorderWatch>> FakeAudioHost::watch_recorders(
    const AudioDevice& device, std::function<void()> changed) {
    auto err = watch_errors.find(device.id);
    if (err != watch_errors.end()) return Error{err->second};
    auto watch = std::make_shared<Watch>();
    watch->device = device.id;
    watch->changed = std::move(changed);
    std::lock_guard lock(m_mutex);
    m_watches.push_back(watch);
    return std::unique_ptr<RecorderWatch>(std::make_unique<FakeWatchHandle>(*this, m_mutex, watch));
}

void FakeAudioHost::set_recorded(AudioDeviceId id, bool recorded) {
    // The callbacks are copied under the lock and run after it is released, because a callback
    // that calls recorded() or watches() would otherwise lock the same non-recursive mutex again.
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(m_mutex);
        m_recorded[id] = recorded;
        for (const auto& w : m_watches) {
            if (w->alive && w->device == id && w->changed) calls.push_back(w->changed);
        }
    }
    for (const auto& call : calls) call();
}

bool FakeAudioHost::recorded(AudioDeviceId id) {
    std::lock_guard lock(m_mutex);
    auto it = m_recorded.find(id);
    // A device never passed to set_recorded counts as recorded.
    return it == m_recorded.end() || it->second;
}

int FakeAudioHost::watches(AudioDeviceId id) {
    std::lock_guard lock(m_mutex);
    int count = 0;
    for (const auto& w : m_watches) count += w->alive && w->device == id;
    return count;
}

std::vector<std::shared_ptr<FakeStream>> FakeAudioHost::streams() {
    std::lock_guard lock(m_mutex);
    return m_streams;
}

std::vector<std::shared_ptr<FakeStream>> FakeAudioHost::live_streams(AudioDeviceId id) {
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<FakeStream>> out;
    for (const auto& s : m_streams) {
        if (s->alive && s->device.id == id) out.push_back(s);
    }
    return out;
}

}  // namespace fw
