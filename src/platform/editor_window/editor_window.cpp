#include "platform/editor_window/editor_window.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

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
    auto module = load_editor_window_module(editor_window_module_path());
    if (!module) return EDITOR_WINDOW_UNAVAILABLE;
    return (*module)->run_window_process(channel_fd, page);
}

}  // namespace fw
