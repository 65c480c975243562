// Test-only host for browser scenarios: serves the embedded editor page and the real command
// dispatcher on 127.0.0.1 and prints its address on standard output.
//
//   ferrowave-test-host CONFIG_DIR
//
// Launch at login is the real autostart entry, kept inside CONFIG_DIR:
// CONFIG_DIR/autostart/com.ferrowave.desktop.desktop. The virtual-microphone installer is the
// real one: it works on the audio server of the environment (PULSE_SERVER, XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME), where virtual_mic_device also looks.
//
// GET /...       the page's files ("/" is "/index.html")
// GET /events    Server-Sent Events for the page's subscriptions
// POST /ipc      {cmd, args} -> {"ok": value} or {"err": value}
// POST /emit     {event, payload}: emits "device-status" or "firmware" as the engine would
//
// Only requests for its own address (Host 127.0.0.1:PORT) are served, and of those with an
// Origin only the page's own: a web page open during a test run cannot reach it.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "config/config_json.h"
#include "config/config_validate.h"
#include "core/json_bounded.h"
#include "core/queue.h"
#include "core/thread.h"
#include "event_hub.h"
#include "http_server.h"
#include "platform/editor_window/bridge_message.h"
#include "platform/linux/audio/pulse_audio_host.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"
#include "shell/app_context.h"
#include "shell/autostart.h"
#include "shell/permissions.h"
#include "sound/virtual_mic_route.h"

namespace fw::host {

namespace {

using Task = std::function<void()>;

class PrintingFileManager final : public FileManager {
public:
    void reveal(const std::filesystem::path& item, Done done) override {
        std::cout << "reveal " << item.string() << std::endl;
        done(Result<void>{});
    }
};

class EntryAutostart final : public Autostart {
public:
    explicit EntryAutostart(const std::filesystem::path& dir)
        : m_item(dir / "autostart" / "com.ferrowave.desktop.desktop", program_file()) {}
    Result<void> set_autostart(bool enabled) override {
        return fw::set_autostart(m_item, enabled);
    }

private:
    static std::string program_file() {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string("ferrowave-test-host") : self.string();
    }
    XdgAutostart m_item;
};

struct Host {
    AppState& state;
    Commands& commands;
    EventHub& events;
    Sender<Task> main_tx;
    AppContext& context;
    std::string own_host;  // "127.0.0.1:PORT"
};

// The one answer of a request, carried from whichever thread gives it to the connection.
using Reply = std::pair<bool, AnswerJson>;

nlohmann::ordered_json reply_json(const Reply& reply) {
    return {{reply.first ? "ok" : "err", reply.second}};
}

// The shell's own commands, read as the window's bridge reads them.
Reply shell_command(Host& host, const std::string& cmd, const nlohmann::json& args) {
    if (cmd == CMD_LISTEN) {
        auto listen = read_listen_args(args);
        if (!listen) return {false, listen.error().text};
        return {true, host.events.listen(listen->event, listen->handler)};
    }
    if (cmd == CMD_UNLISTEN) {
        auto id = read_unlisten_args(args);
        if (!id) return {false, id.error().text};
        host.events.unlisten(*id);
        return {true, nullptr};
    }
    return {false, command_not_found_text(cmd)};
}

void handle_ipc(Host& host, const HttpRequest& request, HttpConnection& connection) {
    auto message = read_bridge_message(request.body);
    if (!message) {
        connection.reply(200, "application/json", reply_json({false, message.error().text}).dump());
        return;
    }
    const std::string cmd = message->cmd;
    Reply reply;
    if (cmd.starts_with("plugin:")) {
        reply = shell_command(host, cmd, message->args);
    } else {
        auto [reply_tx, reply_rx] = make_queue<Reply>();
        // Like the shell, hand the command to the main thread; answers of tasks come back here.
        host.main_tx.send([&host, cmd, args = std::move(message->args), reply_tx]() mutable {
            CommandRequest req{cmd, std::move(args), Responder([reply_tx](bool ok, AnswerJson v) {
                                   reply_tx.send(Reply{ok, std::move(v)});
                               })};
            if (!invoke_handler(host.commands, std::move(req))) {
                reply_tx.send(Reply{false, command_not_found_text(cmd)});
            }
        });
        auto answered = reply_rx.receive();
        if (!answered) {
            connection.reply(500, "text/plain", "no answer");
            return;
        }
        reply = std::move(*answered);
    }
    connection.reply(200, "application/json", reply_json(reply).dump());
}

void handle_emit(Host& host, const HttpRequest& request, HttpConnection& connection) {
    auto body = parse_json_bounded(request.body);
    auto emit = body ? read_emit_args(*body) : Result<EmitArgs>(body.error());
    if (!emit) {
        connection.reply(400, "text/plain", "bad message");
        return;
    }
    const std::string& event = emit->event;
    const nlohmann::ordered_json& payload = emit->payload;
    // Store what the engine thread would store before it emits.
    if (event == "device-status" && payload.is_boolean()) {
        host.state.connected = payload.get<bool>();
    } else if (event == "firmware" && payload.is_number_unsigned()) {
        host.state.firmware.set(payload.get<std::uint32_t>());
    } else if (event == "firmware" && payload.is_null()) {
        host.state.firmware.set(std::nullopt);
    }
    host.events.emit_all(event, payload);
    connection.reply(200, "application/json", "{}");
}

// Same origin only, and only for the host's own address: a name of another site that resolves
// to 127.0.0.1 (DNS rebinding) carries that name in Host.
bool allowed(const Host& host, const HttpRequest& request) {
    if (request.host != host.own_host) return false;
    return !request.origin || *request.origin == "http://" + host.own_host;
}

void handle(Host& host, const HttpRequest& request, HttpConnection& connection) {
    if (!allowed(host, request)) return connection.reply(403, "text/plain", "forbidden");
    if (request.method == "POST" && request.path == "/ipc")
        return handle_ipc(host, request, connection);
    if (request.method == "POST" && request.path == "/emit")
        return handle_emit(host, request, connection);
    if (request.method == "GET" && request.path == "/events") return host.events.stream(connection);
    if (request.method != "GET") return connection.reply(404, "text/plain", "not found");
    const std::string path = request.path == "/" ? "/index.html" : request.path;
    auto bytes = host.context.assets.lookup(path);
    if (!bytes) return connection.reply(404, "text/plain", "not found");
    connection.reply(200, mime_type_for(path), *bytes);
}

// Stands in for the sound thread: answers the two queries, ignores everything else.
void sound_responder(Receiver<SoundCommand> inbox, AudioHost& audio) {
    while (auto command = inbox.receive()) {
        if (auto* list = std::get_if<sound_command::ListInputs>(&*command)) {
            list->reply.send({"Microfone de teste"});
        } else if (auto* get = std::get_if<sound_command::GetVirtualMicDevice>(&*command)) {
            auto sink = find_virtual_mic_sink(audio);
            get->reply.send(sink ? std::optional<std::string>(sink->name) : std::nullopt);
        }
    }
}

Config initial_config(const std::filesystem::path& path, std::optional<std::string>& error) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        FILE* f = std::fopen(path.c_str(), "rb");
        std::string text;
        if (f) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        auto loaded = config_from_json(text);
        if (loaded) return *loaded;
        error = loaded.error().text;
        Config fallback = default_config();
        fallback.setup_done = true;
        return fallback;
    }
    Config config = default_config();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const std::string text = config_to_pretty_json(config);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return config;
}

