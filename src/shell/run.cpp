#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/version.h"
#include "platform/editor_window/editor_protocol.h"
#include "platform/editor_window/editor_window.h"
#include "shell/app_context.h"
#include "shell/application.h"
#include "shell/command_line.h"
#include "shell/process_start.h"
#include "shell/single_instance.h"

namespace fw {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
    PageAssets assets;
    std::optional<AppContext> context;
};

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_own_thread(PageAssets assets) {
    ContextJob job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        +[](void* data) -> void* {
            auto* job = static_cast<ContextJob*>(data);
            try {
                job->context = app_context_thread(job->assets);
            } catch (...) {
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
        quit_process(1);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        log_line("the generated application context failed during its creation");
        quit_process(101);
    }
    return std::move(*job.context);
}

}  // namespace

void run(int argc, char** argv, Platform (*make_platform)(), PageAssets (*page_assets)()) {
    prepare_process();
    std::vector<std::string> args(argv, argv + argc);
    // The editor window's own process: started by the program, never by a user.
    if (args.size() == 2 && args[1] == EDITOR_WINDOW_ARG) {
        AppContext context = build_app_context(page_assets());
        quit_process(run_editor_window_process(EDITOR_CHANNEL_FD, editor_page(context)));
    }
    // Help, the version and a mistyped option end here, before anything is read or written.
    if (CommandLine line = read_command_line(args, std::string(program_version()));
        line.action != CommandLine::Action::Run) {
        std::fputs(line.text.c_str(), line.to_stderr ? stderr : stdout);
        quit_process(line.status);
    }

    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    auto instance = SingleInstance::start({args, cwd});
    if (!instance) {
        log_line("instância única: " + instance.error().text);
        quit_process(1);
    }
    if (instance->role() == SingleInstance::Role::Secondary) quit_process(0);

    AppContext context = build_context_on_own_thread(page_assets());
    // The application lives until the process ends; nothing destroys it.
    auto* app =
        new Application(std::move(context), make_platform(), std::move(args), std::move(*instance));
    if (auto built = app->build(); !built) {
        log_line("erro ao iniciar o ferrowave: " + built.error().text);
        quit_process(1);
    }
    // Setup runs once the event loop is ready, before any window or tray item exists.
    app->shell().dispatch([app] {
        if (auto done = app->setup(); !done) {
            log_line(done.error().text);
            quit_process(1);
        }
    });
    quit_process(app->shell().run());
}

}  // namespace fw
