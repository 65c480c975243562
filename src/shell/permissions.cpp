/*
 * Decides whether a window's page may call one of the shell's commands. allows needs an exact pair
 * of command and window label, and for the URL opener also a URL that one of the scope patterns
 * matches across the whole text.
 */
#include "shell/permissions.h"

namespace fw {

bool glob_match(std::string_view pattern, std::string_view text) {
    // star holds the position of the last '*' seen, and mark holds the text position that star has
    // absorbed up to.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a star, the star takes one more character. For "a*c" against
            // "abbc" it takes nothing, then "b", then "bb", and then 'c' matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool PermissionTable::allows(std::string_view window, std::string_view command,
                             std::optional<std::string_view> url) const {
    bool listed = false;
    for (const AllowedCommand& entry : allowed) {
        if (entry.command == command && entry.window == window) {
            listed = true;
            break;
        }
    }
    if (!listed) return false;
    if (command != CMD_OPEN_URL) return true;
    // A call to the opener that carries no URL is refused.
    if (!url) return false;
    for (const std::string& pattern : url_scope) {
        if (glob_match(pattern, *url)) return true;
    }
    return false;
}

PermissionTable default_permissions() {
    PermissionTable table;
    for (std::string_view command :
         {CMD_LISTEN, CMD_UNLISTEN, CMD_EMIT, CMD_EMIT_TO, CMD_DIALOG_OPEN, CMD_OPEN_URL,
          CMD_REVEAL_ITEM}) {
        table.allowed.push_back({std::string(command), "editor"});
    }
    // Because the patterns span the whole URL, only these four schemes may be opened.
    table.url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    return table;
}

}  // namespace fw