int run(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "uso: ferrowave-test-host PASTA_DE_CONFIGURACAO\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Started by a browser scenario: it ends with the runner that started it, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const std::filesystem::path config_path = std::filesystem::absolute(argv[1]) / "config.json";
    std::filesystem::create_directories(config_path.parent_path());
    std::optional<std::string> config_error;
    Config config = initial_config(config_path, config_error);

    AppContext context = build_app_context(embedded_page_assets());
    auto [engine_tx, engine_rx] = make_queue<EngineEvent>();
    auto [sound_tx, sound_rx] = make_queue<SoundCommand>();
    auto [main_tx, main_rx] = make_queue<Task>();
    AppState state(engine_tx, sound_tx, config_path, config, config_error);

    std::shared_ptr<AudioHost> audio = make_pulse_audio_host();
    (void)spawn_detached("host-sound", [audio, rx = std::make_shared<Receiver<SoundCommand>>(
                                                   std::move(sound_rx))]() mutable {
        sound_responder(std::move(*rx), *audio);
    });
    (void)spawn_detached("host-engine",
                         [rx = std::make_shared<Receiver<EngineEvent>>(std::move(engine_rx))] {
                             while (rx->receive()) {
                             }
                         });

    PrintingFileManager files;
    EntryAutostart autostart(config_path.parent_path());
    CommandHost command_host;
    command_host.version = context.package.version.text();
    auto installer = make_pulse_virtual_mic();
    command_host.virtual_mic = installer.get();
    command_host.file_manager = &files;
    command_host.autostart = &autostart;
    command_host.accessibility_granted = [](TrustPrompt) { return true; };
    command_host.platform = LINUX_TRAITS;
    auto pool = TaskPool::start(4);
    if (!pool) {
        std::cerr << pool.error().text << "\n";
        return 1;
    }
    Commands commands(std::move(command_host), std::move(*pool));
    commands.manage(state);

    EventHub events;
    auto server = HttpServer::listen();
    if (!server) {
        std::cerr << server.error().text << "\n";
        return 1;
    }
    Host host{state,   commands, events,
              main_tx, context,  "127.0.0.1:" + std::to_string(server->port())};
    std::cout << "http://127.0.0.1:" << server->port() << "/" << std::endl;
    (void)spawn_detached("host-http", [&host, srv = *server]() mutable {
        srv.serve([&host](const HttpRequest& r, HttpConnection& c) { handle(host, r, c); });
    });

    // The main thread delivers the commands, as the shell's main thread does.
    while (auto task = main_rx.receive()) (*task)();
    return 0;
}

}  // namespace

}  // namespace fw::host

int main(int argc, char** argv) { return fw::host::run(argc, argv); }
