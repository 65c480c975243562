#include "platform/editor_window/editor_process.h"

#include <fcntl.h>
#include <glib.h>
#include <malloc.h>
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
#include "core/thread.h"
#include "platform/editor_window/child_output.h"
#include "platform/editor_window/editor_protocol.h"
#include "platform/editor_window/line_channel.h"

namespace fw {

struct EditorProcess::Session {
    pid_t pid = -1;
    std::unique_ptr<LineChannel> channel;
    guint child_watch = 0;
    std::map<std::uint64_t, std::function<void(Result<std::string>)>> evaluations;
    // Commands taken from the window whose answer is not queued for it yet.
    std::size_t in_flight = 0;
    // A long line is being read away from the main loop; the lines after it wait.
    bool decoding = false;
    // Events not queued because the window did not read; logged once it does, or ends.
    std::uint64_t dropped_events = 0;
    // Lines in a row that did not decode and named nothing to answer; logged at the next
    // line that does, or when the window ends.
    std::uint64_t unreadable_lines = 0;
};

// A line from the window, read: the message, or why not and what it names to answer.
struct EditorProcess::Decoded {
    Result<FromWindow> message;
    std::optional<WindowLineId> id;
};

namespace {

// The window's commands are taken no faster than it takes their answers: past these, reading
// from it waits until the answers are out.
constexpr std::size_t in_flight_high = 64;
constexpr std::size_t in_flight_low = 32;
constexpr std::size_t queue_high = 4 * 1024 * 1024;
constexpr std::size_t queue_low = 1024 * 1024;
// Events are dropped rather than queued past this for a window that does not read.
constexpr std::size_t event_queue_limit = 1024 * 1024;
// Memory freed by a burst or a long line goes back to the system once things are quiet.
constexpr guint trim_delay_ms = 1000;

const char* const answer_too_large = "resposta grande demais para a janela do editor";

struct WatchData {
    EditorProcess* process;
    std::weak_ptr<void> session;
};

// One command's answer, sent to the window process that asked, if it is still the one running.
// An answer never given goes as an error once the last copy of the responder is gone, so the
// page's call always settles.
class PendingAnswer {
public:
    // send gets the id and the answer's line on the main thread.
    using Send = std::function<void(std::uint64_t id, std::string line)>;

    PendingAnswer(EditorProcess::Dispatch dispatch, Send send, std::uint64_t id)
        : m_dispatch(std::move(dispatch)), m_send(std::move(send)), m_id(id) {}
    ~PendingAnswer() { answer(false, "sem resposta"); }
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;

    // Any thread.
    void answer(bool ok, AnswerJson value) {
        if (m_answered.exchange(true)) return;
        std::string line = encode_line(ToWindow(WindowAnswer{m_id, ok, std::move(value)}));
        m_dispatch([send = m_send, id = m_id, line = std::move(line)]() mutable {
            send(id, std::move(line));
        });
    }

private:
    EditorProcess::Dispatch m_dispatch;
    Send m_send;
    std::uint64_t m_id;
    std::atomic<bool> m_answered{false};
};

std::string describe_end(int status) {
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        const char* name = ::strsignal(signal);
        return concat("sinal ", signal, name ? concat(" (", name, ")") : std::string());
    }
    return concat("código ", WEXITSTATUS(status));
}

// A window closed by the user ends with 0; one that could not be made is dropped quietly, and
// one that needs a restart said so itself.
bool ended_normally(int status) {
    return WIFEXITED(status) &&
           (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == EDITOR_WINDOW_UNAVAILABLE ||
            WEXITSTATUS(status) == EDITOR_WINDOW_RESTART);
}

}  // namespace

std::vector<std::string> editor_window_argv() {
    // The running image itself, read when each window starts: the file at the program's path
    // may be another version by then (an upgrade), or gone (a removal).
    return {"/proc/self/exe", std::string(EDITOR_WINDOW_ARG)};
}

EditorProcess::EditorProcess(std::vector<std::string> program_argv, CommandHandler commands,
                             Dispatch dispatch)
    : m_argv(std::move(program_argv)),
      m_commands(std::move(commands)),
      m_dispatch(std::move(dispatch)) {}

