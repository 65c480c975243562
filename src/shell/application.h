// The running program: the context, the backends, the shell and what setup starts.
// Thread: main, except where a method says otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "actions/system_action_runner.h"
#include "commands/dispatcher.h"
#include "core/clock.h"
#include "engine/app_state.h"
#include "platform/platform.h"
#include "shell/app_context.h"
#include "shell/autostart.h"
#include "shell/single_instance.h"

namespace fw {

class Application {
public:
    Application(AppContext context, Platform platform, std::vector<std::string> args,
                SingleInstance instance);

    // Creates the shell; its error is the shell's.
    Result<void> build();
    // Runs once when the event loop is ready: configuration, queues, threads, tray, window.
    Result<void> setup();

    void on_second_instance(const SecondLaunch& launch);
    void on_tray_menu_event(const std::string& id);

    AppShell& shell() { return *m_shell; }
    SingleInstance& instance() { return m_instance; }
    // Empty until setup registered it.
    AppState* state() { return m_state.get(); }

private:
    class LoginItemAutostart;

    bool invoke(CommandRequest&& request);

    AppContext m_context;
    Platform m_platform;
    std::vector<std::string> m_args;
    SingleInstance m_instance;
    SteadyClock m_clock;
    std::unique_ptr<AppShell> m_shell;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<SystemActionRunner> m_runner;
    std::unique_ptr<LoginItem> m_login_item;
    std::unique_ptr<Autostart> m_autostart;
    std::unique_ptr<Commands> m_commands;
};

}  // namespace fw
