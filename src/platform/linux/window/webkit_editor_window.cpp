// The editor window: the embedded page served on the app scheme, the bridge's message handler,
// the page's event listeners, the file-open dialog and the link opener.
// Thread: main; answers may come from any thread and are carried out on the main one.
#include "platform/linux/window/webkit_editor_window.h"

#include <EGL/egl.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/concat.h"
#include "core/log.h"
#include "platform/editor_window/bridge_message.h"
#include "platform/linux/window/desktop_appearance.h"
#include "platform/linux/window/file_filter.h"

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

bool starts_with(const char* text, std::string_view prefix) {
    return text && std::string_view(text).starts_with(prefix);
}

struct Listener {
    std::uint64_t id;
    std::string event;
    std::int64_t handler;
};

// One pending answer to the page. Answered at most once; a reply that was never given
// answers with an error when the last copy goes, so the page's promise always settles.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        answer(false, "sem resposta");
        // The last copy may go on a worker thread; the references are dropped on the main one.
        post_to_main([reply = m_reply, context = m_context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Any thread.
    void answer(bool ok, const ordered_json& value) {
        if (m_answered.exchange(true)) return;
        std::string text = bridge_reply_text(ok, value);
        WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(m_reply);
        JSCContext* context = JSC_CONTEXT(g_object_ref(m_context));
        post_to_main([reply, context, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::atomic<bool> m_answered{false};
};

class WebKitEditorWindow final : public EditorWindow {
public:
    WebKitEditorWindow(EditorPage page, CommandHandler commands, std::function<void()> on_closed)
        : m_page(std::move(page)),
          m_commands(std::move(commands)),
          m_on_closed(std::move(on_closed)) {}

    ~WebKitEditorWindow() override {
        if (m_window) {
            g_signal_handlers_disconnect_by_data(m_window, this);
            gtk_widget_destroy(m_window);
        }
        if (m_closed_window) gtk_widget_destroy(m_closed_window);
        if (m_destroy_source) g_source_remove(m_destroy_source);
        forget_window();
    }

    void show() override {
        if (m_window) {
            gtk_window_deiconify(GTK_WINDOW(m_window));
            gtk_window_present(GTK_WINDOW(m_window));
            return;
        }
        create_window();
    }

    void emit(std::string_view event, const ordered_json& payload) override {
        // After the answers already on their way, in order.
        post_to_main(
            [this, alive = std::weak_ptr<int>(m_alive), event = std::string(event), payload] {
                if (alive.lock()) deliver(event, payload);
            });
    }

    void evaluate(const std::string& code, std::function<void(Result<std::string>)> done) override {
        if (!m_view) {
            done(Error{"janela do editor fechada"});
            return;
        }
        auto* held = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_evaluate_javascript(
            m_view, code.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(Result<std::string>)>> callback(
                    static_cast<std::function<void(Result<std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                             result, &error);
                if (!value) {
                    std::string text = error ? error->message : "falha";
                    g_clear_error(&error);
                    (*callback)(Error{text});
                    return;
                }
                char* json_text = jsc_value_to_json(value, 0);
                std::string out = json_text ? json_text : "null";
                g_free(json_text);
                g_object_unref(value);
                (*callback)(out);
            },
            held);
    }

private:
    void create_window() {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), "ferrowave");
        gtk_window_set_default_size(GTK_WINDOW(m_window), 860, 640);
        GdkGeometry hints{};
        hints.min_width = 860;
        hints.min_height = 560;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_widget_set_name(m_window, std::string(EDITOR_WINDOW).c_str());
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(m_page.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   32, 32, 32 * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(m_window), icon);
        g_object_unref(icon);

        // The web context goes with the window, and WebKit's helper processes with it.
        m_web_context = webkit_web_context_new();
        webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(
            m_web_context, scheme, &WebKitEditorWindow::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script =
            webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(content, "script-message-with-reply-received::ferrowave",
                         G_CALLBACK(&WebKitEditorWindow::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler_name, nullptr);

        // The page is a form: drawn without the GPU, its web process weighs about a third less
        // and never sets up GL compositing.
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(&WebKitEditorWindow::on_decide_policy),
                         this);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(&WebKitEditorWindow::on_load_changed),
                         this);
        g_signal_connect(m_view, "show-option-menu",
                         G_CALLBACK(&WebKitEditorWindow::on_show_option_menu), nullptr);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        g_signal_connect(m_window, "delete-event", G_CALLBACK(&WebKitEditorWindow::on_delete),
                         this);
        g_signal_connect(m_window, "destroy", G_CALLBACK(&WebKitEditorWindow::on_window_destroy),
                         this);
        webkit_web_view_load_uri(m_view, start_url);
        gtk_widget_show_all(m_window);
        catch_close_requests();
    }

    // A close request (the window manager's button, Alt+F4) is taken where X delivers it, before
    // GTK dispatches it: GTK drops one that comes while a grab is held in the window, and the web
    // view may hold up the main loop's dispatch while its page loads.
    void catch_close_requests() {
        GdkWindow* native = gtk_widget_get_window(m_window);
        if (!native || !GDK_IS_X11_WINDOW(native)) return;
        gdk_window_add_filter(native, &WebKitEditorWindow::on_x_event, this);
    }

    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
        const auto* event = static_cast<const XEvent*>(native);
        if (event->type != ClientMessage || event->xclient.format != 32) return GDK_FILTER_CONTINUE;
        auto* self = static_cast<WebKitEditorWindow*>(data);
        if (!self->m_window) return GDK_FILTER_CONTINUE;
        GdkDisplay* display = gtk_widget_get_display(self->m_window);
        const Atom protocols = gdk_x11_get_xatom_by_name_for_display(display, "WM_PROTOCOLS");
        const Atom remove = gdk_x11_get_xatom_by_name_for_display(display, "WM_DELETE_WINDOW");
        if (event->xclient.message_type != protocols ||
            static_cast<Atom>(event->xclient.data.l[0]) != remove) {
            return GDK_FILTER_CONTINUE;
        }
        on_delete(self->m_window, nullptr, self);
        return GDK_FILTER_REMOVE;
    }

    void forget_window() {
        m_window = nullptr;
        m_view = nullptr;
        m_listeners.clear();
        // The view is gone with its window; the context goes once nothing else holds it.
        g_clear_object(&m_web_context);
    }

    void deliver(const std::string& event, const ordered_json& payload) {
        if (!m_view) return;
        for (const Listener& l : m_listeners) {
            if (l.event != event) continue;
            ordered_json record = {{"event", event}, {"id", l.id}, {"payload", payload}};
            std::string code = concat(
                "window.__FERROWAVE_DISPATCH__ && window.__FERROWAVE_DISPATCH__(", l.handler, ", ",
                record.dump(-1, ' ', false, ordered_json::error_handler_t::replace), ");");
            webkit_web_view_evaluate_javascript(m_view, code.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        }
    }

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
        std::string cmd = message->cmd;
        CommandRequest request{
            std::move(message->cmd), std::move(message->args),
            Responder([reply](bool ok, AnswerJson value) { reply->answer(ok, value); })};
        bool handled = false;
        try {
            handled = m_commands(std::move(request));
        } catch (const std::exception& e) {
            log_line(concat("comando ", cmd, ": ", e.what()));
            reply->answer(false, e.what());
            return;
        }
        if (!handled) reply->answer(false, command_not_found_text(cmd));
    }

    void handle_shell_command(const std::string& cmd, const json& args,
                              std::shared_ptr<PendingReply> reply) {
        std::optional<std::string> url = url_arg(args);
        if (!m_page.allows(cmd, url ? std::optional<std::string_view>(*url) : std::nullopt)) {
            reply->answer(false, concat("command ", cmd, " not allowed"));
            return;
        }
        if (cmd == CMD_LISTEN) {
            auto listen = read_listen_args(args);
            if (!listen) return reply->answer(false, listen.error().text);
            std::uint64_t id = m_next_listener++;
            m_listeners.push_back({id, std::move(listen->event), listen->handler});
            reply->answer(true, id);
        } else if (cmd == CMD_UNLISTEN) {
            auto id = read_unlisten_args(args);
            if (!id) return reply->answer(false, id.error().text);
            std::erase_if(m_listeners, [&](const Listener& l) { return l.id == *id; });
            reply->answer(true, nullptr);
        } else if (cmd == CMD_EMIT || cmd == CMD_EMIT_TO) {
            auto emitted = read_emit_args(args);
            if (!emitted) return reply->answer(false, emitted.error().text);
            emit(emitted->event, emitted->payload);
            reply->answer(true, nullptr);
        } else if (cmd == CMD_DIALOG_OPEN) {
            auto filters = read_dialog_args(args);
            if (!filters) return reply->answer(false, filters.error().text);
            open_file_dialog(*filters, std::move(reply));
        } else if (cmd == CMD_OPEN_URL) {
            GError* error = nullptr;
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
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, m_window ? GTK_WINDOW(m_window) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
        for (const FileFilter& f : filters) {
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), make_gtk_file_filter(f));
        }
        auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
        g_object_set_data_full(G_OBJECT(dialog), "fw-reply", held, [](gpointer p) {
            delete static_cast<std::shared_ptr<PendingReply>*>(p);
        });
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                             auto* pending = static_cast<std::shared_ptr<PendingReply>*>(
                                 g_object_get_data(G_OBJECT(d), "fw-reply"));
                             ordered_json answer = nullptr;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                                 if (path) answer = path;
                                 g_free(path);
                             }
                             (*pending)->answer(true, answer);
                             g_object_unref(d);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<WebKitEditorWindow*>(data);
        const char* raw = webkit_uri_scheme_request_get_path(request);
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
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(body);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) noexcept {
        auto* self = static_cast<WebKitEditorWindow*>(data);
        try {
            auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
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

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<WebKitEditorWindow*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            starts_with(uri, "ferrowave:")) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // Links the user follows go to the system's opener, within the opener's scope.
        if (uri && webkit_navigation_action_is_user_gesture(action) &&
            (starts_with(uri, "https://") || starts_with(uri, "http://")) &&
            self->m_page.allows(CMD_OPEN_URL, std::string_view(uri))) {
            g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        }
        return TRUE;
    }

    // A select's options in a GTK menu. WebKit's own list reckons the room below the select
    // short under some window managers and cuts off the last options even where the screen has
    // room for them; GTK places a menu where it fits, flipping or sliding it.
    static gboolean on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* options,
                                        GdkEvent* event, GdkRectangle* rect, gpointer) {
        GtkWidget* menu = gtk_menu_new();
        g_object_set_data_full(G_OBJECT(menu), "fw-options", g_object_ref(options), g_object_unref);
        GtkWidget* selected = nullptr;
        for (guint i = 0; i < webkit_option_menu_get_n_items(options); ++i) {
            WebKitOptionMenuItem* item = webkit_option_menu_get_item(options, i);
            GtkWidget* entry =
                gtk_check_menu_item_new_with_label(webkit_option_menu_item_get_label(item));
            gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(entry), TRUE);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry),
                                           webkit_option_menu_item_is_selected(item));
            gtk_widget_set_sensitive(entry, webkit_option_menu_item_is_enabled(item) &&
                                                !webkit_option_menu_item_is_group_label(item));
            if (webkit_option_menu_item_is_selected(item)) selected = entry;
            g_object_set_data(G_OBJECT(entry), "fw-index", GUINT_TO_POINTER(i));
            g_signal_connect(
                entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer m) {
                    auto* held = static_cast<WebKitOptionMenu*>(
                        g_object_get_data(G_OBJECT(m), "fw-options"));
                    webkit_option_menu_activate_item(
                        held, GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(chosen), "fw-index")));
                }),
                menu);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        // The menu goes when WebKit closes it (another page, the select gone), and WebKit learns
        // that it went once a chosen item, activated after the menu hides, has been taken.
        g_signal_connect_object(options, "close", G_CALLBACK(gtk_menu_popdown), menu,
                                G_CONNECT_SWAPPED);
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                             g_idle_add(
                                 +[](gpointer m) -> gboolean {
                                     auto* held = static_cast<WebKitOptionMenu*>(
                                         g_object_get_data(G_OBJECT(m), "fw-options"));
                                     webkit_option_menu_close(held);
                                     gtk_widget_destroy(GTK_WIDGET(m));
                                     return G_SOURCE_REMOVE;
                                 },
                                 shell);
                         }),
                         nullptr);
        gtk_widget_set_size_request(menu, rect->width, -1);
        gtk_widget_show_all(menu);
        gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(view)), rect,
                               GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
        // The keys move on from the current option, as in WebKit's own list.
        if (selected) gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), selected);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document starts without listeners.
        if (event == WEBKIT_LOAD_STARTED) {
            static_cast<WebKitEditorWindow*>(data)->m_listeners.clear();
        }
    }

    // The user closes the window: it leaves the screen at once and the owner hears of it before
    // the web view is torn down, which takes a while and which a process that ends skips.
    static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebKitEditorWindow*>(data);
        if (window != self->m_window) return TRUE;
        g_signal_handlers_disconnect_by_data(window, self);
        gtk_widget_hide(window);
        gdk_display_flush(gtk_widget_get_display(window));
        self->forget_window();
        if (self->m_closed_window) gtk_widget_destroy(self->m_closed_window);
        self->m_closed_window = window;
        if (!self->m_destroy_source) {
            self->m_destroy_source = g_idle_add(&WebKitEditorWindow::destroy_closed, self);
        }
        if (self->m_on_closed) self->m_on_closed();
        return TRUE;
    }

    static gboolean destroy_closed(gpointer data) {
        auto* self = static_cast<WebKitEditorWindow*>(data);
        self->m_destroy_source = 0;
        GtkWidget* window = std::exchange(self->m_closed_window, nullptr);
        if (window) gtk_widget_destroy(window);
        return G_SOURCE_REMOVE;
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<WebKitEditorWindow*>(data);
        self->forget_window();
        if (self->m_on_closed) self->m_on_closed();
    }

    EditorPage m_page;
    CommandHandler m_commands;
    std::function<void()> m_on_closed;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    WebKitWebContext* m_web_context = nullptr;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    // A window the user closed, hidden until it is destroyed.
    GtkWidget* m_closed_window = nullptr;
    guint m_destroy_source = 0;
    std::vector<Listener> m_listeners;
    std::uint64_t m_next_listener = 1;
    // The desktop's dark or light choice, for every window this object opens.
    DesktopAppearance m_appearance;
};

