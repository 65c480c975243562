// The shell on GTK 3 and WebKitGTK: the editor window with the embedded page, the command
// bridge, the events to the page and the tray item. Thread: main, except dispatch and emit.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>

#include "core/concat.h"
#include "core/log.h"
#include "platform/app_shell.h"
#include "platform/bridge_message.h"

namespace fw {

namespace {

constexpr const char* scheme = "ferrowave";
constexpr const char* start_url = "ferrowave://localhost/";
constexpr const char* handler_name = "ferrowave";

// Installed at document start: the page's bridge reaches the program only through this.
// Messages and answers travel as JSON text, so an answer's keys keep their order.
constexpr const char* bridge_script = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.ferrowave;
  if (!handler || location.protocol !== 'ferrowave:') return;
  const send = handler.postMessage.bind(handler);
  const { parse, stringify } = JSON;
  Object.defineProperty(window, '__FERROWAVE_IPC__', {
    value: Object.freeze({ post: async (message) => parse(await send(stringify(message))) })
  });
})();)JS";

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::string dump_safely(const ordered_json& value) {
    // Text that is not valid UTF-8 is replaced rather than thrown on.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

bool starts_with(const char* text, std::string_view prefix) {
    return text && std::string_view(text).starts_with(prefix);
}

// id is what CMD_LISTEN answers with, event is matched exactly in deliver, and handler is the
// page's number passed back to its dispatch function.
struct Listener {
    std::uint64_t id;
    std::string event;
    std::int64_t handler;
};

class GtkShell;

// One pending answer to the page. Answered at most once; a reply that was never given
// answers with an error when the last copy goes, so the page's promise always settles.
class PendingReply {
public:
    // Takes its own references to the reply and the context; the destructor releases them on the
    // main thread.
    PendingReply(GtkShell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
        : m_shell(shell),
          m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(bool ok, const ordered_json& value);

private:
    GtkShell& m_shell;
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    // Atomic because answer may be called from different threads; the exchange lets only the first
    // call through.
    std::atomic<bool> m_answered{false};
};

// Shows one editor window at a time, made by show_editor_window and torn down on destroy. Page
// messages flow on_script_message, handle_message, then either the shell's own commands or
// m_commands; every answer goes through a PendingReply, which posts the reply back onto the main
// thread with dispatch.
class GtkShell final : public AppShell {
public:
    GtkShell(EditorPage page, CommandHandler commands)
        : m_page(std::move(page)), m_commands(std::move(commands)) {
        m_loop = g_main_loop_new(nullptr, FALSE);
    }

    // The window, if open, is not touched here; only the web context reference and the loop are
    // released.
    ~GtkShell() override {
        if (m_web_context) g_object_unref(m_web_context);
        g_main_loop_unref(m_loop);
    }

    // An open window, even minimised, is brought back instead of a second one being made.
    void show_editor_window() override {
        if (m_window) {
            gtk_window_deiconify(GTK_WINDOW(m_window));
            gtk_window_present(GTK_WINDOW(m_window));
            return;
        }
        create_window();
    }

    Result<void> create_tray(const TrayOptions& options,
                             std::function<void(const std::string&)> on_click) override {
        m_on_tray_click = std::move(on_click);
        auto icon_dir = write_tray_icon(options.icon);
        if (!icon_dir) return icon_dir.error();
        m_tray = app_indicator_new(options.id.c_str(), "ferrowave-tray-symbolic",
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!m_tray) return Error{"item da barra de menus não foi criado"};
        app_indicator_set_icon_theme_path(m_tray, icon_dir->c_str());
        app_indicator_set_icon_full(m_tray, "ferrowave-tray-symbolic", options.tooltip.c_str());
        // There is no tooltip here; the title is what the tray shows for the item.
        app_indicator_set_title(m_tray, options.tooltip.c_str());
        GtkWidget* menu = gtk_menu_new();
        for (const TrayItem& item : options.items) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(entry), "fw-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(&GtkShell::on_menu_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(m_tray, GTK_MENU(menu));
        app_indicator_set_status(m_tray, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    void dispatch(std::function<void()> fn) override {
        bool schedule;
        {
            std::lock_guard lock(m_fifo_mutex);
            m_fifo.push_back(std::move(fn));
            schedule = !m_flush_scheduled;
            m_flush_scheduled = true;
        }
        if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::flush_fifo, this, nullptr);
    }

    int run() override {
        g_main_loop_run(m_loop);
        return m_exit_code;
    }

    void request_exit(int code) override {
        dispatch([this, code] {
            m_exit_code = code;
            g_main_loop_quit(m_loop);
        });
    }

    void emit_all(std::string_view event, const ordered_json& payload) override {
        emit_to(EDITOR_WINDOW, event, payload);
    }

    void emit_to(std::string_view window, std::string_view event,
                 const ordered_json& payload) override {
        // The window is looked up when the event is delivered: it may close and open again.
        dispatch([this, window = std::string(window), event = std::string(event), payload] {
            deliver(window, event, payload);
        });
    }

    void evaluate_in_editor(const std::string& code,
                            std::function<void(Result<std::string>)> done) override {
        // With no window the callback runs at once, on the calling thread, with an error.
        if (!m_view) {
            done(Error{"janela do editor fechada"});
            return;
        }
        // The callback lives on the heap until the evaluation finishes, when the unique_ptr takes
        // it back and deletes it after the call.
        auto* held = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_evaluate_javascript(
            m_view, code.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Result<std::string>)>> callback(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (!value) {
                    std::string text = error ? error->message : "falha";
                    g_clear_error(&error);
                    (*callback)(Error{text});
                    return;
                }
                // The result is handed back as JSON text: evaluating "1 + 1" yields "2", and a
                // value with no JSON form yields "null".
                char* json_text = jsc_value_to_json(value, 0);
                std::string out = json_text ? json_text : "null";
                g_free(json_text);
                g_object_unref(value);
                (*callback)(out);
            },
            held);
    }

    // Main thread only: the page's send() resolves to this string, which the bridge script parses.
    void finish_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

private:
    void create_window() {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), "ferrowave");
        gtk_window_set_default_size(GTK_WINDOW(m_window), 860, 640);
        GdkGeometry hints{};
        hints.min_width = 860;
        hints.min_height = 560;
        // The default size is 860 × 640, but the window may shrink to a height of 560.
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        // The widget name is the editor window's name, which deliver and emit_to compare against.
        gtk_widget_set_name(m_window, std::string(EDITOR_WINDOW).c_str());
        set_window_icon();

        // Each window has a web context of its own, dropped when the window closes, so that
        // WebKit's helper processes end with the window instead of staying in the tray's process.
        m_web_context = webkit_web_context_new();
        webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Page files come from on_scheme_request with this shell as user data.
        webkit_web_context_register_uri_scheme(m_web_context, scheme, &GtkShell::on_scheme_request,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
        // Secure and CORS-enabled, so the app scheme's pages are not treated as insecure content.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Top frame only, at document start, so __FERROWAVE_IPC__ exists before any page script
        // runs.
        WebKitUserScript* script = webkit_user_script_new(
            bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // The signal detail must equal handler_name, or messages from the page never reach
        // on_script_message.
        g_signal_connect(content, "script-message-with-reply-received::ferrowave",
                         G_CALLBACK(&GtkShell::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content,
                                                                               handler_name, nullptr);

        // The view holds the context and the content manager; the local content reference is
        // dropped right after.
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                              "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        // on_window_destroy clears m_window, m_view and the listeners, which every other method
        // checks.
        g_signal_connect(m_window, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), this);
        webkit_web_view_load_uri(m_view, start_url);
        gtk_widget_show_all(m_window);
    }

    void set_window_icon() {
        // The pixbuf borrows m_page.icon as 32 × 32 RGBA and is released once the window has taken
        // it.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(m_page.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                                   32, 32 * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(m_window), icon);
        g_object_unref(icon);
    }

    // Same as the tray icon writer: a fixed file in the runtime directory, returned as the
    // directory path.
    Result<std::string> write_tray_icon(const IconPixels& pixels) {
        std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "ferrowave-icons";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error{ec.message()};
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                                   32, 32 * 4, nullptr, nullptr);
        GError* error = nullptr;
        std::string file = (dir / "ferrowave-tray-symbolic.png").string();
        gboolean saved = gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr);
        g_object_unref(icon);
        if (!saved) {
            std::string text = error ? error->message : "png";
            g_clear_error(&error);
            return Error{text};
        }
        return dir.string();
    }

    // Runs on the main thread from dispatch; each listener on the event gets its own
    // fire-and-forget evaluation, so two listeners on "progress" mean two calls, each with a
    // record keyed event, id and payload in that order.
    void deliver(const std::string& window, const std::string& event, const ordered_json& payload) {
        if (!m_view || window != EDITOR_WINDOW) return;
        for (const Listener& l : m_listeners) {
            if (l.event != event) continue;
            ordered_json record = {{"event", event}, {"id", l.id}, {"payload", payload}};
            std::string code = concat("window.__FERROWAVE_DISPATCH__ && window.__FERROWAVE_DISPATCH__(",
                                      l.handler, ", ", dump_safely(record), ");");
            webkit_web_view_evaluate_javascript(m_view, code.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    }

    // A Responder holds the shared reply, so a command may answer later from any thread; the reply
    // answers "sem resposta" only when the last holder lets go without answering.
    void handle_message(std::string_view text, std::shared_ptr<PendingReply> reply) {
        auto message = read_bridge_message(text);
        if (!message) {
            reply->answer(false, message.error().text);
            return;
        }
        if (message->cmd.starts_with("plugin:")) {
            handle_shell_command(message->cmd, message->args, std::move(reply));
            return;
        }
        // Copied because the request takes message->cmd by move.
        std::string cmd = message->cmd;
        CommandRequest request{std::move(message->cmd), std::move(message->args),
                               Responder([reply](bool ok, AnswerJson value) {
                                   reply->answer(ok, value);
                               })};
        bool handled = false;
        // If the handler already answered through its responder before throwing, the error answer
        // is ignored by PendingReply.
        try {
            handled = m_commands(std::move(request));
        } catch (const std::exception& e) {
            log_line(concat("comando ", cmd, ": ", e.what()));
            reply->answer(false, e.what());
            return;
        }
        // A handler that returns false has not taken the command, and the page is told it was not
        // found.
        if (!handled) reply->answer(false, command_not_found_text(cmd));
    }

    void handle_shell_command(const std::string& cmd, const json& args,
                              std::shared_ptr<PendingReply> reply) {
        // The url argument is read once, both for the permission check and for CMD_OPEN_URL.
        std::optional<std::string> url = url_arg(args);
        // Every shell command passes the page's permission check first.
        if (!m_page.allows(cmd, url ? std::optional<std::string_view>(*url) : std::nullopt)) {
            reply->answer(false, concat("command ", cmd, " not allowed"));
            return;
        }
        if (cmd == CMD_LISTEN) {
            auto listen = read_listen_args(args);
            if (!listen) return reply->answer(false, listen.error().text);
            // Listener ids start at 1 and only increase for the shell's lifetime.
            std::uint64_t id = m_next_listener++;
            m_listeners.push_back({id, std::move(listen->event), listen->handler});
            reply->answer(true, id);
        } else if (cmd == CMD_UNLISTEN) {
            auto id = read_unlisten_args(args);
            if (!id) return reply->answer(false, id.error().text);
            // An id that matches nothing is still answered with success.
            std::erase_if(m_listeners, [&](const Listener& l) { return l.id == *id; });
            reply->answer(true, nullptr);
        } else if (cmd == CMD_EMIT || cmd == CMD_EMIT_TO) {
            auto emit = read_emit_args(args);
            if (!emit) return reply->answer(false, emit.error().text);
            // Both emit commands go to emit_all, so the target window in CMD_EMIT_TO is not used.
            emit_all(emit->event, emit->payload);
            reply->answer(true, nullptr);
        } else if (cmd == CMD_DIALOG_OPEN) {
            auto filters = read_dialog_args(args);
            if (!filters) return reply->answer(false, filters.error().text);
            // The reply moves into the dialog and is answered when the dialog responds.
            open_file_dialog(*filters, std::move(reply));
        } else if (cmd == CMD_OPEN_URL) {
            GError* error = nullptr;
            // Opens the url with the system's default handler for its scheme.
            if (g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
                reply->answer(true, nullptr);
            } else {
                reply->answer(false, error ? error->message : "falha ao abrir");
                g_clear_error(&error);
            }
        } else {
            reply->answer(false, command_not_found_text(cmd));
        }
    }

    void open_file_dialog(const std::vector<FileFilter>& filters,
                          std::shared_ptr<PendingReply> reply) {
        // A native chooser for one file, parented to the editor window when it is open.
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            nullptr, m_window ? GTK_WINDOW(m_window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
            nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
        for (const FileFilter& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& ext : f.extensions) {
                // Each extension becomes a glob: "wav" gives "*.wav".
                gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
        // The heap-held shared pointer is deleted with the dialog's data, which drops that
        // reference to the reply.
        auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
        g_object_set_data_full(G_OBJECT(dialog), "fw-reply", held, [](gpointer p) {
            delete static_cast<std::shared_ptr<PendingReply>*>(p);
        });
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                             auto* pending = static_cast<std::shared_ptr<PendingReply>*>(
                                 g_object_get_data(G_OBJECT(d), "fw-reply"));
                             ordered_json answer = nullptr;
                             // Cancel or close answers success with null; accept answers with the
                             // chosen path.
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                 if (path) answer = path;
                                 g_free(path);
                             }
                             (*pending)->answer(true, answer);
                             // Drops the reference from gtk_file_chooser_native_new, finalizing
                             // the dialog and with it the held reply.
                             g_object_unref(d);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    // Same queue drain as in the GLib shell: swap under the lock, clear the flag, then run each
    // function and log its exceptions.
    static gboolean flush_fifo(gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(self->m_fifo_mutex);
            work.swap(self->m_fifo);
            self->m_flush_scheduled = false;
        }
        for (auto& fn : work) {
            try {
                fn();
            } catch (const std::exception& e) {
                log_line(concat("shell: ", e.what()));
            }
        }
        return G_SOURCE_REMOVE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* raw = webkit_uri_scheme_request_get_path(request);
        // An empty or missing path and "/" both serve "/index.html".
        std::string path = raw && *raw ? raw : "/";
        if (path == "/") path = "/index.html";
        auto file = self->m_page.file(path);
        GBytes* body =
            file ? g_bytes_new(file->bytes.data(), file->bytes.size()) : g_bytes_new(nullptr, 0);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
        if (file) {
            webkit_uri_scheme_response_set_content_type(response,
                                                        std::string(file->mime_type).c_str());
        } else {
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
            webkit_uri_scheme_response_set_content_type(response, "text/plain");
        }
        // The response holds the stream and the stream the bytes, so the local references are
        // released after finishing.
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(body);
    }

    // Returns TRUE in every case, telling WebKit the reply will be given, so each message must end
    // in an answer.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) noexcept {
        auto* self = static_cast<GtkShell*>(data);
        try {
            // The pending reply is made first, so every early return below still answers the page.
            auto pending =
                std::make_shared<PendingReply>(*self, reply, jsc_value_get_context(value));
            // Commands are taken only from the page served on the app scheme.
            const char* uri = self->m_view ? webkit_web_view_get_uri(self->m_view) : nullptr;
            if (!starts_with(uri, "ferrowave:")) {
                pending->answer(false, "origem não permitida");
                return TRUE;
            }
            // The bridge sends its message as JSON text; anything else is not one of its.
            if (!jsc_value_is_string(value)) {
                pending->answer(false, "mensagem inválida");
                return TRUE;
            }
            char* text = jsc_value_to_string(value);
            std::string message = text ? text : "";
            g_free(text);
            self->handle_message(message, std::move(pending));
        } catch (const std::exception& e) {
            // The pending reply, if made, answers "sem resposta" as it goes.
            log_line(concat("ponte: ", e.what()));
        }
        return TRUE;
    }

    // Only navigation and new-window decisions are handled; other types return FALSE for WebKit's
    // default.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Navigation within the app scheme is allowed; every new-window request is ignored, even
        // on that scheme.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, "ferrowave:")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // Links the user follows go to the system's opener, within the opener's scope.
        if (uri && webkit_navigation_action_is_user_gesture(action) &&
            (starts_with(uri, "https://") || starts_with(uri, "http://")) &&
            self->m_page.allows(CMD_OPEN_URL, std::string_view(uri))) {
            // Only http and https links followed by a user gesture, and allowed for CMD_OPEN_URL,
            // reach the system's opener; the view itself never leaves the app scheme.
            g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document starts without listeners.
        if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(data)->m_listeners.clear();
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->m_listeners.clear();
        // The view is gone with its window; the context goes once nothing else holds it.
        g_clear_object(&self->m_web_context);
    }

    static void on_menu_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fw-id"));
        if (id && self->m_on_tray_click) self->m_on_tray_click(id);
    }

    EditorPage m_page;
    CommandHandler m_commands;
    GMainLoop* m_loop = nullptr;
    int m_exit_code = 0;
    WebKitWebContext* m_web_context = nullptr;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    AppIndicator* m_tray = nullptr;
    std::function<void(const std::string&)> m_on_tray_click;
    std::vector<Listener> m_listeners;
    std::uint64_t m_next_listener = 1;
    std::mutex m_fifo_mutex;
    std::deque<std::function<void()>> m_fifo;
    bool m_flush_scheduled = false;
};

// The unanswered case queues finish_reply before the releasing function below, and dispatch runs
// them in order, so the reply is sent before the last references go.
PendingReply::~PendingReply() {
    if (!m_answered.load()) answer(false, "sem resposta");
    // The last copy may go on a worker thread; the references are dropped on the main thread.
    WebKitScriptMessageReply* reply = m_reply;
    JSCContext* context = m_context;
    m_shell.dispatch([reply, context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

// The text is built on the calling thread; the extra references keep the reply and context alive
// for the queued function even if this object goes first.
void PendingReply::answer(bool ok, const ordered_json& value) {
    if (m_answered.exchange(true)) return;
    std::string text = bridge_reply_text(ok, value);
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(m_reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(m_context));
    GtkShell& shell = m_shell;
    m_shell.dispatch([&shell, reply, context, text] {
        shell.finish_reply(reply, context, text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

}  // namespace

// Fails without a display; the window itself is made later by show_editor_window.
Result<std::unique_ptr<AppShell>> make_gtk_shell(EditorPage page, CommandHandler commands) {
    if (!gtk_init_check(nullptr, nullptr)) return Error{"não foi possível abrir a tela (DISPLAY)"};
    return std::unique_ptr<AppShell>(std::make_unique<GtkShell>(std::move(page), std::move(commands)));
}

}  // namespace fw
