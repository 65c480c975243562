/*
 * Picks the per-user configuration folder. XDG_CONFIG_HOME is used when it is set and absolute;
 * otherwise the result is the home folder plus ".config". The home folder comes from HOME, or from
 * the password entry of the real user id when HOME is empty or unset.
 */
#include "core/config_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fw {

Result<std::filesystem::path> config_home() {
    namespace fs = std::filesystem;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is ignored rather than failing.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    const char* home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    if (home_dir.empty()) {
        // The buffer holds getpwuid_r's strings. If the entry does not fit, or none is found,
        // home_dir stays empty and the call fails.
        std::vector<char> buf(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
            found->pw_dir && *found->pw_dir) {
            home_dir = found->pw_dir;
        }
    }
    if (home_dir.empty()) return Error{"pasta pessoal não encontrada"};
    return fs::path(home_dir) / ".config";
}

}  // namespace fw
