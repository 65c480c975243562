// Runs the command dispatcher against a temporary configuration folder, fake platform pieces
// and queues whose other ends the test holds.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "config/config_model.h"
#include "core/queue.h"
#include "platform/fakes/fake_autostart.h"
#include "platform/fakes/fake_file_manager.h"
#include "platform/fakes/fake_opener.h"
#include "platform/macos/osascript_installer.h"
#include "support/temp_dir.h"

namespace fw::test {

struct Answer {
    bool ok = false;
    AnswerJson value;
    std::thread::id thread;
};

class CommandHarness {
public:
    // Starts with config written to config.json (unless written is false) and in AppState,
    // for the given platform.
    explicit CommandHarness(Config config, std::optional<std::string> config_error = std::nullopt,
                            bool written = true, PlatformTraits platform = MACOS_TRAITS);
    ~CommandHarness();

    // Sends one command. Nothing when the dispatcher did not handle it. A synchronous command
    // must have answered when invoke_handler returned; an asynchronous one gets 10 s.
    std::optional<Answer> call(const std::string& name,
                               nlohmann::json args = nlohmann::json::object());
    // Sends the command and returns at once; the answer arrives on answers().
    bool post(const std::string& name, nlohmann::json args = nlohmann::json::object());
    Receiver<Answer>& answers() { return m_answers_rx; }
    // Whether the last call answered before invoke_handler returned.
    bool answered_at_once() const { return m_at_once; }

    TempDir dir;
    std::filesystem::path config_path;
    Receiver<EngineEvent> engine_rx;
    Receiver<SoundCommand> sound_rx;
    std::unique_ptr<AppState> state;
    FakeFileManager files;
    FakeAutostart autostart;
    FakeOpener opener;
    std::atomic<bool> trusted{false};
    std::vector<TrustPrompt> prompts;  // the accessibility check's prompt arguments
    std::mutex prompts_mutex;
    std::filesystem::path resource_dir;
    std::unique_ptr<OsascriptInstaller> installer;  // resolves into resource_dir
    std::unique_ptr<Commands> commands;

private:
    Sender<Answer> m_answers_tx;
    Receiver<Answer> m_answers_rx;
    bool m_at_once = false;
};

}  // namespace fw::test
