/*
 * Turns argv into one action. Scanning starts after the program path and returns Help or Version
 * at the first such flag, ignores --autostart, and remembers only the first unknown argument,
 * which leads to Usage on standard error with status 2.
 */
#include "shell/command_line.h"

#include <optional>

namespace fw {

namespace {

constexpr const char* usage_line = "uso: ferrowave [--autostart] [--help] [--version]\n";

constexpr const char* help_text =
    "Companheiro da placa de controle USB ferrowave: leva as teclas e os potenciômetros da\n"
    "placa a atalhos, textos, sons e volumes, e abre o editor da configuração.\n"
    "\n"
    "  --autostart  inicia sem abrir a janela do editor (usado ao entrar na sessão)\n"
    "  --help       mostra esta ajuda e sai\n"
    "  --version    mostra a versão e sai\n"
    "\n"
    "Um segundo início abre o editor do programa que já está rodando.\n"
    "Configuração: $XDG_CONFIG_HOME/com.ferrowave.desktop/config.json\n"
    "Veja ferrowave(1).\n";

}  // namespace

CommandLine read_command_line(const std::vector<std::string>& args, const std::string& version) {
    std::optional<std::string> unknown;
    // Index 0 is the program path and is never checked.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help") return {CommandLine::Action::Help, usage_line + std::string(help_text)};
        if (arg == "--version") return {CommandLine::Action::Version, "ferrowave " + version + "\n"};
        // Scanning goes on past an unknown argument, so a later --help or --version still wins.
        if (arg != "--autostart" && !unknown) unknown = arg;
    }
    // Nothing but --autostart, or no argument at all, gives the default Run with empty text.
    if (!unknown) return {};
    // The argument as given may hold anything, even a terminal's control sequences.
    std::string shown;
    for (char c : *unknown) {
        const auto byte = static_cast<unsigned char>(c);
        // Each control byte becomes '?', so an argument holding ESC followed by [2J prints as
        // ?[2J.
        shown.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    return {CommandLine::Action::Usage,
            "ferrowave: argumento desconhecido: " + shown + "\n" + usage_line +
                "Veja ferrowave --help.\n",
            true, 2};
}

}  // namespace fw
