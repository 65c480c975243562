// Reads an ELF shared object: its symbols, the exported ones and the local ones tests peek at,
// and the texts of its dynamic section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwtest {

struct ElfSymbol {
    std::string name;
    uint64_t value;
    unsigned char binding;  // STB_LOCAL, STB_GLOBAL, STB_WEAK
    unsigned char type;     // STT_OBJECT, STT_FUNC, ...
    uint16_t section;       // SHN_UNDEF for imports
};

// The symbols of .dynsym (dynamic) or .symtab; empty when the file cannot be read.
std::vector<ElfSymbol> elf_symbols(const std::string& path, bool dynamic);

// The texts of the dynamic section's entries with this tag (DT_NEEDED, DT_RUNPATH, DT_RPATH), in
// order; empty when the file cannot be read.
std::vector<std::string> elf_dynamic_texts(const std::string& path, int64_t tag);

// The address of a (possibly hidden) variable of the loaded module whose file is path, or null.
void* module_variable(void* module_handle, const std::string& path, const std::string& name);

}  // namespace fwtest
