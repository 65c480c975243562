// One running copy per user: a lock file and a Unix socket in the runtime folder, or in a
// private folder of the user's own. A second launch hands its arguments and working folder to
// the first and ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace fw {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    // Alone: no folder could be used, so every launch runs on its own.
    enum class Role { Primary, Secondary, Alone };

    // Takes the lock in $XDG_RUNTIME_DIR, or else in the private fallback folder, or runs
    // alone; each folder that cannot be used logs one line. Fails only when another copy holds
    // the lock and cannot be reached, with the text of what failed. The rest of the program
    // (GLib, the tray icon) uses the runtime folder too, so an unusable $XDG_RUNTIME_DIR is
    // pointed at the fallback folder, or unset when that cannot be used either.
    // Call it before any other thread starts: it may change the environment.
    static Result<SingleInstance> start(const SecondLaunch& launch);

    // Takes the lock in folder, or, when another copy holds it, sends it launch. The error text
    // says what failed when neither worked.
    static Result<SingleInstance> acquire(const std::filesystem::path& folder,
                                          const SecondLaunch& launch);
    // The temporary folder ($TMPDIR, else /tmp) with "ferrowave-<uid>", used only when it is a
    // folder of this user's that nobody else can reach into.
    static std::filesystem::path fallback_folder();

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    // A launch's message must be whole within 5 s and no longer than this; at most 16 are read
    // at once, and one more is turned away.
    static constexpr std::size_t LAUNCH_LIMIT = 64 * 1024;

    Role role() const { return m_role; }
    // Primary only: the listening socket; -1 otherwise.
    int listen_fd() const { return m_listen_fd; }
    // Primary only: serves second launches on the main loop of the default main context, which
    // never waits for one: each message is read as it arrives, and one that is not whole in
    // time or too long is dropped with a line in the log. on_launch runs on the main thread.
    void serve(std::function<void(SecondLaunch)> on_launch);

private:
    class Server;

    SingleInstance(Role role, int lock_fd, int listen_fd) noexcept;

    // other_copy, when given, tells whether the failure was reaching a copy that holds the lock.
    static Result<SingleInstance> acquire(const std::filesystem::path& folder,
                                          const SecondLaunch& launch, bool* other_copy);

    Role m_role;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    std::unique_ptr<Server> m_server;
};

}  // namespace fw
