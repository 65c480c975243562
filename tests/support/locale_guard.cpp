/*
 * Compiles the named locale with localedef into the temporary folder, points LOCPATH there and
 * switches the process locale to it. The destructor restores the locale name that was saved before
 * the switch.
 */
#include "support/locale_guard.h"

#include <clocale>

#include "support/services.h"

namespace fw::test {

LocaleGuard::LocaleGuard(const std::string& name) {
    const std::string full = name + ".UTF-8";
    int status = -1;
    run_command("localedef -i " + name + " -f UTF-8 '" + (m_dir / full).string() +
                    "' >/dev/null 2>&1",
                &status);
    m_previous = std::setlocale(LC_ALL, nullptr);
    m_locpath = std::make_unique<EnvGuard>("LOCPATH", m_dir.path().string());
    m_active = status == 0 && std::setlocale(LC_ALL, full.c_str()) != nullptr;
}

LocaleGuard::~LocaleGuard() { std::setlocale(LC_ALL, m_previous.c_str()); }

}  // namespace fw::test
