/*
 * Owns the program's backends and wires them together in two phases. build runs before the event
 * loop and creates the task pool, the command dispatcher, the shell, the second-launch listener
 * and the exit hook. setup is dispatched onto the loop later: it loads the configuration, matches
 * the login item to it, creates the engine, sound, audio and device queues, starts the sound,
 * audio, serial and engine threads, and then the tray. Copies of the engine event sender go to the
 * sound thread, the audio thread, the serial reader and the virtual microphone watcher, so all of
 * them feed the one engine thread. setup relies on m_shell and m_commands from build, and
 * LoginItemAutostart relies on the m_login_item that setup fills.
 */
#include "shell/application.h"

#include "audio/audio_thread.h"
#include "platform/virtual_mic_installer.h"
#include "config/config_store.h"
#include "core/log.h"
#include "core/thread.h"
#include "device/serial_reader.h"
#include "device/serial_writer.h"
#include "device/shared_port.h"
#include "engine/engine_thread.h"
#include "sound/sound_engine.h"

namespace fw {

namespace {

// A thread that cannot start ends start-up with its text and the system's reason. The body may
// hold move-only queue ends, so it travels behind a shared pointer.
template <class Body>
Result<void> start_thread(const char* text, const std::string& name, Body body) {
    // The body moves into shared storage so the lambda handed to spawn_detached stays copyable,
    // and the thread keeps the body alive through its own copy of held.
    auto held = std::make_shared<Body>(std::move(body));
    // On failure the body never runs, and the error reads as the given text, a colon and the spawn
    // error's text.
    if (auto started = spawn_detached(name, [held] { (*held)(); }); !started) {
        return Error{std::string(text) + ": " + started.error().text};
    }
    return {};
}

// The /proc/self/exe target names the running binary even when it was started through a relative
// path. If it cannot be read, argv[0] is used, and a fixed program name when args is empty.
std::string program_path(const std::vector<std::string>& args) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.string();
    return args.empty() ? std::string("ferrowave") : args.front();
}

}  // namespace

// save_settings applies launch at login through the login item.
class Application::LoginItemAutostart final : public Autostart {
public:
    // Keeps a reference to the owning Application. The login item is read on each call because
    // setup creates it only after build has made this object.
    explicit LoginItemAutostart(Application& app) : m_app(app) {}
    Result<void> set_autostart(bool enabled) override {
        // Until setup has found an entry path, or when none exists, a settings change gets this
        // error and no file is touched.
        if (!m_app.m_login_item) return Error{"pasta pessoal não encontrada"};
        return fw::set_autostart(*m_app.m_login_item, enabled);
    }

private:
    Application& m_app;
};

Application::Application(AppContext context, Platform platform, std::vector<std::string> args,
                         SingleInstance instance)
    : m_context(std::move(context)),
      m_platform(std::move(platform)),
      m_args(std::move(args)),
      m_instance(std::move(instance)) {}

Result<void> Application::build() {
    // If the pool cannot start, build stops before anything else exists.
    auto pool = TaskPool::start(TaskPool::MIN_WORKERS);
    if (!pool) return pool.error();
    m_autostart = std::make_unique<LoginItemAutostart>(*this);
    CommandHost host;
    host.version = m_context.version;
    host.virtual_mic = m_platform.virtual_mic.get();
    host.file_manager = m_platform.file_manager.get();
    host.autostart = m_autostart.get();
    // Captures the injectors handle by value instead of this, so the check depends only on that
    // handle.
    host.accessibility_granted = [injectors = m_platform.injectors](TrustPrompt prompt) {
        return accessibility_granted(*injectors, prompt);
    };
    host.opener = m_platform.opener.get();
    host.platform = m_platform.traits;
    // The pool moves into Commands, and from here on page commands run against this host.
    m_commands = std::make_unique<Commands>(std::move(host), std::move(*pool));

    // Every page request goes through invoke into m_commands, so the commands must exist before
    // the shell.
    auto shell = m_platform.make_shell(
        [this](CommandRequest&& request) { return invoke(std::move(request)); });
    if (!shell) return shell.error();
    m_shell = std::move(*shell);
    // Second launches are served only once the shell exists, because on_second_instance shows its
    // window.
    m_instance.serve([this](SecondLaunch launch) { on_second_instance(launch); });
    // No key stays held down and no keyboard session stays open past the program.
    m_shell->on_terminate([injectors = m_platform.injectors] {
        injectors->stop_keys();
        injectors->give_back_keys();
    });
    // The window opens at the end of setup; its process loads meanwhile.
    if (!has_autostart_flag(m_args)) m_shell->prepare_editor_window();
    return {};
}