// Sets a variable of the environment for its lifetime, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = g_getenv(name)) m_old = old;
        g_setenv(name, value, TRUE);
    }
    ~ScopedEnv() {
        if (m_old) {
            g_setenv(m_name, m_old->c_str(), TRUE);
        } else {
            g_unsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

}  // namespace

void post_to_main(std::function<void()> fn) {
    auto* held = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
            try {
                (*work)();
            } catch (const std::exception& e) {
                log_line(concat("janela: ", e.what()));
            }
            return G_SOURCE_REMOVE;
        },
        held, nullptr);
}

Result<std::unique_ptr<EditorWindow>> make_webkit_editor_window(EditorPage page,
                                                                CommandHandler commands,
                                                                std::function<void()> on_closed) {
    // The page's scripts are small and mostly run once: without the JIT, the web process that
    // the window starts weighs about 10 MB less and loads the page with no more CPU time. Set
    // before GTK starts threads of its own.
    g_setenv("JSC_useJIT", "0", FALSE);
    bool ready = false;
    {
        // The page is drawn without GL, so GDK need not probe for it and WebKit's side here need
        // not open an EGL display: either maps Mesa and LLVM, some 55 MB. libglvnd reads its
        // vendor list once, at the first EGL call, so a call made with none listed leaves this
        // process without one. The web process cannot run without EGL: it starts later, with
        // the environment as it was.
        ScopedEnv no_gl("GDK_GL", "disable");
        ScopedEnv no_egl("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
        (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        ready = gtk_init_check(nullptr, nullptr);
    }
    if (!ready) return Error{"não foi possível abrir a tela (DISPLAY)"};
    // WebKit paces its drawing by the monitor's vertical blank, read from the GPU's DRM node when
    // it can open one. That node's screen may be off or asleep (a closed laptop lid, a second
    // output): WebKit then sleeps and retries, and the page's live progress stops being drawn.
    // A plain timer keeps the window drawing at the same pace on every machine.
    g_setenv("WEBKIT_FORCE_VBLANK_TIMER", "1", FALSE);
    return std::unique_ptr<EditorWindow>(std::make_unique<WebKitEditorWindow>(
        std::move(page), std::move(commands), std::move(on_closed)));
}

}  // namespace fw