EditorProcess::~EditorProcess() {
    if (m_trim_source) g_source_remove(m_trim_source);
    std::shared_ptr<Session> session = std::move(m_session);
    if (!session) return;
    if (session->child_watch) g_source_remove(session->child_watch);
    // The window process ends when its channel closes; one that does not is killed.
    session->channel.reset();
    for (int i = 0; i < 200 && ::waitpid(session->pid, nullptr, WNOHANG) == 0; ++i) {
        g_usleep(10'000);
    }
    if (::waitpid(session->pid, nullptr, WNOHANG) == 0) {
        ::kill(session->pid, SIGKILL);
        ::waitpid(session->pid, nullptr, 0);
    }
}

void EditorProcess::on_restart_needed(std::function<void()> fn) {
    m_on_restart_needed = std::move(fn);
}

std::optional<pid_t> EditorProcess::pid() const {
    if (!m_session) return std::nullopt;
    return m_session->pid;
}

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

void EditorProcess::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!m_session || !m_session->channel || !m_session->channel->is_open()) return;
    LineChannel& channel = *m_session->channel;
    // A window that does not read loses events, never the answers to its commands.
    if (channel.queued() >= event_queue_limit ||
        !channel.send(encode_line(ToWindow(WindowEvent{std::string(event), payload})))) {
        ++m_session->dropped_events;
    }
}

void EditorProcess::evaluate(const std::string& code,
                             std::function<void(Result<std::string>)> done) {
    if (!m_session || !m_session->channel || !m_session->channel->is_open()) {
        done(Error{"janela do editor fechada"});
        return;
    }
    std::uint64_t id = m_next_evaluation++;
    m_session->evaluations.emplace(id, std::move(done));
    m_session->channel->send(encode_line(ToWindow(WindowEvaluate{id, code})));
}

void EditorProcess::start() {
    m_show_when_ended = false;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    // What the window process and its helpers write goes through the program's log, so that
    // none of them ever blocks on a standard error that nobody reads.
    int output[2] = {-1, -1};
    if (::pipe2(output, O_CLOEXEC) != 0) output[0] = output[1] = -1;
    auto pid = spawn_process_with_channel(m_argv, fds[1], output[1]);
    ::close(fds[1]);
    if (output[1] >= 0) ::close(output[1]);
    if (!pid) {
        // A window that cannot be made is dropped without a message; the next call tries again.
        ::close(fds[0]);
        if (output[0] >= 0) ::close(output[0]);
        return;
    }
    if (output[0] >= 0) forward_child_output(output[0]);
    auto session = std::make_shared<Session>();
    session->pid = *pid;
    std::weak_ptr<Session> weak = session;
    session->channel = std::make_unique<LineChannel>(
        fds[0],
        [this, weak](std::string&& line) {
            if (auto s = weak.lock()) on_line(s, std::move(line));
        },
        [this, weak] {
            if (auto s = weak.lock()) on_channel_closed(s);
        });
    session->channel->set_on_drained([this, weak] {
        if (auto s = weak.lock()) {
            report_dropped_events(*s);
            update_flow(*s);
        }
    });
    auto* data = new WatchData{this, session};
    session->child_watch = g_child_watch_add_full(
        G_PRIORITY_DEFAULT, *pid,
        +[](GPid, gint status, gpointer user) {
            auto* watch = static_cast<WatchData*>(user);
            auto s = std::static_pointer_cast<Session>(watch->session.lock());
            if (!s) return;
            s->child_watch = 0;  // the source ends after this call
            watch->process->on_exit(s, status);
        },
        data, +[](gpointer user) { delete static_cast<WatchData*>(user); });
    m_session = std::move(session);
}

EditorProcess::Decoded EditorProcess::decode(std::string_view line) {
    Decoded decoded{decode_from_window(line), std::nullopt};
    if (!decoded.message) decoded.id = read_window_line_id(line);
    return decoded;
}

void EditorProcess::on_line(const std::shared_ptr<Session>& session, std::string&& line) {
    if (line.size() < LineChannel::LONG_LINE) {
        on_decoded(session, decode(line));
        return;
    }
    // Read on a thread of its own while the main loop goes on; the lines after it wait their
    // turn. The line is dropped there, as soon as it has been read.
    session->decoding = true;
    update_flow(*session);
    std::weak_ptr<Session> weak = session;
    auto held = std::make_shared<std::string>(std::move(line));
    auto work = [this, weak, held, dispatch = m_dispatch] {
        auto decoded = std::make_shared<Decoded>(decode(*held));
        std::string().swap(*held);
        dispatch([this, weak, decoded] {
            auto s = weak.lock();
            if (!s) return;
            s->decoding = false;
            on_decoded(s, std::move(*decoded));
            update_flow(*s);
            schedule_trim();
        });
    };
    if (!spawn_detached("ferrowave-decode", work)) work();
}