Result<void> Application::setup() {
    // There is no dock on Linux: the program shows itself through the tray and its window.
    auto config_path = config_file_path(m_context.identifier);
    if (!config_path) return config_path.error();
    // The configuration comes back together with any load error. setup goes on with loaded.config
    // either way and passes the error to AppState.
    LoadedConfig loaded = load_config(*config_path);
    m_platform.injectors->keep_state_in(config_path->parent_path());

    auto entry = autostart_entry_path();
    if (entry) {
        // The login item is matched to the saved setting at every start. A failure is logged by
        // set_autostart and does not stop setup.
        m_login_item = std::make_unique<XdgAutostart>(*entry, program_path(m_args));
        (void)set_autostart(*m_login_item, loaded.config.autostart);
    } else {
        // With no entry path there is no login item, and every later change is refused by
        // LoginItemAutostart.
        log_area("iniciar com o sistema", entry.error().text);
    }

    // Only the engine thread gets the receiving end; each producer below gets its own copy of
    // engine_tx.
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();

    auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
    // mic_device is copied here because loaded.config is later moved into the engine start. The
    // shell, clock and host pointers stay valid because run never destroys the Application.
    auto sound_body = [rx = std::move(sound_rx), tx = engine_tx, events = m_shell.get(),
                       host = m_platform.audio_host, clock = &m_clock,
                       mic = loaded.config.mic_device,
                       virtual_mic = loaded.config.virtual_mic]() mutable {
        sound_thread_main(std::move(rx), std::move(tx), *events, *host, *clock, std::move(mic),
                          virtual_mic);
    };
    if (auto started = start_thread("thread de som", "ferrowave-sound", std::move(sound_body));
        !started) {
        return started;
    }

    // The config is cloned because the original moves into the engine thread further down.
    m_state = std::make_unique<AppState>(engine_tx, sound_tx, *config_path, loaded.config.clone(),
                                         loaded.error);
    m_commands->manage(*m_state);

    // audio_tx is used twice: the copy in self_tx lets the audio thread post to itself, and the
    // original goes to the engine through EngineThreadStart.
    auto [audio_tx, audio_rx] = make_queue<AudioCommand>();
    // The microphone's mute answers a key on the deck: the audio thread is on the key path.
    auto audio_body = [host = m_platform.property_host, tx = engine_tx, self_tx = audio_tx,
                       rx = std::move(audio_rx),
                       priority = m_platform.thread_priority]() mutable {
        (void)priority->raise_current_thread();
        audio_thread_main(*host, std::move(tx), std::move(self_tx), std::move(rx));
    };
    if (auto started = start_thread("thread de áudio", "ferrowave-audio", std::move(audio_body));
        !started) {
        return started;
    }

    // Copied from AppState's sender, so the engine and the state reach the same sound thread.
    Sender<SoundCommand> engine_sound_tx = m_state->sound_tx;

    auto [device_tx, device_rx] = make_queue<DeviceCommand>();
    // A single port is shared: the writer sends the engine's device commands, and the reader posts
    // what arrives to the engine queue.
    auto port = make_shared_port();
    if (auto started = start_serial_writer(port, std::move(device_rx), m_platform.thread_priority);
        !started) {
        return started;
    }
    if (auto started = start_serial_reader(m_platform.serial_bus, port, engine_tx,
                                           m_platform.thread_priority);
        !started) {
        return started;
    }

    // The load error recorded in AppState becomes a plain flag for the engine start.
    bool config_invalid = m_state->config_error.get().has_value();

    m_runner = std::make_unique<SystemActionRunner>(*m_platform.injectors, *m_platform.opener);
    // This moves loaded.config, so nothing after this line may read it.
    EngineThreadStart start{std::move(engine_rx),    std::move(device_tx), std::move(audio_tx),
                            std::move(engine_sound_tx), std::move(loaded.config),
                            config_invalid};
    auto engine_body = [start = std::move(start), state = m_state.get(), events = m_shell.get(),
                        runner = m_runner.get(), clock = &m_clock,
                        priority = m_platform.thread_priority]() mutable {
        (void)priority->raise_current_thread();
        engine_thread_main(std::move(start), *state, *events, *runner, *clock);
    };
    // If this fails, the threads already started keep running until run ends the process on the
    // returned error.
    if (auto started = start_thread("thread do engine", "ferrowave-engine", std::move(engine_body));
        !started) {
        return started;
    }

    // A device that comes back (a restarted audio server, a re-created device) brings the
    // route back as the page's rescan does.
    m_platform.virtual_mic->keep_installed(
        [tx = engine_tx] { tx.send(engine_event::VirtualMicReady{}); });

    // The menu ids open and quit must match the ones on_tray_menu_event tests.
    TrayOptions tray_options{"main", tray_template_icon(), true, "ferrowave",
                             {{"open", "Abrir editor"}, {"quit", "Sair"}}};
    auto tray = m_shell->create_tray(tray_options,
                                     [this](const std::string& id) { on_tray_menu_event(id); });
    if (!tray) return tray.error();

    // Shows the window that build prepared, under the same --autostart condition.
    if (!has_autostart_flag(m_args)) m_shell->show_editor_window();
    return {};
}

// Whatever the second launch carried, it only brings the editor window up.
void Application::on_second_instance(const SecondLaunch&) { m_shell->show_editor_window(); }

// An id other than open or quit is ignored.
void Application::on_tray_menu_event(const std::string& id) {
    if (id == "open") {
        m_shell->show_editor_window();
    } else if (id == "quit") {
        // No key stays held, and keycodes lent to off-layout symbols go back, before the
        // process ends.
        m_platform.injectors->stop_keys();
        // Same order as the terminate hook in build: held keys are released first, then the lent
        // keycodes go back.
        m_platform.injectors->give_back_keys();
        m_shell->request_exit(0);
    }
}

// The result is the dispatcher's answer for the request.
bool Application::invoke(CommandRequest&& request) {
    return invoke_handler(*m_commands, std::move(request));
}

}  // namespace fw
