// An in-memory AudioHost for tests: scripted devices and failures; the test drives the stream
// callbacks itself.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace fw {

struct FakeStream {
    AudioDevice device;
    StreamConfig config;
    bool input = false;
    StreamRouting routing = StreamRouting::Movable;
    OutputCallback output;
    InputCallback capture;
    StreamErrorCallback error;
    std::atomic<bool> alive{true};
    std::atomic<bool> paused{false};

    // Runs the output callback for one buffer of samples (frames x channels), handed over
    // filled with NaN; empty when the stream is stopped or paused.
    std::vector<float> render(std::size_t samples);
    // Runs the input callback with captured samples; nothing when stopped or paused.
    void feed(std::span<const float> samples);
    void report(StreamErrorKind kind, std::string text = "erro do fluxo");
};

class FakeAudioHost final : public AudioHost {
public:
    // Scripted state; tests change it freely between calls.
    std::vector<AudioDevice> device_list;
    std::optional<std::string> devices_error;
    std::optional<AudioDeviceId> default_output_id;
    std::optional<AudioDeviceId> default_input_id;
    std::map<AudioDeviceId, Result<StreamConfig>> output_configs;  // missing: 48000 Hz stereo
    std::map<AudioDeviceId, Result<StreamConfig>> input_configs;   // missing: 48000 Hz mono
    std::map<AudioDeviceId, std::string> open_errors;              // open fails with this text
    std::map<AudioDeviceId, std::string> watch_errors;  // watch_recorders fails with this text
    int output_config_reads = 0;
    int device_listings = 0;
    // What pause_releases_device() answers.
    bool pausing_releases_device = false;

    // Adds a device and returns it.
    AudioDevice add_device(std::string name, bool input, bool output);

    Result<std::vector<AudioDevice>> devices() override;
    std::optional<AudioDevice> default_output() override;
    std::optional<AudioDevice> default_input() override;
    Result<StreamConfig> default_output_config(const AudioDevice& device) override;
    Result<StreamConfig> default_input_config(const AudioDevice& device) override;
    Result<std::unique_ptr<AudioStream>> open_output(const AudioDevice& device, StreamConfig config,
                                                     OutputCallback data, StreamErrorCallback error,
                                                     StreamRouting routing) override;
    Result<std::unique_ptr<AudioStream>> open_input(const AudioDevice& device, StreamConfig config,
                                                    InputCallback data, StreamErrorCallback error,
                                                    StreamRouting routing) override;
    bool pause_releases_device() const override { return pausing_releases_device; }
    Result<std::unique_ptr<RecorderWatch>> watch_recorders(const AudioDevice& device,
                                                           std::function<void()> changed) override;

    // Whether the device's sound is recorded (at first it is), calling the changed callback of
    // every live watch on it, on the caller's thread.
    void set_recorded(AudioDeviceId id, bool recorded);
    bool recorded(AudioDeviceId id);
    // How many watches are live on the device.
    int watches(AudioDeviceId id);

    // Every stream opened so far, oldest first (stopped ones have alive false).
    std::vector<std::shared_ptr<FakeStream>> streams();
    // The live streams on the device with this id.
    std::vector<std::shared_ptr<FakeStream>> live_streams(AudioDeviceId id);

    struct Watch {
        AudioDeviceId device = 0;
        std::function<void()> changed;
        bool alive = true;  // guarded by the host's mutex
    };

private:
    std::optional<AudioDevice> find(AudioDeviceId id) const;
    Result<std::unique_ptr<AudioStream>> open(std::shared_ptr<FakeStream> stream);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<FakeStream>> m_streams;
    std::map<AudioDeviceId, bool> m_recorded;  // missing: recorded
    std::vector<std::shared_ptr<Watch>> m_watches;
};

}  // namespace fw