void EditorProcess::on_decoded(const std::shared_ptr<Session>& session, Decoded&& decoded) {
    if (!decoded.message) {
        const std::string& reason = decoded.message.error().text;
        if (decoded.id && decoded.id->type == "command") {
            // Answered as the page's bridge answers a message it cannot read.
            report_unreadable_lines(*session);
            Responder responder = answer_to(session, decoded.id->id);
            responder.failure(reason);
        } else if (decoded.id && decoded.id->type == "evaluated") {
            report_unreadable_lines(*session);
            finish_evaluation(*session, decoded.id->id, Error{reason});
        } else {
            ++session->unreadable_lines;
        }
        return;
    }
    report_unreadable_lines(*session);
    std::visit(Overloaded{
                   [&](PageCommand& command) {
                       CommandRequest request{std::move(command.cmd), std::move(command.args),
                                              answer_to(session, command.id)};
                       std::string name = request.name;
                       bool handled = false;
                       try {
                           handled = m_commands(std::move(request));
                       } catch (const std::exception& e) {
                           log_line(concat("comando ", name, ": ", e.what()));
                           request.responder.failure(e.what());
                           return;
                       }
                       if (!handled) request.responder.failure(command_not_found_text(name));
                   },
                   [&](PageEvaluated& evaluated) {
                       if (evaluated.ok) {
                           finish_evaluation(*session, evaluated.id, std::move(evaluated.text));
                       } else {
                           finish_evaluation(*session, evaluated.id,
                                             Error{std::move(evaluated.text)});
                       }
                   },
               },
               *decoded.message);
}

Responder EditorProcess::answer_to(const std::shared_ptr<Session>& session, std::uint64_t id) {
    ++session->in_flight;
    update_flow(*session);
    std::weak_ptr<Session> weak = session;
    auto pending = std::make_shared<PendingAnswer>(
        m_dispatch,
        [this, weak](std::uint64_t answered, std::string line) {
            auto s = weak.lock();
            if (!s) return;
            --s->in_flight;
            if (s->channel && s->channel->is_open() && !s->channel->send(line)) {
                // Too large for the channel: the page still learns that its call failed.
                s->channel->send(
                    encode_line(ToWindow(WindowAnswer{answered, false, answer_too_large})));
            }
            update_flow(*s);
        },
        id);
    return Responder(
        [pending](bool ok, AnswerJson value) { pending->answer(ok, std::move(value)); });
}

void EditorProcess::finish_evaluation(Session& session, std::uint64_t id,
                                      Result<std::string> result) {
    auto found = session.evaluations.find(id);
    if (found == session.evaluations.end()) return;
    auto done = std::move(found->second);
    session.evaluations.erase(found);
    done(std::move(result));
}

void EditorProcess::update_flow(Session& session) {
    if (!session.channel || !session.channel->is_open()) return;
    LineChannel& channel = *session.channel;
    if (session.decoding || session.in_flight >= in_flight_high || channel.queued() >= queue_high) {
        channel.pause();
        return;
    }
    if (channel.paused() && session.in_flight <= in_flight_low && channel.queued() <= queue_low) {
        channel.resume();
        schedule_trim();
    }
}

void EditorProcess::schedule_trim() {
    // Once, after the last of a burst.
    if (m_trim_source) g_source_remove(m_trim_source);
    m_trim_source = g_timeout_add(
        trim_delay_ms,
        +[](gpointer data) -> gboolean {
            static_cast<EditorProcess*>(data)->m_trim_source = 0;
            ::malloc_trim(0);
            return G_SOURCE_REMOVE;
        },
        this);
}

void EditorProcess::report_dropped_events(Session& session) {
    if (session.dropped_events == 0) return;
    log_line(concat("janela do editor: ", session.dropped_events,
                    " eventos descartados (a janela não lia)"));
    session.dropped_events = 0;
}

void EditorProcess::report_unreadable_lines(Session& session) {
    if (session.unreadable_lines == 0) return;
    log_line(concat("janela do editor: ", session.unreadable_lines, " linhas ilegíveis ignoradas"));
    session.unreadable_lines = 0;
}

void EditorProcess::on_channel_closed(const std::shared_ptr<Session>& session) {
    report_dropped_events(*session);
    report_unreadable_lines(*session);
    fail_evaluations(*session, "janela do editor fechada");
}

void EditorProcess::on_exit(const std::shared_ptr<Session>& session, int status) {
    if (!ended_normally(status)) log_line("janela do editor caiu: " + describe_end(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) == EDITOR_WINDOW_RESTART && m_on_restart_needed) {
        m_on_restart_needed();
    }
    session->channel.reset();
    on_channel_closed(session);
    if (m_session == session) m_session.reset();
    if (m_show_when_ended) show();
}

void EditorProcess::fail_evaluations(Session& session, const std::string& text) {
    auto pending = std::move(session.evaluations);
    session.evaluations.clear();
    for (auto& [id, done] : pending) done(Error{text});
}

}  // namespace fw
