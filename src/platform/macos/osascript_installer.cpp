/*
 * Builds the administrator shell command lines that copy or delete the virtual microphone's
 * plug-in bundle, wraps them in an AppleScript "do shell script" with a prompt, and runs that
 * through osascript. Text passes two quoting layers: shell_quote protects each path for the shell,
 * then applescript_escape protects the whole command line inside the AppleScript string literal.
 * OsascriptInstaller::install first resolves the bundle's path with its injected resolver, and
 * osascript_install returns a resolver error before anything runs. A failed run maps to CANCELLED
 * when stderr holds the cancel code, else to the trimmed stderr.
 */
#include "platform/macos/osascript_installer.h"

#include "core/log.h"
#include "core/process_capture.h"
#include "core/unicode.h"

namespace fw {

namespace {

constexpr std::string_view CANCELLED = "cancelado";
// AppleScript's error number for a dialog the user cancelled.
constexpr std::string_view CANCEL_CODE = "-128";

// Replaces every occurrence of one character with a string; reserve only covers the unchanged
// length, so longer results grow past it.
std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from) {
            out.append(to);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string applescript_escape(std::string_view text) {
    // Backslashes first, so the ones added before quotes are not doubled again.
    return replace_all(replace_all(text, '\\', "\\\\"), '"', "\\\"");
}

// Built by appending: GCC 12 reports a false array-bounds error for operator+ on these short
// temporaries when it inlines them.
std::string plugin_folder() {
    std::string folder(HAL_PLUGIN_DIR);
    folder += '/';
    return folder;
}

std::string plugin_destination() {
    std::string destination = plugin_folder();
    destination += VIRTUAL_MIC_BUNDLE;
    return destination;
}

}  // namespace

std::filesystem::path virtual_mic_resource_path() {
    return std::filesystem::path("drivers") / std::string(VIRTUAL_MIC_BUNDLE);
}

std::string shell_quote(std::string_view text) {
    // A ' cannot appear inside single quotes, so each one closes the quote, adds an escaped quote
    // and reopens: it's becomes 'it'\''s'.
    return "'" + replace_all(text, '\'', "'\\''") + "'";
}

std::string applescript_admin_script(std::string_view command_line, std::string_view prompt) {
    return "do shell script \"" + applescript_escape(command_line) + "\" with prompt \"" +
           applescript_escape(prompt) + "\" with administrator privileges";
}

Result<void> run_osascript(const std::string& script) {
    auto ran = run_captured({"osascript", "-e", script});
    if (!ran) return ran.error();
    if (exited_ok(ran->status)) return {};
    std::string decoded = lossy_utf8(ran->err);
    std::string trimmed(trim_white_space(decoded));
    log_area("mic virtual (osascript)", trimmed);
    // The search runs on the untrimmed text, so -128 anywhere in stderr counts as a cancelled
    // prompt.
    if (decoded.find(CANCEL_CODE) != std::string::npos) return Error{std::string(CANCELLED)};
    return Error{trimmed};
}

std::string install_command_line(std::string_view src) {
    const std::string dst = plugin_destination();
    // rm -rf comes first so cp -R creates a fresh bundle rather than copying into an old one; cp
    // into the folder keeps the source's name, which matches dst because install resolves the same
    // bundle name; killall's failure is swallowed so it cannot fail the chain.
    return "rm -rf " + shell_quote(dst) + " && cp -R " + shell_quote(src) + " " +
           shell_quote(plugin_folder()) + " && xattr -dr com.apple.quarantine " +
           shell_quote(dst) + " && (killall coreaudiod || true)";
}

std::string uninstall_command_line() {
    return "rm -rf " + shell_quote(plugin_destination()) + " && (killall coreaudiod || true)";
}

Result<void> osascript_install(const Result<std::filesystem::path>& resolved) {
    if (!resolved) return resolved.error();
    std::string src = lossy_utf8(resolved->native());
    return run_osascript(applescript_admin_script(install_command_line(src), INSTALL_PROMPT));
}

Result<void> osascript_uninstall() {
    return run_osascript(applescript_admin_script(uninstall_command_line(), REMOVE_PROMPT));
}

Result<void> OsascriptInstaller::install() {
    return osascript_install(m_resolve(virtual_mic_resource_path()));
}

Result<void> OsascriptInstaller::uninstall() { return osascript_uninstall(); }

}  // namespace fw
