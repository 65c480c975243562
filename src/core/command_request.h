// One command from the editor page as the shell hands it over, and the responder that carries
// its single answer back.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace fw {

using AnswerJson = nlohmann::ordered_json;

// Carries exactly one answer: success with a JSON value, or failure with a JSON value (an
// error text, or a configuration issue object). The shell decides where the answer goes; an
// asynchronous command answers from a worker thread, so the shell marshals it to its own.
class Responder {
public:
    using Deliver = std::function<void(bool ok, AnswerJson value)>;

    Responder() = default;
    explicit Responder(Deliver deliver)
        : m_deliver(std::make_shared<Deliver>(std::move(deliver))) {}

    // Any thread. Later calls after the first are ignored.
    void success(AnswerJson value) { answer(true, std::move(value)); }
    void failure(AnswerJson value) { answer(false, std::move(value)); }

    bool answered() const { return m_deliver == nullptr; }

private:
    void answer(bool ok, AnswerJson value) {
        auto deliver = std::move(m_deliver);
        m_deliver.reset();
        if (deliver && *deliver) (*deliver)(ok, std::move(value));
    }

    std::shared_ptr<Deliver> m_deliver;
};

struct CommandRequest {
    std::string name;
    nlohmann::json args;  // the argument object; other keys than the command's are ignored
    Responder responder;
};

// The program's commands. Returns false, leaving the request untouched, when its name is not
// one of them; otherwise the request's responder answers, now or later from another thread.
using CommandHandler = std::function<bool(CommandRequest&& request)>;

// The shell's answer for a name that no command handles.
inline std::string command_not_found_text(const std::string& name) {
    return "command " + name + " not found";
}

}  // namespace fw
