/*
 * Routes each page command to its body through a fixed name table. invoke_handler finds the entry,
 * then runs the body on the calling thread or posts it to the task pool, and run_body turns any
 * exception that escapes into a failure answer. Bodies read arguments with take_arg and the
 * registered state with take_state. Both of these answer the request themselves when they fail, so
 * a body that gets nothing only returns. The answer helpers turn a result into success with null,
 * or into a failure carrying the error text or the config issue as JSON.
 */
#include "commands/dispatcher.h"

#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/config_commands.h"
#include "commands/sound_commands.h"
#include "config/config_json.h"
#include "config/json_value_source.h"
#include "core/concat.h"
#include "core/log.h"

namespace fw {

// Takes ownership of the pool. The state stays unregistered, and take_state refuses, until manage
// is called.
Commands::Commands(CommandHost host, std::unique_ptr<TaskPool> pool)
    : m_host(std::move(host)), m_pool(std::move(pool)) {}

namespace {

// Reading arguments --------------------------------------------------------------------------

template <class T>
using ArgReader = Result<T> (*)(const nlohmann::json&);

// Reads a text through the config value source, so its error wording matches the one used for
// config fields.
Result<std::string> string_from_value(const nlohmann::json& value) {
    json::ValueSource source(value);
    std::string text;
    if (!source.get_string(text, "a string")) return Error{*source.error()};
    return text;
}

// The argument under key, read as T; on failure the request is answered and nothing is given.
template <class T>
std::optional<T> take_arg(CommandRequest& request, std::string_view key, ArgReader<T> reader) {
    // args may be any JSON type, so find is only used on an object; any other type counts as a
    // missing key.
    const nlohmann::json& args = request.args;
    std::string reason;
    auto found = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || found == args.end()) {
        // For example, save_config with args {} ends up answering "invalid args `cfg` for command
        // `save_config`: command save_config missing required key cfg".
        reason = concat("command ", request.name, " missing required key ", key);
    } else {
        Result<T> read = reader(*found);
        // Success returns before the failure answer below; every other path falls through to it.
        if (read) return std::move(*read);
        reason = std::move(read.error().text);
    }
    // The request is answered here, so a caller that gets nullopt must only return and must not
    // answer again.
    request.responder.failure(
        concat("invalid args `", key, "` for command `", request.name, "`: ", reason));
    return std::nullopt;
}

// The registered state; without it the request is answered with an error text.
AppState* take_state(Commands& commands, CommandRequest& request) {
    // manage may run on another thread, so the pointer is read atomically. Until then it is null.
    AppState* state = commands.state();
    if (!state) {
        request.responder.failure(concat("state not managed for field `state` on command `",
                                         request.name, "`; setup must register it first"));
    }
    return state;
}

// Answers ------------------------------------------------------------------------------------

void answer(CommandRequest& request, const Result<void, ConfigIssue>& result) {
    // Config saves fail with a structured issue, which the page receives as JSON rather than as a
    // bare text.
    if (result) {
        request.responder.success(nullptr);
    } else {
        request.responder.failure(AnswerJson(config_issue_to_json(result.error())));
    }
}

// Takes a bare Responder so that a callback holding only a copy of the responder can answer once
// the request itself is gone.
void answer(Responder& responder, const Result<void>& result) {
    if (result) {
        responder.success(nullptr);
    } else {
        responder.failure(result.error().text);
    }
}

void answer(CommandRequest& request, const Result<void>& result) {
    answer(request.responder, result);
}

template <class T>
AnswerJson optional_json(const std::optional<T>& value) {
    // An absent value is answered as JSON null, so the page always receives a value.
    return value ? AnswerJson(*value) : AnswerJson(nullptr);
}

// The commands --------------------------------------------------------------------------------

void cmd_app_info(Commands& c, CommandRequest& r) {
    AppState* state = take_state(c, r);
    if (!state) return;
    r.responder.success(app_info_to_json(app_info(*state, c.host().version)));
}

void cmd_platform(Commands& c, CommandRequest& r) {
    r.responder.success(c.host().platform.name);
}

void cmd_get_config(Commands& c, CommandRequest& r) {
    // config_to_json gives JSON text, which is parsed back here so the answer carries a value and
    // not a quoted string.
    if (AppState* state = take_state(c, r)) {
        r.responder.success(AnswerJson::parse(config_to_json(get_config(*state))));
    }
}

void cmd_config_error(Commands& c, CommandRequest& r) {
    if (AppState* state = take_state(c, r))
        r.responder.success(optional_json(config_error(*state)));
}

void cmd_save_config(Commands& c, CommandRequest& r) {
    // The argument is read before the state, so a bad argument is reported even when the state is
    // not yet registered.
    auto cfg = take_arg<Config>(r, "cfg", config_from_value);
    if (!cfg) return;
    if (AppState* state = take_state(c, r)) answer(r, save_config(*state, std::move(*cfg)));
}

void cmd_finish_setup(Commands& c, CommandRequest& r) {
    if (AppState* state = take_state(c, r)) answer(r, finish_setup(*state));
}

void cmd_save_settings(Commands& c, CommandRequest& r) {
    auto settings = take_arg<Settings>(r, "settings", settings_from_value);
    if (!settings) return;
    AppState* state = take_state(c, r);
    if (!state) return;
    // Passes the host's autostart, which must already be set, together with the parsed settings.
    answer(r, save_settings(*state, *c.host().autostart, std::move(*settings)));
}

void cmd_reveal_config(Commands& c, CommandRequest& r) {
    AppState* state = take_state(c, r);
    if (!state) return;
    // The file manager's answer may come later, from another thread.
    reveal_config(
        *state, *c.host().file_manager,
        [responder = r.responder](Result<void> result) mutable { answer(responder, result); });
}

void cmd_device_status(Commands& c, CommandRequest& r) {
    if (AppState* state = take_state(c, r)) r.responder.success(device_status(*state));
}

void cmd_audio_outputs(Commands&, CommandRequest& r) {
    r.responder.success(audio_outputs_to_json(audio_outputs()));
}

void cmd_sound_preview(Commands& c, CommandRequest& r) {
    auto sound = take_arg<Sound>(r, "sound", sound_from_value);
    if (!sound) return;
    if (AppState* state = take_state(c, r)) {
        // Sending returns at once, and success is answered without waiting for the sound thread.
        sound_preview(state->sound_tx, std::move(*sound));
        r.responder.success(nullptr);
    }
}

void cmd_virtual_mic_ready(Commands& c, CommandRequest& r) {
    if (AppState* state = take_state(c, r)) {
        // Only forwards the event to the engine; the answer does not depend on the engine's
        // reaction.
        virtual_mic_ready(state->engine_tx);
        r.responder.success(nullptr);
    }
}

void cmd_audio_apps(Commands&, CommandRequest& r) {
    r.responder.success(audio_apps_to_json(audio_apps()));
}

void cmd_audio_inputs(Commands& c, CommandRequest& r) {
    AppState* state = take_state(c, r);
    if (!state) return;
    // Blocks this task worker for up to the sound query timeout. An empty list is still a success.
    r.responder.success(audio_inputs(state->sound_tx));
}

void cmd_virtual_mic_device(Commands& c, CommandRequest& r) {
    AppState* state = take_state(c, r);
    if (!state) return;
    // No answer from the sound thread and "no device" both reach the page as null.
    r.responder.success(optional_json(virtual_mic_device(state->sound_tx)));
}

void cmd_sound_duration(Commands&, CommandRequest& r) {
    auto path = take_arg<std::string>(r, "path", string_from_value);
    if (!path) return;
    // A missing or unreadable file answers null rather than failing.
    r.responder.success(optional_json(sound_duration(*path)));
}

void cmd_install_virtual_mic(Commands& c, CommandRequest& r) {
    // Blocks a task worker until the platform installer returns; its error text becomes the
    // failure answer.
    answer(r, c.host().virtual_mic->install());
}

void cmd_uninstall_virtual_mic(Commands& c, CommandRequest& r) {
    answer(r, c.host().virtual_mic->uninstall());
}

void cmd_accessibility_trusted(Commands& c, CommandRequest& r) {
    // Answers the result of asking the host's accessibility check.
    r.responder.success(accessibility_trusted(c.host().accessibility_granted));
}

void cmd_request_accessibility(Commands& c, CommandRequest& r) {
    // Asks for the permission and opens the platform's settings pane, then answers null without
    // waiting for the user.
    request_accessibility(c.host().accessibility_granted, c.host().opener,
                          c.host().platform.accessibility_pane);
    r.responder.success(nullptr);
}

// The table ----------------------------------------------------------------------------------

enum class Mode { Sync, Async };

struct Entry {
    std::string_view name;
    Mode mode;
    void (*body)(Commands&, CommandRequest&);
};

// The size must equal the number of entries below; more initializers than that do not compile.
constexpr std::array<Entry, 20> COMMANDS = {{
    {"app_info", Mode::Sync, cmd_app_info},
    {"platform", Mode::Sync, cmd_platform},
    {"get_config", Mode::Sync, cmd_get_config},
    {"config_error", Mode::Sync, cmd_config_error},
    {"save_config", Mode::Sync, cmd_save_config},
    {"finish_setup", Mode::Sync, cmd_finish_setup},
    {"save_settings", Mode::Sync, cmd_save_settings},
    {"reveal_config", Mode::Sync, cmd_reveal_config},
    {"device_status", Mode::Sync, cmd_device_status},
    {"audio_outputs", Mode::Sync, cmd_audio_outputs},
    {"sound_preview", Mode::Sync, cmd_sound_preview},
    {"virtual_mic_ready", Mode::Sync, cmd_virtual_mic_ready},
    {"audio_apps", Mode::Async, cmd_audio_apps},
    {"audio_inputs", Mode::Async, cmd_audio_inputs},
    {"virtual_mic_device", Mode::Async, cmd_virtual_mic_device},
    {"sound_duration", Mode::Async, cmd_sound_duration},
    {"install_virtual_mic", Mode::Async, cmd_install_virtual_mic},
    {"uninstall_virtual_mic", Mode::Async, cmd_uninstall_virtual_mic},
    {"accessibility_trusted", Mode::Async, cmd_accessibility_trusted},
    {"request_accessibility", Mode::Async, cmd_request_accessibility},
}};

// A body that meets an unusable lock (or a library failure) still answers, with the text.
void run_body(const Entry& entry, Commands& commands, CommandRequest& request) noexcept {
    // run_body is noexcept, so anything escaping here would end the process; both handlers catch
    // instead and answer with a text.
    try {
        entry.body(commands, request);
    } catch (const std::exception& e) {
        log_line(e.what());
        request.responder.failure(e.what());
    } catch (...) {
        // A thrown value that is not a std::exception carries no text, so the command name makes
        // up the message.
        log_line(concat("comando ", entry.name, " falhou"));
        request.responder.failure(concat("comando ", entry.name, " falhou"));
    }
}

}  // namespace

bool invoke_handler(Commands& commands, CommandRequest&& request) {
    const Entry* entry = nullptr;
    // A linear scan over twenty names, comparing each as an exact string.
    for (const Entry& e : COMMANDS) {
        if (e.name == request.name) entry = &e;
    }
    if (!entry) return false;
    if (entry->mode == Mode::Sync) {
        // Moving into a local means the caller's request is emptied even though the answer is
        // already sent when this returns.
        CommandRequest taken = std::move(request);
        run_body(*entry, commands, taken);
        return true;
    }
    // The request is held through a shared pointer, which keeps the lambda copyable as
    // std::function requires. The lambda captures commands by reference, which holds because the
    // pool is a member of Commands and joins its workers when destroyed.
    auto taken = std::make_shared<CommandRequest>(std::move(request));
    commands.pool().post([entry, &commands, taken] { run_body(*entry, commands, *taken); });
    return true;
}

}  // namespace fw
