/*
 * Checks the permission to simulate keys without prompting, and requests it by prompting first,
 * then opening the given settings pane only if it is still refused, logging any failure instead of
 * returning it.
 */
#include "commands/accessibility_commands.h"

#include <string>

#include "core/log.h"

namespace fw {

bool accessibility_trusted(const AccessibilityCheck& granted) {
    return granted(TrustPrompt::Never);
}

void request_accessibility(const AccessibilityCheck& granted, Opener* opener,
                           std::string_view pane) {
    if (granted(TrustPrompt::Request) || pane.empty()) return;
    if (!opener) {
        log_area("abrir Ajustes", "nenhum abridor de links");
        return;
    }
    if (auto opened = opener->open(std::string(pane)); !opened) {
        log_area("abrir Ajustes", opened.error().text);
    }
}

}  // namespace fw
