// The action runner that acts on the computer: key injector, opener and the user's shell.
// Thread: ferrowave-engine for run(); accessibility_granted() from command threads.
#pragma once

#include <memory>

#include "actions/action_runner.h"
#include "core/result.h"
#include "platform/key_injector.h"
#include "platform/opener.h"

namespace fw {

class SystemActionRunner final : public ActionRunner {
public:
    SystemActionRunner(KeyInjectorFactory& injectors, Opener& opener);

    // Carries out hotkey, text, media, open and script actions; any other kind does nothing.
    // A failure is logged as one line.
    void run(const Action& action) override;

    // Like run(), but hands the failure back instead of logging it.
    Result<void> perform(const Action& action);

private:
    KeyInjectorFactory& m_injectors;
    Opener& m_opener;
};

// An injector with the default settings (the system prompt allowed), or
// "sem acesso ao teclado: <reason>".
Result<std::unique_ptr<KeyInjector>> keyboard_injector(KeyInjectorFactory& injectors);

// Whether an injector can be made; the system prompt is shown only when prompt is Allow.
bool accessibility_granted(KeyInjectorFactory& injectors, TrustPrompt prompt);

// The shell that runs script actions: SHELL when it is set and valid UTF-8, else the default.
std::string script_shell();

}  // namespace fw
