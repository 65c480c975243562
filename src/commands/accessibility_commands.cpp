#include "commands/accessibility_commands.h"

#include "core/log.h"
#include "core/process_capture.h"

namespace fw {

bool accessibility_trusted(const AccessibilityCheck& granted) {
    return granted(TrustPrompt::Never);
}

void request_accessibility(const AccessibilityCheck& granted, const std::string& opener) {
    if (granted(TrustPrompt::Allow)) return;
    auto ran = run_captured({opener, "--", std::string(ACCESSIBILITY_PANE_URL)});
    if (!ran) {
        log_area("abrir Ajustes", ran.error().text);
    } else if (!exited_ok(ran->status)) {
        log_area("abrir Ajustes", exit_status_text(ran->status));
    }
}

}  // namespace fw
