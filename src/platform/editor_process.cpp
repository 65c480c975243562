/*
 * Runs the editor window as a separate child process joined by a Unix socket pair that carries
 * JSON lines. A Session holds the child's pid, its line channel, its GLib child watch and the
 * evaluations awaiting answers. Callbacks hold the session only weakly, so lines or exits from a
 * finished session are ignored. Page commands from the child go to the command handler with a
 * responder whose answer is sent back through dispatch. Evaluations resolve when a matching
 * evaluated line returns, or fail when the channel closes or the child exits; a show requested
 * during that window restarts the process.
 */
#include "platform/editor_process.h"

#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>

#include "core/concat.h"
#include "core/log.h"
#include "core/overloaded.h"
#include "core/process.h"
#include "platform/editor_protocol.h"
#include "platform/line_channel.h"

namespace fw {

// Owned through shared_ptr so the channel callbacks, child watch and answer senders can hold weak
// references that go dead once the session is dropped.
struct EditorProcess::Session {
    pid_t pid = -1;
    std::unique_ptr<LineChannel> channel;
    guint child_watch = 0;
    // Keyed by the id sent in WindowEvaluate; an entry is removed before its callback is called,
    // so each callback runs at most once.
    std::map<std::uint64_t, std::function<void(Result<std::string>)>> evaluations;
};

namespace {

// Heap-allocated for each child watch and freed by the watch's destroy notify; the weak session
// keeps the watch from holding the session alive.
struct WatchData {
    EditorProcess* process;
    std::weak_ptr<void> session;
};

// One command's answer, sent to the window process that asked, if it is still the one running.
// An answer never given goes as an error once the last copy of the responder is gone, so the
// page's call always settles.
class PendingAnswer {
public:
    PendingAnswer(EditorProcess::Dispatch dispatch, std::function<void(std::string)> send,
                  std::uint64_t id)
        : m_dispatch(std::move(dispatch)), m_send(std::move(send)), m_id(id) {}
    // An unanswered command gets a failure when the last shared_ptr copy dies, for example when a
    // handler drops its responder without calling it.
    ~PendingAnswer() { answer(false, "sem resposta"); }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    // Any thread.
    void answer(bool ok, AnswerJson value) {
        // exchange makes the first answer win across threads; later calls, including the
        // destructor's, do nothing.
        if (m_answered.exchange(true)) return;
        std::string line = encode_line(ToWindow(WindowAnswer{m_id, ok, std::move(value)}));
        // The send is posted through dispatch, so the channel is written on the thread that
        // dispatch targets rather than on the answering thread.
        m_dispatch([send = m_send, line = std::move(line)] { send(line); });
    }

private:
    EditorProcess::Dispatch m_dispatch;
    std::function<void(std::string)> m_send;
    std::uint64_t m_id;
    std::atomic<bool> m_answered{false};
};

// Builds the text for the crash log: a child killed by signal 9 gives "sinal 9" followed by
// strsignal's name in parentheses, and an exit with status 3 gives "código 3".
std::string describe_end(int status) {
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        const char* name = ::strsignal(signal);
        return concat("sinal ", signal, name ? concat(" (", name, ")") : std::string());
    }
    return concat("código ", WEXITSTATUS(status));
}

// A window closed by the user ends with 0; one that could not be made is dropped quietly.
bool ended_normally(int status) {
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == EDITOR_WINDOW_UNAVAILABLE);
}

}  // namespace

// The command line for the window process: this executable followed by EDITOR_WINDOW_ARG.
std::vector<std::string> editor_window_argv() {
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A replaced executable reads as "… (deleted)"; the link itself still starts it.
    if (ec || self.empty() || self.ends_with(" (deleted)")) self = "/proc/self/exe";
    return {self, std::string(EDITOR_WINDOW_ARG)};
}

EditorProcess::EditorProcess(std::vector<std::string> program_argv, CommandHandler commands,
                             Dispatch dispatch)
    : m_argv(std::move(program_argv)),
      m_commands(std::move(commands)),
      m_dispatch(std::move(dispatch)) {}

// The session is moved out first so m_session is empty during teardown, and the child watch is
// removed so on_exit cannot run against a destroyed EditorProcess.
EditorProcess::~EditorProcess() {
    std::shared_ptr<Session> session = std::move(m_session);
    if (!session) return;
    if (session->child_watch) g_source_remove(session->child_watch);
    // The window process ends when its channel closes; one that does not is killed.
    session->channel.reset();
    // Polls up to 200 times at 10 ms, about two seconds, reaping the child if it exits after its
    // channel closed.
    for (int i = 0; i < 200 && ::waitpid(session->pid, nullptr, WNOHANG) == 0; ++i) {
        g_usleep(10'000);
    }
    // If the child is still running after the wait, it is killed and reaped with a blocking
    // waitpid so no zombie remains.
    if (::waitpid(session->pid, nullptr, WNOHANG) == 0) {
        ::kill(session->pid, SIGKILL);
        ::waitpid(session->pid, nullptr, 0);
    }
}

std::optional<pid_t> EditorProcess::pid() const {
    if (!m_session) return std::nullopt;
    return m_session->pid;
}

// Starts a window process when none runs. If the channel is already closed but the exit has not
// been reaped yet, the request is remembered and on_exit starts and shows a fresh process.
void EditorProcess::show() {
    if (!m_session) start();
    if (!m_session) return;
    if (m_session->channel && m_session->channel->is_open()) {
        m_session->channel->send(encode_line(ToWindow(WindowShow{})));
    } else {
        m_show_when_ended = true;
    }
}

void EditorProcess::prepare() {
    if (!m_session) start();
}

// Events are dropped when no window process or channel exists; they are not queued for a later
// window.
void EditorProcess::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!m_session || !m_session->channel) return;
    m_session->channel->send(encode_line(ToWindow(WindowEvent{std::string(event), payload})));
}

