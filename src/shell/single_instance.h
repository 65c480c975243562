// One running copy per user: a lock file and a Unix socket in the runtime folder. A second
// launch hands its arguments and working folder to the first and ends.
#pragma once

#include <filesystem>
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
    enum class Role { Primary, Secondary };

    // Takes the lock in folder, or, when another copy holds it, sends it launch. The error text
    // says what failed when neither worked.
    static Result<SingleInstance> acquire(const std::filesystem::path& folder,
                                          const SecondLaunch& launch);
    // $XDG_RUNTIME_DIR, else the temporary folder with the user id.
    static std::filesystem::path default_folder();

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    Role role() const { return m_role; }
    // Primary only: the listening socket, for the main loop to watch.
    int listen_fd() const { return m_listen_fd; }
    // Primary only: accepts one waiting second launch and reads it. Never blocks for long.
    std::optional<SecondLaunch> accept_launch();

private:
    SingleInstance(Role role, int lock_fd, int listen_fd) noexcept
        : m_role(role), m_lock_fd(lock_fd), m_listen_fd(listen_fd) {}

    Role m_role;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
};

}  // namespace fw
