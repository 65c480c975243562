#include "platform/editor_window/editor_window.h"

#include <dlfcn.h>
#include <glib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "core/log.h"
#include "core/version.h"
#include "platform/editor_window/editor_protocol.h"
#include "platform/resource_dir.h"

namespace fw {

namespace {

constexpr const char* module_name = "ferrowave-window.so";
constexpr const char* entry_name = "ferrowave_editor_window_module";

}  // namespace

std::filesystem::path editor_window_module_path() {
    auto path = resolve_resource(module_name);
    return path ? *path : std::filesystem::path(module_name);
}

Result<const EditorWindowModule*> load_editor_window_module(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, const EditorWindowModule*> loaded;
    std::lock_guard lock(mutex);
    if (auto found = loaded.find(path); found != loaded.end()) return found->second;
    // The handle is kept for the life of the process: the module's code may run until the end.
    // Bound lazily: WebKit and GTK have far more symbols than the window ever calls.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        return Error{error ? error : path.string()};
    }
    // The module beside a running program may have been replaced by an upgrade since it
    // started: its code and the program's would not agree on what they share.
    using Version = const char* (*)();
    auto version = reinterpret_cast<Version>(::dlsym(handle, EDITOR_WINDOW_VERSION_ENTRY));
    const std::string theirs = version ? version() : "?";
    if (theirs != program_version()) {
        return Error{"o módulo da janela (" + path.string() + ") é da versão " + theirs +
                     " e o programa da " + std::string(program_version())};
    }
    using Entry = const EditorWindowModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, entry_name));
    if (!entry) return Error{path.string() + ": " + entry_name};
    const EditorWindowModule* module = entry();
    loaded.emplace(path, module);
    return module;
}

int run_editor_window_process(int channel_fd, const EditorPage& page) {
    // Only the program starts this process, with its end of a socket pair here.
    struct stat channel {};
    if (::fstat(channel_fd, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        return EDITOR_WINDOW_UNAVAILABLE;
    }
    // Started as /proc/self/exe, whose name the process and its window (WM_CLASS, which the
    // desktop entry's StartupWMClass matches) would show: they take the program's.
    ::prctl(PR_SET_NAME, "ferrowave");
    g_set_prgname("ferrowave");
    auto module = load_editor_window_module(editor_window_module_path());
    if (!module) {
        log_line("janela do editor: " + module.error().text + "; reinicie o ferrowave");
        return EDITOR_WINDOW_RESTART;
    }
    return (*module)->run_window_process(channel_fd, page);
}

}  // namespace fw
