// The program's shell: the GLib main loop, the tray item and the editor window's process.
// Thread: main, except dispatch, request_exit and the events.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "core/concat.h"
#include "core/log.h"
#include "platform/app_shell.h"
#include "platform/editor_page.h"
#include "platform/editor_process.h"

namespace fw {

namespace {

using ordered_json = nlohmann::ordered_json;

// Runs the GLib main loop and leaves the editor window to an EditorProcess, which is handed
// dispatch as its way to post work onto the main thread; the tray is a GTK menu on an
// AppIndicator.
class GlibShell final : public AppShell {
public:
    // The lambda captures this, so the EditorProcess may post work only while the shell exists.
    GlibShell(std::vector<std::string> window_argv, CommandHandler commands)
        : m_loop(g_main_loop_new(nullptr, FALSE)),
          m_editor(std::move(window_argv), std::move(commands),
                   [this](std::function<void()> fn) { dispatch(std::move(fn)); }) {}

    void show_editor_window() override { m_editor.show(); }

    Result<void> create_tray(const TrayOptions& options,
                             std::function<void(const std::string&)> on_click) override {
        m_on_tray_click = std::move(on_click);
        // The indicator loads its icon by name from a theme path, so the pixels are written to a
        // file first.
        auto icon_dir = write_tray_icon(options.icon);
        if (!icon_dir) return icon_dir.error();
        // The icon name must match the file name that write_tray_icon writes.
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
            g_signal_connect(entry, "activate", G_CALLBACK(&GlibShell::on_menu_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(m_tray, GTK_MENU(menu));
        app_indicator_set_status(m_tray, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    // Callable from any thread; at most one idle source is pending at a time. For example three
    // calls before the loop wakes queue three functions and add one idle source, which runs all
    // three in call order.
    void dispatch(std::function<void()> fn) override {
        bool schedule;
        {
            std::lock_guard lock(m_fifo_mutex);
            m_fifo.push_back(std::move(fn));
            schedule = !m_flush_scheduled;
            m_flush_scheduled = true;
        }
        // The idle source is added outside the lock; m_flush_scheduled already keeps a second one
        // from being added.
        if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GlibShell::flush_fifo, this, nullptr);
    }

    // Blocks until the function queued by request_exit runs on the loop.
    int run() override {
        g_main_loop_run(m_loop);
        return m_exit_code;
    }

    // Quitting through dispatch lets every function queued before it run first.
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
        // Only the editor window receives events; any other window name is dropped.
        if (window != EDITOR_WINDOW) return;
        // Whether a window process runs is decided when the event is delivered.
        dispatch([this, event = std::string(event), payload] { m_editor.emit(event, payload); });
    }

    void evaluate_in_editor(const std::string& code,
                            std::function<void(Result<std::string>)> done) override {
        m_editor.evaluate(code, std::move(done));
    }

private:
    // Writes the pixels as a 32 × 32 RGBA PNG into the user's runtime directory and returns that
    // directory for the icon theme path; the file name is fixed, so each call overwrites the
    // previous icon.
    Result<std::string> write_tray_icon(const IconPixels& pixels) {
        std::filesystem::path dir =
            std::filesystem::path(g_get_user_runtime_dir()) / "ferrowave-icons";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error{ec.message()};
        // The pixbuf borrows the pixels with a row stride of 32 × 4 bytes and no destroy callback,
        // so it is released before this function returns.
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

    // The queue is swapped out and the flag cleared under the lock before anything runs, so a
    // function that dispatches again schedules a fresh idle source instead of being lost.
    static gboolean flush_fifo(gpointer data) {
        auto* self = static_cast<GlibShell*>(data);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(self->m_fifo_mutex);
            work.swap(self->m_fifo);
            self->m_flush_scheduled = false;
        }
        // An exception from one function is logged and the rest still run.
        for (auto& fn : work) {
            try {
                fn();
            } catch (const std::exception& e) {
                log_line(concat("shell: ", e.what()));
            }
        }
        // One-shot: the next dispatch adds a new source.
        return G_SOURCE_REMOVE;
    }

    static void on_menu_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<GlibShell*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "fw-id"));
        // Entries without an id, or clicks before a handler is set, do nothing.
        if (id && self->m_on_tray_click) self->m_on_tray_click(id);
    }

    GMainLoop* m_loop;
    int m_exit_code = 0;
    std::mutex m_fifo_mutex;
    std::deque<std::function<void()>> m_fifo;
    bool m_flush_scheduled = false;
    EditorProcess m_editor;
    AppIndicator* m_tray = nullptr;
    std::function<void(const std::string&)> m_on_tray_click;
};

}  // namespace

Result<std::unique_ptr<AppShell>> make_glib_shell(std::vector<std::string> window_argv,
                                                  CommandHandler commands) {
    // The tray needs GTK, but nothing here draws with GL: without this, GDK's probe for GL
    // visuals would map Mesa (and LLVM) into the program for the rest of its run.
    g_setenv("GDK_GL", "disable", TRUE);
    // gtk_init_check takes no arguments here and fails without a display.
    bool ready = gtk_init_check(nullptr, nullptr);
    // Not for the children: the window process and the user's scripts.
    g_unsetenv("GDK_GL");
    if (!ready) return Error{"não foi possível abrir a tela (DISPLAY)"};
    return std::unique_ptr<AppShell>(
        std::make_unique<GlibShell>(std::move(window_argv), std::move(commands)));
}

}  // namespace fw
