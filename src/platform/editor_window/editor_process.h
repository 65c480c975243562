// The editor window's process, as the program sees it. Started on demand from program_argv with
// one end of a socket pair as its descriptor 3, the only way in: no path, port or name exists
// that another process could open. The page's commands come over it and are answered over it;
// events for the window go to it while it runs and are dropped otherwise. Its end is reaped by
// its pid, and an end other than a closed window is logged once.
// Thread: main (the one that runs the default main context), except where said.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_request.h"
#include "core/result.h"

namespace fw {

class EditorProcess {
public:
    // Runs fn on the main thread, in the order of the calls. Any thread.
    using Dispatch = std::function<void(std::function<void()>)>;

    EditorProcess(std::vector<std::string> program_argv, CommandHandler commands,
                  Dispatch dispatch);
    ~EditorProcess();
    EditorProcess(const EditorProcess&) = delete;
    EditorProcess& operator=(const EditorProcess&) = delete;

    // Starts the window process, or asks the running one to raise and focus its window. A
    // process that is ending is replaced once it has ended.
    void show();
    // Starts the window process without showing its window yet, so that it loads meanwhile.
    void prepare();
    // Sends event to the window while a window process runs; otherwise it is dropped.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);
    // Evaluates code in the window's page; done gets the JSON result or an error.
    void evaluate(const std::string& code, std::function<void(Result<std::string>)> done);
    // The running window process, until it has been reaped.
    std::optional<pid_t> pid() const;
    // fn runs each time a window process ends because only a restart of the program would let
    // it show its window (its module is missing or of another version).
    void on_restart_needed(std::function<void()> fn);

private:
    struct Session;
    struct Decoded;

    void start();
    void on_line(const std::shared_ptr<Session>& session, std::string&& line);
    static Decoded decode(std::string_view line);
    void on_decoded(const std::shared_ptr<Session>& session, Decoded&& decoded);
    // The responder of the window's command id; counted until its answer is queued.
    Responder answer_to(const std::shared_ptr<Session>& session, std::uint64_t id);
    static void finish_evaluation(Session& session, std::uint64_t id, Result<std::string> result);
    // Stops or resumes taking lines from the window, as its answers and long lines require.
    void update_flow(Session& session);
    void schedule_trim();
    static void report_dropped_events(Session& session);
    static void report_unreadable_lines(Session& session);
    void on_channel_closed(const std::shared_ptr<Session>& session);
    void on_exit(const std::shared_ptr<Session>& session, int status);
    static void fail_evaluations(Session& session, const std::string& text);

    std::vector<std::string> m_argv;
    CommandHandler m_commands;
    Dispatch m_dispatch;
    std::function<void()> m_on_restart_needed;
    std::shared_ptr<Session> m_session;
    bool m_show_when_ended = false;
    std::uint64_t m_next_evaluation = 1;
    guint m_trim_source = 0;
};

// The window process's arguments: the running program's own image (/proc/self/exe) with the
// private argument.
std::vector<std::string> editor_window_argv();

}  // namespace fw
