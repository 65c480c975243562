// The editor window's process: the window, and the channel to the program it serves. The
// window opens at the program's first "show"; the page's commands go to the program and their
// answers come back; events, more "show"s and evaluations come from the program. The process ends
// when the window is closed or when the program is gone (its end of the channel closed). Thread:
// main.
#include <gtk/gtk.h>
#include <unistd.h>

#include <map>

#include "core/log.h"
#include "core/overloaded.h"
#include "core/version.h"
#include "platform/editor_window/editor_protocol.h"
#include "platform/editor_window/editor_window.h"
#include "platform/editor_window/line_channel.h"
#include "platform/linux/window/webkit_editor_window.h"

namespace fw {

namespace {

class WindowProcess {
public:
    WindowProcess(int channel_fd, GMainLoop* loop)
        : m_loop(loop),
          m_channel(
              channel_fd, [this](std::string_view line) { on_line(line); },
              [this] { g_main_loop_quit(m_loop); }) {}

    Result<void> open(const EditorPage& page) {
        auto window = make_webkit_editor_window(
            page, [this](CommandRequest&& request) { return forward(std::move(request)); },
            [this] {
                // The program learns at once that this window is gone, so that a later "show"
                // opens a new one instead of reaching this process as it ends.
                m_channel.close();
                // Nothing is left to do, and the web view's teardown would hold up the end
                // while its page loads: the process ends here, and WebKit's helpers see it go.
                flush_logs();
                ::_exit(0);
            });
        if (!window) return window.error();
        // The window opens when the program says "show", which it may have said already.
        m_window = std::move(*window);
        return {};
    }

private:
    bool forward(CommandRequest&& request) {
        std::uint64_t id = m_next_command++;
        bool sent = m_channel.send(encode_line(
            FromWindow(PageCommand{id, std::move(request.name), std::move(request.args)})));
        // Too large for the channel, or the program is gone: the page still gets its answer.
        if (!sent) {
            request.responder.failure("mensagem não chegou ao programa");
        } else {
            m_pending.emplace(id, std::move(request.responder));
        }
        return true;
    }

    void on_line(std::string_view line) {
        auto message = decode_to_window(line);
        if (!message) return;
        std::visit(
            Overloaded{
                [&](WindowAnswer& answer) {
                    auto found = m_pending.find(answer.id);
                    if (found == m_pending.end()) return;
                    Responder responder = std::move(found->second);
                    m_pending.erase(found);
                    if (answer.ok) {
                        responder.success(std::move(answer.value));
                    } else {
                        responder.failure(std::move(answer.value));
                    }
                },
                [&](WindowEvent& event) { m_window->emit(event.event, event.payload); },
                [&](WindowShow&) { m_window->show(); },
                [&](WindowEvaluate& evaluate) {
                    m_window->evaluate(evaluate.code, [this, id = evaluate.id](
                                                          Result<std::string> result) {
                        PageEvaluated done{id, result.ok(), result ? *result : result.error().text};
                        m_channel.send(encode_line(FromWindow(std::move(done))));
                    });
                },
            },
            *message);
    }

    GMainLoop* m_loop;
    LineChannel m_channel;
    std::unique_ptr<EditorWindow> m_window;
    std::map<std::uint64_t, Responder> m_pending;
    std::uint64_t m_next_command = 1;
};

int run_window_process(int channel_fd, const EditorPage& page) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Left to the end of the process, like the window: nothing after the loop uses them.
    auto* process = new WindowProcess(channel_fd, loop);
    if (auto opened = process->open(page); !opened) return EDITOR_WINDOW_UNAVAILABLE;
    g_main_loop_run(loop);
    return 0;
}

const EditorWindowModule module{&run_window_process, &make_webkit_editor_window};

}  // namespace

}  // namespace fw

// The module's entry points: its version, checked against the program's first, then the rest.
extern "C" __attribute__((visibility("default"))) const char* ferrowave_editor_window_version() {
    return fw::program_version().data();
}

extern "C" __attribute__((visibility("default"))) const fw::EditorWindowModule*
ferrowave_editor_window_module() {
    return &fw::module;
}
