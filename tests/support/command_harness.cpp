/*
 * Builds the command dispatcher for a test. It writes the starting configuration into the
 * temporary folder and creates the engine and sound queues, whose receiving ends stay on the
 * harness. It also makes an answers queue that every responder sends into. The dispatcher gets
 * fake file manager, autostart and opener, an installer resolving resources under the temporary
 * folder, and an accessibility check that records its prompts. post hands a request to
 * invoke_handler, and call then collects the answer from the answers queue.
 */
#include "support/command_harness.h"

#include <chrono>
#include <stdexcept>

#include "config/config_json.h"

namespace fw::test {

CommandHarness::CommandHarness(Config config, std::optional<std::string> config_error, bool written,
                               PlatformTraits platform)
    : config_path(dir / "config.json") {
    if (written) write_file(config_path, config_to_pretty_json(config));
    auto [engine_tx, erx] = make_queue<EngineEvent>();
    auto [sound_tx, srx] = make_queue<SoundCommand>();
    engine_rx = std::move(erx);
    sound_rx = std::move(srx);
    // AppState holds the sending ends; the test reads what it sends on engine_rx and sound_rx.
    state = std::make_unique<AppState>(engine_tx, sound_tx, config_path, std::move(config),
                                       std::move(config_error));
    auto [answers_tx, answers_rx] = make_queue<Answer>();
    m_answers_tx = std::move(answers_tx);
    m_answers_rx = std::move(answers_rx);

    resource_dir = dir / "resources";
    installer = std::make_unique<OsascriptInstaller>(
        [this](const std::filesystem::path& p) -> Result<std::filesystem::path> {
            return resource_dir / p;
        });
    CommandHost host;
    host.version = "1.0.0";
    host.virtual_mic = installer.get();
    host.file_manager = &files;
    host.autostart = &autostart;
    host.opener = &opener;
    host.platform = platform;
    // This may run on a pool thread, so prompts is guarded by prompts_mutex. trusted is atomic, so
    // a test can flip it while commands run.
    host.accessibility_granted = [this](TrustPrompt prompt) {
        std::lock_guard lock(prompts_mutex);
        prompts.push_back(prompt);
        return trusted.load();
    };
    auto pool = TaskPool::start(4);
    // A harness whose pool failed to start is not built at all; the error text is thrown.
    if (!pool) throw std::runtime_error(pool.error().text);
    commands = std::make_unique<Commands>(std::move(host), std::move(*pool));
    commands->manage(*state);
}

// Commands is destroyed first, while the AppState, fakes and installer it points at still exist.
CommandHarness::~CommandHarness() { commands.reset(); }

bool CommandHarness::post(const std::string& name, nlohmann::json args) {
    Sender<Answer> tx = m_answers_tx;
    // Each responder captures its own copy of the sender. It records the answering thread's id, so
    // tests can tell where an answer came from.
    CommandRequest request{name, std::move(args), Responder([tx](bool ok, AnswerJson value) {
                               tx.send(Answer{ok, std::move(value), std::this_thread::get_id()});
                           })};
    return invoke_handler(*commands, std::move(request));
}

std::optional<Answer> CommandHarness::call(const std::string& name, nlohmann::json args) {
    if (!post(name, std::move(args))) return std::nullopt;
    // Checking without waiting first separates answers given inside invoke_handler from later
    // ones; m_at_once records which happened.
    auto now = m_answers_rx.try_receive();
    m_at_once = now.has_value();
    if (now) return now;
    auto later = m_answers_rx.receive_for(std::chrono::seconds(10));
    // nullopt already means "not handled", so a missing answer throws instead.
    if (!later) throw std::runtime_error("no answer for " + name);
    return later;
}

}  // namespace fw::test
