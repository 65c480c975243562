/*
 * Starts and stops the helper processes tests run against: a private D-Bus daemon, a PulseAudio or
 * PipeWire sound server with a null sink called headphones, an Xvfb display, and a parecord
 * recorder, and can freeze a process with SIGSTOP. Every child starts through spawn_child, which
 * reports a failed exec back through a close-on-exec pipe. The servers use stop_child, which sends
 * SIGTERM and falls back to SIGKILL after about two seconds. Each server waits for readiness with
 * wait_until, which gives up early when the child exits. The bus and display publish their
 * addresses through an EnvGuard that is reset before their child is stopped.
 */
#include "support/services.h"

#include "support/watchdog.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib.h>
#include <sndfile.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to execve, so a child gets this process's current environment, including whatever
// EnvGuards have set.
extern char** environ;

namespace fw::test {

namespace {

// Polls ready every 20 ms for at most 250 tries, about five seconds. It returns false as soon as
// pid has exited, and that waitpid reaps it.
template <class Ready>
bool wait_until(Ready ready, pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        if (ready()) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The program's path as execvp would find it, looked up before fork.
std::string find_program(const std::string& name) {
    // A name with a slash is used as it is, as execvp would. Otherwise PATH is searched here in
    // the parent, because the child may only make async-signal-safe calls after fork. When nothing
    // is found the bare name is kept, so execve fails and its errno comes back.
    if (name.find('/') != std::string::npos) return name;
    gchar* found = g_find_program_in_path(name.c_str());
    std::string path = found ? found : name;
    g_free(found);
    return path;
}

// write_file, making the folders on the way.
void write_config(const std::filesystem::path& path, const std::string& text) {
    // create_directories does not fail when the folders already exist, so several configs can go
    // under one folder.
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
}

}  // namespace

// Returns the child's PID, or -1 when argv is empty, /dev/null or output cannot be opened, pipe2
// or fork fails, or exec fails. extra_fd, when not negative, becomes descriptor 3 in the child.
pid_t spawn_child(const std::vector<std::string>& argv, const std::filesystem::path& output,
                  int extra_fd) {
    if (argv.empty()) return -1;
    const std::string program = find_program(argv[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Every descriptor is opened close-on-exec, so the program keeps only what dup2 installs as 0,
    // 1, 2 and 3; dup2 clears that flag on its copy.
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The child writes errno here when exec fails; a successful exec closes it.
    int failure[2] = {-1, -1};
    pid_t pid = -1;
    // The process forks only when all three opened. Otherwise pid stays -1, and the cleanup below
    // still closes whatever did open.
    if (input >= 0 && out >= 0 && ::pipe2(failure, O_CLOEXEC) == 0) {
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on. A test that dies, even by SIGKILL,
            // takes the child with it, so nothing it started lingers for the next test to meet.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal only covers a parent that dies after prctl. If the parent died
            // between fork and prctl, the child has already been reparented, getppid differs, and
            // it quits.
            if (::getppid() != parent) ::_exit(127);
            ::dup2(input, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // dup2 of a descriptor onto itself leaves its close-on-exec flag set, so when extra_fd
            // is already 3 the flag is cleared with fcntl instead.
            if (extra_fd == 3) ::fcntl(3, F_SETFD, 0);
            else if (extra_fd >= 0) ::dup2(extra_fd, 3);
            ::execve(program.c_str(), args.data(), environ);
            // Reached only when execve failed; errno is saved before write can change it.
            const int error = errno;
            (void)!::write(failure[1], &error, sizeof error);
            ::_exit(127);
        }
    }
    // The parent closes its write end, so the read below sees end of file once the child's copy
    // closes on exec.
    if (failure[1] >= 0) ::close(failure[1]);
    if (pid > 0) {
        int error = 0;
        ssize_t n;
        // Blocks until the child has either exec'd (read returns 0) or written its errno. EINTR is
        // retried, so a signal is not taken as success.
        while ((n = ::read(failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        // A failed exec is reaped here and reported as -1, so callers never get a PID for a
        // program that did not run.
        if (n > 0) {
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // failure[0] stays -1 when pipe2 failed, so only descriptors that were opened get closed.
    for (int fd : {input, out, failure[0]}) {
        if (fd >= 0) ::close(fd);
    }
    return pid;
}

// Takes pid by reference and sets it to -1 once reaped, so a second call, as from a destructor,
// does nothing. SIGTERM gets 100 polls of 20 ms, about two seconds, before SIGKILL and a blocking
// wait.
void stop_child(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Wraps text in single quotes for sh. Each embedded quote becomes '\'', which closes the quotes,
// adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Returns the command's whole standard output, run through popen's shell. status gets the exit
// code, or -1 when popen fails or a signal ended the command. The WaitNote tells the watchdog
// which command is being waited on.
std::string run_command(const std::string& command, int* status) {
    WaitNote note("the command " + command);
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Authenticates as a client and registers with the bus, so the connection gets a unique name;
// returns null and fills error on failure.
GDBusConnection* connect_bus(const std::string& address, GError** error) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

// Writes a bus config that listens on a socket in m_dir and allows every send, own and eavesdrop,
// then starts dbus-daemon. When the daemon cannot start, m_address stays empty and no variable is
// set.
DbusSession::DbusSession(Bus bus) {
    auto socket = m_dir.path() / "bus";
    auto config = m_dir.path() / "session.conf";
    const std::string type = bus == Bus::System ? "system" : "session";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>" + type + "</type><listen>unix:path=" +
            socket.string() +
            "</listen><auth>EXTERNAL</auth>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // With --nofork the daemon stays the spawned child, so the PID stop_child gets is the daemon's
    // own.
    m_pid = spawn_child({"dbus-daemon", "--config-file=" + config.string(), "--nofork"},
                        m_dir.path() / "dbus.log");
    if (m_pid <= 0) return;
    if (!wait_until([&] { return std::filesystem::exists(socket); }, m_pid)) {
        stop_child(m_pid);
        return;
    }
    // The address is set only once the socket file exists. m_env points the session or system bus
    // variable at it for the object's lifetime.
    m_address = "unix:path=" + socket.string();
    m_env = std::make_unique<EnvGuard>(
        bus == Bus::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", m_address);
}

DbusSession::~DbusSession() {
    // The variable is restored before the daemon goes.
    m_env.reset();
    stop_child(m_pid);
}

std::string audio_server_name(AudioServerKind kind) {
    return kind == AudioServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

void PrintTo(AudioServerKind kind, std::ostream* out) { *out << audio_server_name(kind); }

// The runtime folder is made owner-only. PULSE_SERVER, XDG_RUNTIME_DIR and XDG_CONFIG_HOME all
// point into m_dir. PipeWire's pulse server listens at runtime/pulse/native; PulseAudio listens at
// runtime/native, as default.pa below says.
PulseServer::PulseServer(AudioServerKind kind, std::vector<std::string> pulseaudio_args)
    : m_kind(kind), m_pulseaudio_args(std::move(pulseaudio_args)) {
    const auto runtime = m_dir.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(config_home());
    const auto socket = kind == AudioServerKind::PipeWire ? runtime / "pulse" / "native"
                                                          : runtime / "native";
    m_runtime_env = std::make_unique<EnvGuard>("XDG_RUNTIME_DIR", runtime.string());
    m_server_env = std::make_unique<EnvGuard>("PULSE_SERVER", "unix:" + socket.string());
    m_config_env = std::make_unique<EnvGuard>("XDG_CONFIG_HOME", config_home().string());
    if (kind == AudioServerKind::PipeWire) {
        // PipeWire gets a private session bus of its own. If that bus fails, the constructor
        // returns without starting any server.
        m_bus = std::make_unique<DbusSession>();
        if (!m_bus->running()) return;
        // No sound card, camera or Bluetooth here: the session manager need not look for them.
        write_config(config_home() / "wireplumber" / "main.lua.d" / "51-no-devices.lua",
                   "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                   "libcamera_monitor.enabled = false\n");
        write_config(config_home() / "wireplumber" / "bluetooth.lua.d" / "51-no-devices.lua",
                   "bluez_monitor.enabled = false\n");
        // The headphones are the daemon's own object: PipeWire 0.3 runs the start-up commands of
        // one drop-in of its PulseAudio server only, and the tests' drop-ins go there.
        write_config(config_home() / "pipewire" / "pipewire.conf.d" / "headphones.conf",
                     "context.objects = [\n"
                     "    { factory = adapter args = { factory.name = support.null-audio-sink "
                     "node.name = headphones node.description = Headphones "
                     "media.class = Audio/Sink audio.position = [ FL FR ] "
                     "object.linger = true } }\n"
                     "]\n");
    } else {
        // PulseAudio runs this script only (-n skips its default one): an anonymous native socket
        // at the path above, and a headphones null sink that becomes the default.
        write_config(m_dir.path() / "default.pa",
                   "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                       socket.string() +
                       "\n"
                       "load-module module-null-sink sink_name=headphones norewinds=1 "
                       "sink_properties=device.description=Headphones\n"
                       "set-default-sink headphones\n");
    }
    start();
}

PulseServer::~PulseServer() { stop(); }

template <class Ready>
bool PulseServer::start_process(const std::vector<std::string>& argv, const std::string& log,
                                Ready ready) {
    // The PID is recorded before the wait, so stop() also ends a child that never became ready.
    pid_t pid = spawn_child(argv, m_dir.path() / log);
    if (pid <= 0) return false;
    m_pids.push_back(pid);
    return wait_until(ready, pid);
}

bool PulseServer::start() {
    if (running()) return true;
    // HOME and XDG_STATE_HOME point into m_dir only while the children start; they inherit the
    // environment at fork. When start fails, every child started so far is stopped.
    EnvGuard home("HOME", m_dir.path().string());
    EnvGuard state("XDG_STATE_HOME", (m_dir.path() / "state").string());
    EnvGuard pipewire_runtime("PIPEWIRE_RUNTIME_DIR", std::nullopt);
    EnvGuard pipewire_remote("PIPEWIRE_REMOTE", std::nullopt);
    const bool up = m_kind == AudioServerKind::PipeWire ? start_pipewire() : start_pulseaudio();
    if (!up) stop();
    return up;
}

bool PulseServer::start_pulseaudio() {
    std::vector<std::string> argv = {"pulseaudio", "-n", "-F",
                                     (m_dir.path() / "default.pa").string(), "--daemonize=no",
                                     "--exit-idle-time=-1", "--disallow-exit",
                                     "--use-pid-file=no", "--system=false", "--disable-shm=yes"};
    // Extra arguments come after the defaults.
    argv.insert(argv.end(), m_pulseaudio_args.begin(), m_pulseaudio_args.end());
    // Ready once pactl info exits with 0, meaning the server answers at PULSE_SERVER.
    return start_process(argv, "pulseaudio.log", [&] {
                             int status = -1;
                             run_command("pactl info >/dev/null 2>&1", &status);
                             return status == 0;
                         });
}

// pipewire, wireplumber and pipewire-pulse start in that order, each after the previous is ready.
// wireplumber counts as ready at once; the last check covers it.
bool PulseServer::start_pipewire() {
    if (!m_bus || !m_bus->running()) return false;
    const auto runtime = m_dir.path() / "runtime";
    if (!start_process({"pipewire"}, "pipewire.log",
                       [&] { return std::filesystem::exists(runtime / "pipewire-0"); })) {
        return false;
    }
    if (!start_process({"wireplumber"}, "wireplumber.log", [] { return true; })) return false;
    // Ready once the headphones are the default sink: the session manager has then run.
    return start_process({"pipewire-pulse"}, "pipewire-pulse.log", [&] {
        int status = -1;
        const std::string sink = run_command("pactl get-default-sink 2>/dev/null", &status);
        // pactl prints the sink name with a newline, hence the comparison with "headphones\n".
        return status == 0 && sink == "headphones\n";
    });
}

void PulseServer::stop() {
    // Stops in reverse start order, so pipewire-pulse and wireplumber go before the pipewire they
    // depend on.
    for (auto it = m_pids.rbegin(); it != m_pids.rend(); ++it) stop_child(*it);
    m_pids.clear();
}

std::string PulseServer::pactl(const std::string& args, int* status) const {
    // Standard error is merged in, so error text reaches the callers' parsing too.
    return run_command("pactl " + args + " 2>&1", status);
}

// The shell turns each backslash-quote into a literal quote, so for a description without spaces
// pactl receives sink_properties="device.description='…'". stoi reads the module index pactl
// prints; output that does not start with a number gives -1.
int PulseServer::load_null_sink(const std::string& name, const std::string& description) const {
    std::string out = pactl("load-module module-null-sink sink_name=" + name +
                            " norewinds=1 sink_properties=\\\"device.description=\\\'" +
                            description + "\\\'\\\"");
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

int PulseServer::load_mic(const std::string& name, const std::string& description) const {
    // The microphone is a null sink called name_feed plus a remap source named name on its
    // monitor. The index returned is the remap module's, so unloading it leaves the feed sink
    // loaded.
    if (load_null_sink(name + "_feed", description + " Feed") < 0) return -1;
    std::string out = pactl("load-module module-remap-source master=" + name +
                            "_feed.monitor source_name=" + name +
                            " source_properties=\\\"device.description=\\\'" + description +
                            "\\\'\\\"");
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

void PulseServer::unload_module(int index) const { pactl("unload-module " + std::to_string(index)); }

// Returns the first column of the first line of `pactl list short kind` whose second column equals
// name, or "" when none does.
std::string PulseServer::device_index(const std::string& kind, const std::string& name) const {
    std::istringstream lines(pactl("list short " + kind));
    std::string line, index, found;
    while (std::getline(lines, line)) {
        std::istringstream(line) >> index >> found;
        if (found == name) return index;
    }
    return "";
}

// True when any sink input's second column, its sink index, equals the named sink's index; false
// also when the sink does not exist.
bool PulseServer::plays_on(const std::string& sink) const {
    const std::string index = device_index("sinks", sink);
    if (index.empty()) return false;
    // "N SINK CLIENT DRIVER SPEC" for each sink input.
    std::istringstream inputs(pactl("list short sink-inputs"));
    std::string line;
    while (std::getline(inputs, line)) {
        std::string input, on;
        std::istringstream(line) >> input >> on;
        if (on == index) return true;
    }
    return false;
}

// The process stays frozen for the object's lifetime. The destructor or resume sends SIGCONT.
StoppedServer::StoppedServer(pid_t pid) : m_pid(pid) {
    if (m_pid <= 0) return;
    kill(m_pid, SIGSTOP);
    // The signal takes effect when the process is next scheduled; wait until it has.
    const std::string stat = "/proc/" + std::to_string(m_pid) + "/stat";
    wait_until(
        [&] {
            std::ifstream in(stat);
            std::string line;
            std::getline(in, line);
            // The state letter comes right after ") " that ends the command name. rfind finds the
            // last ')' even when the name holds parentheses. 'T' means stopped.
            const auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
        },
        m_pid);
}

StoppedServer::~StoppedServer() { resume(); }

void StoppedServer::resume() {
    if (m_pid > 0) kill(m_pid, SIGCONT);
    // m_pid is cleared, so the destructor does not send SIGCONT a second time.
    m_pid = -1;
}

// Records in the source's own format, taken from its line in the short listing. Example: "s16le
// 2ch 44100Hz" gives 2-byte samples, 2 channels and 44100 Hz, so 176400 bytes a second.
Recorder::Recorder(const PulseServer& server, const std::string& source, std::filesystem::path file)
    : m_file(std::move(file)) {
    // "N name module s16le 2ch 44100Hz STATE" for each source.
    std::istringstream sources(server.pactl("list short sources"));
    std::string line, format, channels, rate;
    while (std::getline(sources, line)) {
        std::istringstream fields(line);
        std::string index, name, module;
        fields >> index >> name >> module >> format >> channels >> rate;
        if (name == source) break;
        // format is cleared on every line that does not match, so it is empty after the loop when
        // the source is not listed, and parecord is never started.
        format.clear();
    }
    if (format.empty()) return;
    channels = channels.substr(0, channels.find("ch"));
    rate = rate.substr(0, rate.find("Hz"));
    // A format containing 32, such as s32le or float32le, counts 4 bytes a sample; every other
    // format counts 2.
    const int sample_bytes = format.find("32") != std::string::npos ? 4 : 2;
    m_bytes_per_second = static_cast<std::size_t>(std::stoi(rate) * std::stoi(channels)) *
                         static_cast<std::size_t>(sample_bytes);
    // Taken before parecord starts, so the file never holds less than the time since then says.
    m_started = std::chrono::steady_clock::now();
    m_pid = spawn_child({"parecord", "--latency-msec=20", "-d", source, "--format=" + format,
                         "--channels=" + channels, "--rate=" + rate, "--file-format=wav",
                         m_file.string()});
    if (m_pid <= 0) return;
    // The source output is recognised by parecord's PID among its properties.
    const std::string owner = "application.process.id = \"" + std::to_string(m_pid) + "\"";
    const bool listed = wait_until(
        [&] { return server.pactl("list source-outputs").find(owner) != std::string::npos; },
        m_pid);
    // Listed is not yet linked on PipeWire: wait until data flows (20 ms after the header).
    const std::uintmax_t flowing = 44 + m_bytes_per_second / 50;
    const bool recording = listed && wait_until(
                                         [&] {
                                             std::error_code error;
                                             return std::filesystem::file_size(m_file, error) >=
                                                    flowing;
                                         },
                                         m_pid);
    // If parecord was never listed or no data arrived, it is stopped here.
    if (!recording) stop();
}

Recorder::~Recorder() { stop(); }

// Waits until the file holds the header plus all audio from m_started to until, or the limit
// passes, then stops parecord. Returns whether that much arrived. For 1.5 s at 176400 bytes a
// second it wants 264600 + 44 = 264644 bytes.
bool Recorder::stop_after(std::chrono::steady_clock::time_point until, std::chrono::seconds limit) {
    const double seconds = std::chrono::duration<double>(until - m_started).count();
    const auto wanted = static_cast<std::uintmax_t>(seconds * m_bytes_per_second) + 44;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool whole = false;
    while (m_pid > 0 && !whole && std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        whole = std::filesystem::file_size(m_file, error) >= wanted;
        if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return whole;
}

void Recorder::stop() {
    if (m_pid <= 0) return;
    // SIGINT lets parecord finish the file's header.
    kill(m_pid, SIGINT);
    // The wait blocks until parecord has exited, so the header is complete before anyone reads the
    // file.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// Reads every frame as interleaved floats and trims to the frames actually read. An unreadable
// file gives a Recording with no samples.
Recording read_recording(const std::filesystem::path& file) {
    Recording out;
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_float(f, out.samples.data(), info.frames);
    out.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0) * info.channels));
    sf_close(f);
    return out;
}

// Drops leading and trailing silence, where every channel is exactly 0. Inside, a silence shorter
// than min_gap is kept, and a longer one is replaced by its length in gap_frames. With min_gap 3,
// frames 0 0 A 0 B 0 0 0 C 0 give samples A 0 B C and gaps {3}.
Audible audible_part(const Recording& recording, std::size_t min_gap) {
    Audible out;
    const auto channels = static_cast<std::size_t>(recording.channels);
    if (channels == 0) return out;
    const std::size_t frames = recording.samples.size() / channels;
    auto silent = [&](std::size_t frame) {
        for (std::size_t c = 0; c < channels; ++c) {
            if (recording.samples[frame * channels + c] != 0.0f) return false;
        }
        return true;
    };
    std::size_t first = 0;
    while (first < frames && silent(first)) ++first;
    std::size_t end = frames;
    while (end > first && silent(end - 1)) --end;
    for (std::size_t f = first; f < end;) {
        std::size_t run = 0;
        while (f + run < end && silent(f + run)) ++run;
        if (run >= min_gap) {
            out.gap_frames.push_back(run);
            f += run;
            continue;
        }
        // A short silence is copied whole, or one sound frame when there is no silence, so f
        // always advances.
        const std::size_t keep = std::max<std::size_t>(run, 1);
        const auto from = recording.samples.begin() + static_cast<std::ptrdiff_t>(f * channels);
        out.samples.insert(out.samples.end(), from,
                           from + static_cast<std::ptrdiff_t>(keep * channels));
        f += keep;
    }
    return out;
}

XvfbServer::XvfbServer(std::vector<std::string> extra_args) {
    // Xvfb picks a free display itself and writes its number to the descriptor we give it,
    // so tests running side by side never race for the same display.
    int pipe_fds[2];
    // The pipe's write end becomes descriptor 3 in Xvfb through spawn_child's extra_fd, matching
    // -displayfd 3.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    // Without -noreset the server resets whenever its last client leaves, and a client that
    // connects during the reset is dropped.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0",
                                     "1280x1024x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    m_pid = spawn_child(argv, "/dev/null", pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    {
        // The read blocks until a newline or end of file; the note tells the watchdog what is
        // being waited on.
        WaitNote note("Xvfb to write its display number");
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    }
    ::close(pipe_fds[0]);
    // When Xvfb fails to start or names no display, m_display stays empty and DISPLAY is left
    // alone.
    if (m_pid <= 0 || number.empty()) {
        stop_child(m_pid);
        return;
    }
    m_display = ":" + number;
    m_env = std::make_unique<EnvGuard>("DISPLAY", m_display);
}

XvfbServer::~XvfbServer() {
    // DISPLAY is restored before Xvfb is stopped.
    m_env.reset();
    stop_child(m_pid);
}

}  // namespace fw::test
