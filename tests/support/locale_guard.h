// A process locale for a scope, generated with localedef into a temporary folder, so a test can
// run under a locale the machine has not installed (no root needed; scripts/setup installs the
// locale sources).
#pragma once

#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace fw::test {

class LocaleGuard {
public:
    // name: a locale source such as "tr_TR"; the locale made is name + ".UTF-8".
    explicit LocaleGuard(const std::string& name);
    // Puts the previous locale back.
    ~LocaleGuard();
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

    // Whether the locale could be made and is now the process locale.
    bool active() const { return m_active; }

private:
    TempDir m_dir;
    std::unique_ptr<EnvGuard> m_locpath;
    std::string m_previous;
    bool m_active = false;
};

}  // namespace fw::test
