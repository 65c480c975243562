#include "shell/autostart.h"

#include <cstdlib>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/utf8.h"

namespace fw {

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path entry, std::string program)
    : m_entry(std::move(entry)), m_program(std::move(program)) {}

std::string desktop_exec_line(std::string_view program) {
    // Desktop Entry quoting: the path in double quotes with ", `, $ and \ escaped...
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted += "\" --autostart";
    // ...then the string level doubles every backslash, and field codes need % as %%.
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out.push_back(c);
    }
    return out;
}

std::string desktop_try_exec(std::string_view program) {
    // A string value: a backslash is doubled, and a leading blank, which readers drop, is "\s".
    std::string out;
    for (char c : program) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == ' ' && out.empty()) {
            out += "\\s";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// A control character would end the Exec line early and start keys of its own; the format has
// no escape for most of them.
bool has_control_character(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

}  // namespace

Result<void> XdgAutostart::register_item() {
    if (has_control_character(m_program)) {
        return Error{"caminho do programa com caractere de controle"};
    }
    // Desktop entries are UTF-8: readers refuse the whole entry over one stray byte.
    if (!valid_utf8(m_program)) return Error{"caminho do programa não é UTF-8 válido"};
    std::error_code ec;
    fs::create_directories(m_entry.parent_path(), ec);
    if (ec) return Error{ec.message()};
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=ferrowave\n"
        "TryExec=" +
        desktop_try_exec(m_program) +
        "\n"
        "Exec=" +
        desktop_exec_line(m_program) +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return write_file_atomically(m_entry, text, 0644);
}

Result<bool> XdgAutostart::is_registered() {
    std::error_code ec;
    bool exists = fs::exists(m_entry, ec);
    if (ec) return Error{ec.message()};
    return exists;
}

Result<void> XdgAutostart::unregister_item() {
    std::error_code ec;
    fs::remove(m_entry, ec);
    if (ec) return Error{ec.message()};
    return {};
}

Result<fs::path> autostart_entry_path() {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = fs::path(home) / ".config";
    } else {
        return Error{"pasta pessoal não encontrada"};
    }
    return config / "autostart" / "com.ferrowave.desktop.desktop";
}

Result<void> set_autostart(LoginItem& item, bool enabled) {
    if (enabled) {
        auto done = item.register_item();
        if (!done) log_area("iniciar com o sistema", done.error().text);
        return done;
    }
    auto registered = item.is_registered();
    if (!registered || !*registered) return {};
    auto done = item.unregister_item();
    if (!done) log_area("iniciar com o sistema", done.error().text);
    return done;
}

bool has_autostart_flag(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--autostart") return true;
    }
    return false;
}

}  // namespace fw
