// A small ELF64 symbol-table reader.
#include "elf_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace fwtest {

namespace {

// An ELF64 file in memory with its section headers; empty when it is not one.
struct ElfFile {
    // The whole file is read into memory. Input shorter than an ELF header, or without the ELF
    // magic and 64-bit class, leaves valid false.
    explicit ElfFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes.size() < sizeof(Elf64_Ehdr)) return;
        std::memcpy(&header, bytes.data(), sizeof header);
        valid = std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
                header.e_ident[EI_CLASS] == ELFCLASS64;
    }
    // An index at or past e_shnum, or an entry running past the file's end, gives a zeroed header.
    // Its sh_type is then SHT_NULL, so callers skip it.
    Elf64_Shdr section(std::size_t index) const {
        Elf64_Shdr shdr{};
        const std::size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (index < header.e_shnum && at + sizeof shdr <= bytes.size()) {
            std::memcpy(&shdr, bytes.data() + at, sizeof shdr);
        }
        return shdr;
    }
    std::vector<char> bytes;
    Elf64_Ehdr header{};
    bool valid = false;
};

}  // namespace

// Walks every SHT_DYNAMIC section in 16-byte Elf64_Dyn steps. Each matching entry's value is used
// as an offset into the string table named by the section's sh_link.
std::vector<std::string> elf_dynamic_texts(const std::string& path, int64_t tag) {
    const ElfFile elf(path);
    std::vector<std::string> texts;
    if (!elf.valid) return texts;
    const std::vector<char>& file = elf.bytes;
    for (std::size_t i = 0; i < elf.header.e_shnum; ++i) {
        const Elf64_Shdr table = elf.section(i);
        if (table.sh_type != SHT_DYNAMIC) continue;
        const Elf64_Shdr strings = elf.section(table.sh_link);
        for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= table.sh_size; at += sizeof(Elf64_Dyn)) {
            // A truncated file stops the walk instead of reading past the buffer.
            if (table.sh_offset + at + sizeof(Elf64_Dyn) > file.size()) break;
            Elf64_Dyn entry;
            std::memcpy(&entry, file.data() + table.sh_offset + at, sizeof entry);
            // DT_NULL ends the array; any slots after it are padding.
            if (entry.d_tag == DT_NULL) break;
            const std::size_t text_at = strings.sh_offset + entry.d_un.d_val;
            if (entry.d_tag == tag && text_at < file.size()) {
                // The text runs up to the table's terminating NUL.
                texts.emplace_back(file.data() + text_at);
            }
        }
    }
    return texts;
}

// dynamic picks .dynsym over .symtab. Tables whose entry size is not that of Elf64_Sym are skipped
// rather than misread.
std::vector<ElfSymbol> elf_symbols(const std::string& path, bool dynamic) {
    const ElfFile elf(path);
    std::vector<ElfSymbol> symbols;
    if (!elf.valid) return symbols;
    const std::vector<char>& file = elf.bytes;
    const Elf64_Ehdr& header = elf.header;
    auto section = [&](std::size_t index) { return elf.section(index); };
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
            // Name offset 0 is the empty name, so unnamed entries such as the leading null symbol
            // are left out.
            if (sym.st_name == 0 || name_at >= file.size()) continue;
            symbols.push_back({std::string(file.data() + name_at), sym.st_value,
                               static_cast<unsigned char>(ELF64_ST_BIND(sym.st_info)),
                               static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info)),
                               sym.st_shndx});
        }
    }
    return symbols;
}

// Uses .symtab, so hidden and file-static variables absent from .dynsym are found. dlinfo's link
// map gives the load bias l_addr, which is added to the symbol's value to get its run-time
// address.
void* module_variable(void* module_handle, const std::string& path, const std::string& name) {
    link_map* map = nullptr;
    if (module_handle == nullptr || dlinfo(module_handle, RTLD_DI_LINKMAP, &map) != 0) {
        return nullptr;
    }
    // A file-scope static carries its length-prefixed internal name.
    const std::string internal = "_ZL" + std::to_string(name.size()) + name;
    // For example, gRingBuffer is also matched as _ZL11gRingBuffer.
    for (const ElfSymbol& symbol : elf_symbols(path, false)) {
        // Only defined data objects qualify, so functions and imports of the same name never
        // match.
        if ((symbol.name == name || symbol.name == internal) && symbol.type == STT_OBJECT &&
            symbol.section != SHN_UNDEF) {
            return reinterpret_cast<void*>(map->l_addr + symbol.value);
        }
    }
    return nullptr;
}

}  // namespace fwtest