void EditorProcess::evaluate(const std::string& code,
                             std::function<void(Result<std::string>)> done) {
    // Fails at once when there is no open channel, rather than waiting on a window that cannot
    // answer.
    if (!m_session || !m_session->channel || !m_session->channel->is_open()) {
        done(Error{"janela do editor fechada"});
        return;
    }
    // Ids come from a counter on the EditorProcess, not on the session, so they keep increasing
    // across window restarts.
    std::uint64_t id = m_next_evaluation++;
    m_session->evaluations.emplace(id, std::move(done));
    m_session->channel->send(encode_line(ToWindow(WindowEvaluate{id, code})));
}

// Creates a socket pair, gives one end to the spawned child and wraps the other in a LineChannel;
// the child's end is closed here after spawning so the parent keeps no copy of it.
void EditorProcess::start() {
    m_show_when_ended = false;
    int fds[2];
    // On failure nothing is started and m_session stays empty, so show returns without effect.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    auto pid = spawn_process_with_channel(m_argv, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        // A window that cannot be made is dropped without a message; the next call tries again.
        ::close(fds[0]);
        return;
    }
    auto session = std::make_shared<Session>();
    session->pid = *pid;
    // The channel callbacks hold only a weak pointer, so the session does not keep itself alive
    // through its own channel.
    std::weak_ptr<Session> weak = session;
    session->channel = std::make_unique<LineChannel>(
        fds[0],
        [this, weak](std::string_view line) {
            if (auto s = weak.lock()) on_line(s, line);
        },
        [this, weak] {
            if (auto s = weak.lock()) on_channel_closed(s);
        });
    auto* data = new WatchData{this, session};
    session->child_watch = g_child_watch_add_full(
        G_PRIORITY_DEFAULT, *pid,
        +[](GPid, gint status, gpointer user) {
            auto* watch = static_cast<WatchData*>(user);
            auto s = std::static_pointer_cast<Session>(watch->session.lock());
            if (!s) return;
            // Zeroing it also keeps the destructor from calling g_source_remove on a source GLib
            // has already removed.
            s->child_watch = 0;  // the source ends after this call
            watch->process->on_exit(s, status);
        },
        data, +[](gpointer user) { delete static_cast<WatchData*>(user); });
    m_session = std::move(session);
}

void EditorProcess::on_line(const std::shared_ptr<Session>& session, std::string_view line) {
    auto message = decode_from_window(line);
    // A line the window process should never send is ignored.
    if (!message) return;
    std::visit(Overloaded{
                   [&](PageCommand& command) {
                       // The reply path captures the session weakly, so an answer that arrives
                       // after this window process is gone is dropped rather than sent to a newer
                       // one.
                       std::weak_ptr<Session> weak = session;
                       auto pending = std::make_shared<PendingAnswer>(
                           m_dispatch,
                           [weak](const std::string& line) {
                               auto s = weak.lock();
                               if (s && s->channel) s->channel->send(line);
                           },
                           command.id);
                       Responder responder([pending](bool ok, AnswerJson value) {
                           pending->answer(ok, std::move(value));
                       });
                       // The name is copied before cmd is moved into the request, for the log line
                       // and the not-found text.
                       std::string name = command.cmd;
                       CommandRequest request{std::move(command.cmd), std::move(command.args),
                                              std::move(responder)};
                       bool handled = false;
                       try {
                           // A handler that throws gets its exception text as the failure answer
                           // plus a log line; one that returns false gets the not-found text.
                           handled = m_commands(std::move(request));
                       } catch (const std::exception& e) {
                           log_line(concat("comando ", name, ": ", e.what()));
                           request.responder.failure(e.what());
                           return;
                       }
                       if (!handled) request.responder.failure(command_not_found_text(name));
                   },
                   [&](PageEvaluated& evaluated) {
                       // An unknown id, such as one already settled by fail_evaluations, is
                       // ignored.
                       auto found = session->evaluations.find(evaluated.id);
                       if (found == session->evaluations.end()) return;
                       auto done = std::move(found->second);
                       session->evaluations.erase(found);
                       if (evaluated.ok) {
                           done(std::move(evaluated.text));
                       } else {
                           done(Error{std::move(evaluated.text)});
                       }
                   },
               },
               *message);
}

// Closing the channel only settles pending evaluations; the session stays until the child watch
// reports the exit.
void EditorProcess::on_channel_closed(const std::shared_ptr<Session>& session) {
    fail_evaluations(*session, "janela do editor fechada");
}

void EditorProcess::on_exit(const std::shared_ptr<Session>& session, int status) {
    // Only abnormal ends are logged: exit code 0 and EDITOR_WINDOW_UNAVAILABLE pass quietly.
    if (!ended_normally(status)) log_line("janela do editor caiu: " + describe_end(status));
    session->channel.reset();
    fail_evaluations(*session, "janela do editor fechada");
    // m_session is reset only when it still refers to this session.
    if (m_session == session) m_session.reset();
    // A show that arrived while the channel was closing restarts the window now that the old
    // process is gone.
    if (m_show_when_ended) show();
}

void EditorProcess::fail_evaluations(Session& session, const std::string& text) {
    // The map is moved out before the callbacks run, so a callback that starts a new evaluation
    // adds to an empty map instead of the one being iterated.
    auto pending = std::move(session.evaluations);
    session.evaluations.clear();
    for (auto& [id, done] : pending) done(Error{text});
}

}  // namespace fw
