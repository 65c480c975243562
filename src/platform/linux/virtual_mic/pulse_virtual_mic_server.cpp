/*
 * Builds the exact module arguments and drop-in text for an owner, reads the server's kind,
 * modules, sinks and sources into a ServerView, and decides from that view which devices belong to
 * the owner. Ownership takes two steps: owned_modules picks the modules whose name and argument
 * string match, byte for byte, what this code would load, and is_ours then accepts a device of
 * such a module only if it carries the owner's token or is the sink's monitor. Each server call
 * builds a request on the session's loop, a libpulse callback fills it and calls
 * finish_pulse_request, and session.finish waits for that answer. Failures come back as a
 * VirtualMicFailure holding a user text and a log detail.
 */
#include "platform/linux/virtual_mic/pulse_virtual_mic_server.h"

#include <algorithm>
#include <type_traits>

#include "core/concat.h"
#include "platform/linux/virtual_mic/pulse_virtual_mic.h"

namespace fw {

namespace {

// Property key written by device_properties and read back by on_device into DeviceEntry::owner;
// both sides must use the same key, or no device is ever recognized as ours.
constexpr const char* OWNER_PROPERTY = "ferrowave.owner";

// User texts that server_failure picks for a timeout or a dropped connection; REFUSED_REQUEST
// covers every other refusal in look_at_server.
const char* const SLOW_SERVER = "o servidor de áudio não respondeu a tempo";
const char* const LOST_SERVER = "a conexão com o servidor de áudio caiu";
const char* const REFUSED_REQUEST = "o servidor de áudio recusou o pedido";

// The master that virtual_mic_source_arguments remaps; with VIRTUAL_MIC_SINK as shown, it is
// "ferrowave_mic.monitor".
std::string monitor_name() { return std::string(VIRTUAL_MIC_SINK) + ".monitor"; }

// Both modules get this same string, so the sink and the input share one description and one
// token; with an empty token no OWNER_PROPERTY is written at all.
std::string device_properties(const VirtualMicOwner& owner) {
    const std::string description = "device.description=\"ferrowave Mic\"";
    if (owner.token.empty()) return description;  // as earlier versions wrote them
    // Ranked below any other device, so that no server makes ours a default when the user's
    // own go away: PulseAudio ranks a device by its class, and "modem" adds nothing (the icon
    // is then named, or it would be a modem's); PipeWire takes the priorities as given.
    return description +
           " device.class=modem device.icon_name=audio-input-microphone"
           " priority.session=-2147483648 priority.driver=-2147483648 " +
           OWNER_PROPERTY + "=" + owner.token;
}

// A text inside double quotes for PipeWire's configuration files.
std::string spa_string(std::string_view text) {
    std::string out = "\"";
    // Only double quotes and backslashes get a backslash before them, so a"b becomes "a\"b"; every
    // other character passes unchanged.
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The module check comes first, so a device on a module whose arguments differ is never ours,
// whatever its name or token. With an empty owner token, a device that lacks the property matches,
// because on_device stores an absent property as an empty string.
bool is_ours(const DeviceEntry& device, const OwnedModules& ours, const VirtualMicOwner& owner) {
    if (!ours.has(device.module)) return false;
    // A monitor is its sink's own; the sink and the input carry the owner's token.
    return (!device.sink && device.name == monitor_name()) || device.owner == owner.token;
}

// Each of look_at_server's four requests gets a fresh ViewRequest, and all of them point at the
// same view.
struct ViewRequest : PulseRequest {
    ServerView* view = nullptr;
};

void on_server_kind(pa_context* context, const pa_server_info* info, void* userdata) noexcept {
    auto* request = static_cast<ViewRequest*>(userdata);
    // Any server name containing "PipeWire" counts; a null name leaves pipewire false but still
    // succeeds, and only a null info fails the request.
    request->view->pipewire =
        info && info->server_name &&
        std::string_view(info->server_name).find("PipeWire") != std::string_view::npos;
    finish_pulse_request(*request, context, info != nullptr);
}

// libpulse calls this once per module with eol 0, then once more with eol > 0 at the end of the
// list or eol < 0 on an error; calls that arrive after the request is done are ignored.
void on_module(pa_context* context, const pa_module_info* info, int eol, void* userdata) noexcept {
    auto* request = static_cast<ViewRequest*>(userdata);
    if (request->done) return;
    try {
        if (eol == 0 && info) {
            request->view->modules.push_back(
                {info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
            return;
        }
    } catch (...) {
        // A failed push_back becomes an error end, so no exception leaves this noexcept C
        // callback.
        eol = -1;
    }
    // Only a real end of list counts as success; eol 0 with a null info also ends in failure.
    finish_pulse_request(*request, context, eol > 0);
}

// One callback serves both lists: the sink flag comes from the info type it is instantiated with,
// and a missing owner property is stored as an empty string.
template <class Info>
void on_device(pa_context* context, const Info* info, int eol, void* userdata) noexcept {
    auto* request = static_cast<ViewRequest*>(userdata);
    if (request->done) return;
    try {
        if (eol == 0 && info) {
            const char* owner = pa_proplist_gets(info->proplist, OWNER_PROPERTY);
            request->view->devices.push_back({std::is_same_v<Info, pa_sink_info>,
                                              info->name ? info->name : "", info->owner_module,
                                              owner ? owner : ""});
            return;
        }
    } catch (...) {
        eol = -1;
    }
    finish_pulse_request(*request, context, eol > 0);
}

struct LoadRequest : PulseRequest {
    // Stays PA_INVALID_INDEX until on_loaded stores the index of the new module.
    std::uint32_t index = PA_INVALID_INDEX;
};

void on_loaded(pa_context* context, std::uint32_t index, void* userdata) noexcept {
    auto* request = static_cast<LoadRequest*>(userdata);
    request->index = index;
    // libpulse reports a failed load as PA_INVALID_INDEX, so that value alone decides the outcome.
    finish_pulse_request(*request, context, index != PA_INVALID_INDEX);
}

// Each server call gets its own request bound to the session's loop, so one call's answer never
// fills another's request.
template <class Request>
Request request_on(PulseSession& session) {
    Request r;
    r.loop = session.loop();
    return r;
}

}  // namespace

// owned_modules compares these exact strings with the arguments of loaded modules, so any change
// in wording, order or spacing makes modules that were loaded with the old text unrecognized.
std::string virtual_mic_sink_arguments(const VirtualMicOwner& owner) {
    return concat("sink_name=", VIRTUAL_MIC_SINK, " norewinds=1 sink_properties='",
                  device_properties(owner), "'");
}

// The input's master is the sink's monitor, which is why the drop-in loads the sink first.
std::string virtual_mic_source_arguments(const VirtualMicOwner& owner) {
    return concat("source_name=", VIRTUAL_MIC_SOURCE, " master=", monitor_name(),
                  " source_properties='", device_properties(owner), "'");
}

std::string virtual_mic_drop_in_text(const VirtualMicOwner& owner) {
    // nofail: a module the server refuses must not stop the server itself from starting. The
    // input comes last: PipeWire 0.3's server runs no later drop-in, the user's own included,
    // after one whose last command is a null sink (its load is still going on).
    auto command = [](const char* module, const std::string& arguments) {
        // Each entry joins the module name and its arguments into one string that spa_string
        // quotes.
        return "    { cmd = \"load-module\" args = " +
               spa_string(std::string(module) + " " + arguments) + " flags = [ \"nofail\" ] }\n";
    };
    return "# The ferrowave virtual microphone, loaded at the server's start. ferrowave removes\n"
           "# this file when the virtual microphone is removed.\n"
           "pulse.cmd = [\n" +
           command(VIRTUAL_MIC_SINK_MODULE, virtual_mic_sink_arguments(owner)) +
           command(VIRTUAL_MIC_SOURCE_MODULE, virtual_mic_source_arguments(owner)) + "]\n";
}

bool OwnedModules::has(std::uint32_t module) const {
    return std::find(sinks.begin(), sinks.end(), module) != sinks.end() ||
           std::find(sources.begin(), sources.end(), module) != sources.end();
}

// Every matching module is collected, not only the first, so duplicates are all counted as owned;
// a module loaded by hand with the identical text counts too.
OwnedModules owned_modules(const ServerView& view, const VirtualMicOwner& owner) {
    OwnedModules ours;
    const std::string sink = virtual_mic_sink_arguments(owner);
    const std::string source = virtual_mic_source_arguments(owner);
    for (const ModuleEntry& m : view.modules) {
        if (m.name == VIRTUAL_MIC_SINK_MODULE && m.argument == sink) ours.sinks.push_back(m.index);
        if (m.name == VIRTUAL_MIC_SOURCE_MODULE && m.argument == source) {
            ours.sources.push_back(m.index);
        }
    }
    return ours;
}

// Checks the sink name, the input name and the monitor name in that order, and for each returns
// the first listed device of that name that is_ours rejects. For example, an unrelated null sink
// named ferrowave_mic gives a failure naming the output together with its module's index, name and
// arguments.
std::optional<VirtualMicFailure> virtual_mic_name_taken(const ServerView& view,
                                                        const VirtualMicOwner& owner) {
    const OwnedModules ours = owned_modules(view, owner);
    for (const std::string& name :
         {std::string(VIRTUAL_MIC_SINK), std::string(VIRTUAL_MIC_SOURCE), monitor_name()}) {
        for (const DeviceEntry& device : view.devices) {
            if (device.name != name || is_ours(device, ours, owner)) continue;
            // This placeholder stays when no listed module has the device's owner_module index.
            std::string module = "sem módulo";
            for (const ModuleEntry& m : view.modules) {
                if (m.index == device.module) {
                    module = concat("módulo ", m.index, " ", m.name, " ", m.argument);
                }
            }
            return VirtualMicFailure{
                "já existe um dispositivo chamado " + name + " que não é do ferrowave",
                concat(device.sink ? "saída " : "entrada ", name, ": ", module)};
        }
    }
    return std::nullopt;
}

// Needs an owned sink named VIRTUAL_MIC_SINK and an owned source named VIRTUAL_MIC_SOURCE; the
// monitor is not checked.
bool virtual_mic_listed(const ServerView& view, const VirtualMicOwner& owner) {
    const OwnedModules ours = owned_modules(view, owner);
    bool sink = false;
    bool source = false;
    for (const DeviceEntry& d : view.devices) {
        if (!is_ours(d, ours, owner)) continue;
        sink = sink || (d.sink && d.name == VIRTUAL_MIC_SINK);
        source = source || (!d.sink && d.name == VIRTUAL_MIC_SOURCE);
    }
    return sink && source;
}

// An empty OwnedModules always counts as gone, because has never matches anything.
bool devices_gone(const ServerView& view, const OwnedModules& modules) {
    return std::none_of(view.devices.begin(), view.devices.end(),
                        [&](const DeviceEntry& d) { return modules.has(d.module); });
}

VirtualMicFailure server_failure(int code, std::string refused, std::string_view doing) {
    // A zero code still reports a failure: it becomes PA_ERR_UNKNOWN both for the choice of text
    // and for pa_strerror.
    if (code == 0) code = PA_ERR_UNKNOWN;
    std::string detail = concat(doing, ": ", pa_strerror(code));
    switch (code) {
        case PA_ERR_TIMEOUT:
            return {SLOW_SERVER, std::move(detail)};
        case PA_ERR_CONNECTIONTERMINATED:
            return {LOST_SERVER, std::move(detail)};
        default:
            return {std::move(refused), std::move(detail)};
    }
}

VirtualMicResult<> connect_virtual_mic_session(PulseSession& session) {
    if (session.connect()) return {};
    // Still connecting when the wait ended: a server is there but does not answer.
    if (session.alive()) return server_failure(PA_ERR_TIMEOUT, "", "conectar");
    pa_context* context = session.context();
    // With no context at all, or a refused, invalid-server or no-entity code, no server counts as
    // present; any other code goes to server_failure, and a zero code is read as a terminated
    // connection.
    int code = context ? pa_context_errno(context) : PA_ERR_CONNECTIONREFUSED;
    if (code == PA_ERR_CONNECTIONREFUSED || code == PA_ERR_INVALIDSERVER ||
        code == PA_ERR_NOENTITY) {
        return VirtualMicFailure{VIRTUAL_MIC_NO_SERVER, concat("conectar: ", pa_strerror(code))};
    }
    if (code == 0) code = PA_ERR_CONNECTIONTERMINATED;
    return server_failure(code, "o servidor de áudio recusou a conexão", "conectar");
}

// Asks in a fixed order (server kind, modules, sinks, sources) and stops at the first failure;
// later lists are never requested, and the partial view is discarded.
VirtualMicResult<ServerView> look_at_server(PulseSession& session) {
    ServerView view;
    pa_context* context = session.context();
    // One request at a time, each with its own answer.
    auto ask = [&](auto start, std::string_view what) -> VirtualMicResult<> {
        ViewRequest q = request_on<ViewRequest>(session);
        q.view = &view;
        if (session.finish(start(&q), q)) return {};
        return server_failure(q.error, REFUSED_REQUEST, what);
    };
    VirtualMicResult<> done =
        ask([&](ViewRequest* q) { return pa_context_get_server_info(context, on_server_kind, q); },
            "servidor");
    if (done) {
        done = ask(
            [&](ViewRequest* q) { return pa_context_get_module_info_list(context, on_module, q); },
            "módulos");
    }
    if (done) {
        done = ask(
            [&](ViewRequest* q) {
                return pa_context_get_sink_info_list(context, on_device<pa_sink_info>, q);
            },
            "saídas");
    }
    if (done) {
        done = ask(
            [&](ViewRequest* q) {
                return pa_context_get_source_info_list(context, on_device<pa_source_info>, q);
            },
            "entradas");
    }
    if (!done) return std::move(done.error());
    return view;
}

// Returns the new module's index for a later unload; the user text names the device, and the log
// detail names the module.
VirtualMicResult<std::uint32_t> load_virtual_mic_module(PulseSession& session, const char* module,
                                                        const std::string& arguments,
                                                        std::string_view device) {
    LoadRequest q = request_on<LoadRequest>(session);
    if (!session.finish(
            pa_context_load_module(session.context(), module, arguments.c_str(), on_loaded, &q),
            q)) {
        return server_failure(q.error, concat("o servidor de áudio recusou o dispositivo ", device),
                              module);
    }
    return q.index;
}

// on_pulse_success finishes q with the server's yes or no; the log detail names the module index.
VirtualMicResult<> unload_virtual_mic_module(PulseSession& session, std::uint32_t index,
                                             std::string_view device) {
    PulseRequest q = request_on<PulseRequest>(session);
    if (!session.finish(pa_context_unload_module(session.context(), index, on_pulse_success, &q),
                        q)) {
        return server_failure(q.error,
                              concat("o servidor de áudio não removeu o dispositivo ", device),
                              concat("módulo ", index));
    }
    return {};
}

}  // namespace fw
