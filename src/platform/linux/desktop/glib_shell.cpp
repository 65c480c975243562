// The program's shell: the GLib main loop, the tray item and the editor window's process.
// Thread: main, except dispatch, request_exit and the events.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <deque>
#include <mutex>

#include "core/concat.h"
#include "core/log.h"
#include "platform/app_shell.h"
#include "platform/editor_page.h"
#include "platform/editor_window/editor_process.h"
#include "platform/linux/desktop/status_notifier_tray.h"

namespace fw {

namespace {

using ordered_json = nlohmann::ordered_json;

class GlibShell final : public AppShell {
public:
    // The editor process gets dispatch as its route back to the GLib thread, so its callbacks run
    // there.
    GlibShell(std::vector<std::string> window_argv, CommandHandler commands)
        : m_loop(g_main_loop_new(nullptr, FALSE)),
          m_editor(std::move(window_argv), std::move(commands),
                   [this](std::function<void()> fn) { dispatch(std::move(fn)); }) {
        m_editor.on_restart_needed([this] { show_restart_needed(); });
    }

    void show_editor_window() override { m_editor.show(); }
    void prepare_editor_window() override { m_editor.prepare(); }

    Result<void> create_tray(const TrayOptions& options,
                             std::function<void(const std::string&)> on_click) override {
        m_tray = make_status_notifier_tray(options, std::move(on_click));
        return {};
    }

    // Only the first push after a flush adds an idle source; later pushes join the same batch, so
    // one idle callback runs any number of calls in order. g_idle_add_full may be called from any
    // thread.
    void dispatch(std::function<void()> fn) override {
        bool schedule;
        {
            std::lock_guard lock(m_fifo_mutex);
            m_fifo.push_back(std::move(fn));
            schedule = !m_flush_scheduled;
            m_flush_scheduled = true;
        }
        if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &GlibShell::flush_fifo, this, nullptr);
    }

    int run() override {
        g_main_loop_run(m_loop);
        return m_exit_code;
    }

    // Routed through dispatch so the exit code and the quit are set on the loop's thread; run()
    // then returns that code.
    void request_exit(int code) override {
        dispatch([this, code] {
            m_exit_code = code;
            g_main_loop_quit(m_loop);
        });
    }

    void on_terminate(std::function<void()> before_exit) override {
        m_before_exit = std::move(before_exit);
        // Each handler gets its own record so on_signal knows which signal to raise again.
        for (int signal : {SIGTERM, SIGINT}) {
            g_unix_signal_add(signal, &GlibShell::on_signal, new Signal{this, signal});
        }
    }

    void emit_all(std::string_view event, const ordered_json& payload) override {
        emit_to(EDITOR_WINDOW, event, payload);
    }

    void emit_to(std::string_view window, std::string_view event,
                 const ordered_json& payload) override {
        // Only the editor window receives events; any other window name drops them.
        if (window != EDITOR_WINDOW) return;
        // Whether a window process runs is decided when the event is delivered.
        dispatch([this, event = std::string(event), payload] { m_editor.emit(event, payload); });
    }

    void evaluate_in_editor(const std::string& code,
                            std::function<void(Result<std::string>)> done) override {
        m_editor.evaluate(code, std::move(done));
    }

private:
    // The window process said why it could not show the window; the tray says what helps.
    void show_restart_needed() {
        // Without a tray the notice is dropped.
        if (m_tray) {
            m_tray->relabel("open", "Reinicie o ferrowave para abrir o editor",
                            "ferrowave: reinicie para abrir o editor");
        }
    }

    struct Signal {
        GlibShell* shell;
        int number;
    };

    // Runs from the GLib loop rather than inside the signal handler, so before_exit may do
    // ordinary work. An exception is logged so the re-raise still happens, and restoring SIG_DFL
    // first makes raise end the process instead of reaching GLib's handler again.
    static gboolean on_signal(gpointer data) {
        auto* signal = static_cast<Signal*>(data);
        try {
            if (signal->shell->m_before_exit) signal->shell->m_before_exit();
        } catch (const std::exception& e) {
            log_line(concat("shell: ", e.what()));
        }
        flush_logs();
        // Ends as the signal would have, so the parent sees the usual status.
        ::signal(signal->number, SIG_DFL);
        ::raise(signal->number);
        return G_SOURCE_REMOVE;
    }

    // The queue is swapped out under the lock and run unlocked, so work may call dispatch again
    // without deadlock. Clearing the flag under the same lock means such a call schedules a fresh
    // flush. A throwing item is logged and the rest still run.
    static gboolean flush_fifo(gpointer data) {
        auto* self = static_cast<GlibShell*>(data);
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

    GMainLoop* m_loop;
    int m_exit_code = 0;
    std::mutex m_fifo_mutex;
    std::deque<std::function<void()>> m_fifo;
    // True while an idle flush is pending; guarded by m_fifo_mutex.
    bool m_flush_scheduled = false;
    EditorProcess m_editor;
    std::unique_ptr<StatusNotifierTray> m_tray;
    std::function<void()> m_before_exit;
};

}  // namespace

Result<std::unique_ptr<AppShell>> make_glib_shell(std::vector<std::string> window_argv,
                                                  CommandHandler commands) {
    return std::unique_ptr<AppShell>(
        std::make_unique<GlibShell>(std::move(window_argv), std::move(commands)));
}

}  // namespace fw
