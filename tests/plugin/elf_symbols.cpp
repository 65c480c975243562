// A small ELF64 symbol-table reader.
#include "elf_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace fwtest {

std::vector<ElfSymbol> elf_symbols(const std::string& path, bool dynamic) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    std::vector<ElfSymbol> symbols;
    if (file.size() < sizeof(Elf64_Ehdr)) return symbols;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return symbols;
    }
    auto section = [&](std::size_t index) {
        Elf64_Shdr shdr{};
        const std::size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (index < header.e_shnum && at + sizeof shdr <= file.size()) {
            std::memcpy(&shdr, file.data() + at, sizeof shdr);
        }
        return shdr;
    };
    const uint32_t wanted = dynamic ? SHT_DYNSYM : SHT_SYMTAB;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr table = section(i);
        if (table.sh_type != wanted || table.sh_entsize != sizeof(Elf64_Sym)) continue;
        const Elf64_Shdr strings = section(table.sh_link);
        for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += sizeof(Elf64_Sym)) {
            if (table.sh_offset + at + sizeof(Elf64_Sym) > file.size()) break;
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + table.sh_offset + at, sizeof sym);
            const std::size_t name_at = strings.sh_offset + sym.st_name;
            if (sym.st_name == 0 || name_at >= file.size()) continue;
            symbols.push_back({std::string(file.data() + name_at), sym.st_value,
                               static_cast<unsigned char>(ELF64_ST_BIND(sym.st_info)),
                               static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info)),
                               sym.st_shndx});
        }
    }
    return symbols;
}

void* module_variable(void* module_handle, const std::string& path, const std::string& name) {
    link_map* map = nullptr;
    if (module_handle == nullptr || dlinfo(module_handle, RTLD_DI_LINKMAP, &map) != 0) {
        return nullptr;
    }
    // A file-scope static carries its length-prefixed internal name.
    const std::string internal = "_ZL" + std::to_string(name.size()) + name;
    for (const ElfSymbol& symbol : elf_symbols(path, false)) {
        if ((symbol.name == name || symbol.name == internal) && symbol.type == STT_OBJECT &&
            symbol.section != SHN_UNDEF) {
            return reinterpret_cast<void*>(map->l_addr + symbol.value);
        }
    }
    return nullptr;
}

}  // namespace fwtest
