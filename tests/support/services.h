// Private test services started and stopped by PID: a session bus, PulseAudio or PipeWire, and
// Xvfb.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

using GDBusConnection = struct _GDBusConnection;
using GError = struct _GError;

namespace fw::test {

// Starts argv (looked up on PATH) with standard input on /dev/null and its output (standard
// output and error) appended to output; extra_fd, when given, becomes the child's fd 3. -1 when
// it cannot start. The child is killed when the thread that started it ends, so a test that
// dies leaves no service behind: start children from the test's own thread.
pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::filesystem::path& output = "/dev/null", int extra_fd = -1);

// SIGTERM, then SIGKILL after two seconds; reaps by pid and sets pid to -1.
void stop_child(pid_t& pid);

// Runs a shell command and returns its standard output; exit status in *status when given.
std::string run_command(const std::string& command, int* status = nullptr);
// text as one word of such a command, in single quotes.
std::string shell_quote(const std::string& text);

// A private dbus-daemon for the session bus (or, asked for, the system bus), with no service
// activation; while it lives, DBUS_SESSION_BUS_ADDRESS (DBUS_SYSTEM_BUS_ADDRESS) points at it.
// A new private connection to the bus at address, as a client of its message bus; null when it
// cannot be made (then *error, when given, says why).
GDBusConnection* connect_bus(const std::string& address, GError** error = nullptr);

class DbusSession {
public:
    enum class Bus { Session, System };
    explicit DbusSession(Bus bus = Bus::Session);
    ~DbusSession();
    DbusSession(const DbusSession&) = delete;
    DbusSession& operator=(const DbusSession&) = delete;

    bool running() const { return m_pid > 0; }
    const std::string& address() const { return m_address; }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    std::string m_address;
    std::unique_ptr<EnvGuard> m_env;
};

// The audio servers the tests run on; both speak the PulseAudio protocol.
enum class AudioServerKind { PulseAudio, PipeWire };
inline constexpr AudioServerKind every_audio_server[] = {AudioServerKind::PulseAudio,
                                                         AudioServerKind::PipeWire};
// "PulseAudio" or "PipeWire", for test names.
std::string audio_server_name(AudioServerKind kind);
void PrintTo(AudioServerKind kind, std::ostream* out);

// A private audio server: pulseaudio itself, or pipewire with wireplumber and pipewire-pulse on
// a private session bus. Its runtime and configuration folders are its own; while it lives,
// PULSE_SERVER, XDG_RUNTIME_DIR and XDG_CONFIG_HOME point at them, so libpulse, pactl, paplay
// and parecord use it, and the per-user files a test writes stay inside. Either has a null sink
// "headphones" described "Headphones" as its default sink.
class PulseServer {
public:
    // pulseaudio_args are added to pulseaudio's command line.
    explicit PulseServer(AudioServerKind kind = AudioServerKind::PulseAudio,
                         std::vector<std::string> pulseaudio_args = {});
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool running() const { return !m_pids.empty(); }
    AudioServerKind kind() const { return m_kind; }
    // Ends every process of the server, as a crash or a logout does; the session bus stays.
    void stop();
    // Starts the server again on the same socket and folders; false when it did not come up.
    bool start();
    // pactl with the given arguments; returns its output.
    std::string pactl(const std::string& args, int* status = nullptr) const;
    // Loads a null sink (norewinds=1) with a description; returns the module index.
    int load_null_sink(const std::string& name, const std::string& description) const;
    void unload_module(int index) const;
    // The index of the device with this name in "pactl list short KIND" ("sinks", "sources");
    // empty when it is not listed.
    std::string device_index(const std::string& kind, const std::string& name) const;
    // Whether a stream plays on the sink with this name.
    bool plays_on(const std::string& sink) const;
    // A microphone both servers can make: a remapped source over the monitor of a null sink
    // NAME_feed, which a test may play into. Returns the source's module index.
    int load_mic(const std::string& name, const std::string& description) const;
    const std::filesystem::path& dir() const { return m_dir.path(); }
    std::filesystem::path config_home() const { return m_dir.path() / "config"; }
    // The process that serves the protocol (pulseaudio or pipewire-pulse).
    pid_t pid() const { return m_pids.empty() ? -1 : m_pids.back(); }
    // Every process of the server, in start order.
    const std::vector<pid_t>& pids() const { return m_pids; }

private:
    bool start_pulseaudio();
    bool start_pipewire();
    // Starts one process of the server; false when it ended before ready() held.
    template <class Ready>
    bool start_process(const std::vector<std::string>& argv, const std::string& log, Ready ready);

    AudioServerKind m_kind;
    std::vector<std::string> m_pulseaudio_args;
    TempDir m_dir;
    std::vector<pid_t> m_pids;  // in start order
    std::unique_ptr<DbusSession> m_bus;
    std::unique_ptr<EnvGuard> m_server_env;
    std::unique_ptr<EnvGuard> m_runtime_env;
    std::unique_ptr<EnvGuard> m_config_env;
};

// Holds a running server stopped (SIGSTOP) while it lives; SIGCONT when it ends, however the
// test ends.
class StoppedServer {
public:
    explicit StoppedServer(pid_t pid);
    ~StoppedServer();
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;

    // Lets the server run again now.
    void resume();

private:
    pid_t m_pid;
};

// parecord on a source (a sink's monitor is "SINK.monitor"), in the source's own sample format,
// into a WAV file; stopped by pid. The constructor returns once the server lists the recording,
// so whatever the source carries afterwards is recorded.
class Recorder {
public:
    Recorder(const PulseServer& server, const std::string& source, std::filesystem::path file);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool running() const { return m_pid > 0; }
    // Stops once the file holds what the source carried up to `until` (however late parecord
    // runs), waiting at most limit for it; false when that did not happen.
    bool stop_after(std::chrono::steady_clock::time_point until,
                    std::chrono::seconds limit = std::chrono::seconds(60));
    void stop();

private:
    pid_t m_pid = -1;
    std::filesystem::path m_file;
    std::chrono::steady_clock::time_point m_started;
    std::size_t m_bytes_per_second = 0;
};

// Interleaved samples of a sound file; empty when it cannot be read.
struct Recording {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
};
Recording read_recording(const std::filesystem::path& file);

// What a recording holds between its first and last sound, with the silence that was inserted
// into it (runs of at least min_gap frames whose samples are all exactly 0) cut out: a sound
// played late but whole gives back every one of its samples, in order.
struct Audible {
    std::vector<float> samples;           // interleaved, without the inserted silence
    std::vector<std::size_t> gap_frames;  // length of each silence cut out, in order
};
Audible audible_part(const Recording& recording, std::size_t min_gap = 4);

// A private Xvfb display; DISPLAY points at it while it lives.
class XvfbServer {
public:
    explicit XvfbServer(std::vector<std::string> extra_args = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return m_pid > 0; }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::unique_ptr<EnvGuard> m_env;
};

}  // namespace fw::test
