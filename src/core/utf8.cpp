#include "core/utf8.h"

#include <glib.h>

namespace fw {

bool valid_utf8(std::string_view bytes) {
    // GLib stops at NUL, which UTF-8 allows, so each run between NULs is checked alone.
    while (!bytes.empty()) {
        std::size_t nul = bytes.find('\0');
        std::string_view run = bytes.substr(0, nul);
        if (!g_utf8_validate_len(run.data(), run.size(), nullptr)) return false;
        if (nul == std::string_view::npos) break;
        bytes.remove_prefix(nul + 1);
    }
    return true;
}

}  // namespace fw
