/*
 * Reads an ELF shared library through libelf and gathers its SONAME, machine, class and the names
 * of the symbols it defines for others. ReadExports opens the file, checks its kind and type, then
 * walks the section headers once, handing the dynamic symbol table to ReadSymbols and the dynamic
 * section to ReadSoname. Both go through their entries with ForEachEntry and write straight into
 * the caller's LibraryExports. A failure travels back as a sentence and success as an empty
 * string, so the walk stops at the first text that is not empty.
 */
#include "LibraryExports.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vel::compare {

namespace {

// The descriptor and libelf's handle of one file, both closed at the end of the scope.
class ElfFile {
  public:
    explicit ElfFile(const std::string& path) : mFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // libelf wants elf_version called before elf_begin. If a step fails, mElf stays null and
        // ReadExports turns that into its own message.
        if (mFd >= 0 && elf_version(EV_CURRENT) != EV_NONE) mElf = elf_begin(mFd, ELF_C_READ, nullptr);
    }
    ~ElfFile() {
        // The handle ends before the descriptor closes, since libelf may read through the
        // descriptor for as long as the handle lives.
        if (mElf != nullptr) elf_end(mElf);
        if (mFd >= 0) close(mFd);
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    int fd() const { return mFd; }
    Elf* elf() const { return mElf; }

  private:
    int mFd;
    Elf* mElf = nullptr;
};

// An undefined section index marks an import, which the library needs rather than offers. Local
// symbols and those of hidden or internal visibility are left out because other modules cannot
// bind to them.
bool Exported(const GElf_Sym& symbol) {
    const unsigned binding = GELF_ST_BIND(symbol.st_info);
    const unsigned visibility = GELF_ST_VISIBILITY(symbol.st_other);
    return symbol.st_shndx != SHN_UNDEF && symbol.st_name != 0 &&
           (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) &&
           (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
}

// Visits the entries of a section of fixed-size entries (symbols, dynamic tags) in order, each read
// by get, until visit returns false; the text says why the section or an entry cannot be read
// (unreadable, or what visit put in why), and is empty when all went well.
template <typename Entry, typename Get, typename Visit>
std::string ForEachEntry(Elf_Scn* section, const GElf_Shdr& header, const char* unreadable, Get get, Visit visit) {
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || header.sh_entsize == 0) return unreadable;
    // Whole entries only: 250 bytes of 24-byte entries give 10, and the odd 10 bytes are ignored.
    // A zero entry size was turned away above, so this cannot divide by zero.
    const size_t count = header.sh_size / header.sh_entsize;
    std::string why;
    for (size_t i = 0; i < count && why.empty(); ++i) {
        Entry entry;
        if (get(data, static_cast<int>(i), &entry) == nullptr) return unreadable;
        if (!visit(entry, why)) break;
    }
    return why;
}

std::string ReadSymbols(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, LibraryExports& exports) {
    return ForEachEntry<GElf_Sym>(section, header, "its dynamic symbol table cannot be read", gelf_getsym,
                                  [&](const GElf_Sym& symbol, std::string& why) {
                                      if (!Exported(symbol)) return true;
                                      // For a symbol table, sh_link is the index of the section
                                      // holding its names, and st_name is an offset into that
                                      // section.
                                      const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
                                      if (name == nullptr)
                                          why = "its dynamic symbol table names a symbol outside its string table";
                                      else
                                          exports.symbols.insert(name);
                                      return true;
                                  });
}

std::string ReadSoname(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, LibraryExports& exports) {
    return ForEachEntry<GElf_Dyn>(section, header, "its dynamic section cannot be read", gelf_getdyn,
                                  [&](const GElf_Dyn& entry, std::string& why) {
                                      // DT_NULL ends the dynamic table, and entries after it carry
                                      // no meaning, so the walk stops there even if the section is
                                      // longer.
                                      if (entry.d_tag == DT_NULL) return false;
                                      if (entry.d_tag != DT_SONAME) return true;
                                      const char* name = elf_strptr(elf, header.sh_link, entry.d_un.d_val);
                                      if (name == nullptr) why = "its SONAME lies outside its string table";
                                      else exports.soname = name;
                                      return true;
                                  });
}

}  // namespace

// Clears exports first, then fills it while reading, so after a failure it may hold part of the
// result and should not be used.
std::string ReadExports(const std::string& path, LibraryExports& exports) {
    exports = {};
    const ElfFile file(path);
    // errno is still the one open set, because the constructor calls nothing more once open has
    // failed.
    if (file.fd() < 0) return std::string("cannot read the library: ") + std::strerror(errno);
    if (file.elf() == nullptr || elf_kind(file.elf()) != ELF_K_ELF) return "it is not an ELF file";
    GElf_Ehdr header;
    if (gelf_getehdr(file.elf(), &header) == nullptr) return "it is not an ELF file";
    if (header.e_type != ET_DYN) return "it is not a shared library";
    exports.machine = header.e_machine;
    exports.elfClass = header.e_ident[EI_CLASS];
    bool hasSymbols = false;
    for (Elf_Scn* section = elf_nextscn(file.elf(), nullptr); section != nullptr;
         section = elf_nextscn(file.elf(), section)) {
        GElf_Shdr sectionHeader;
        if (gelf_getshdr(section, &sectionHeader) == nullptr) return "its section headers cannot be read";
        std::string why;
        if (sectionHeader.sh_type == SHT_DYNSYM) {
            // Set even if no symbol passes Exported, so that a library with an empty export list
            // is told apart from one without the table.
            hasSymbols = true;
            why = ReadSymbols(file.elf(), section, sectionHeader, exports);
        } else if (sectionHeader.sh_type == SHT_DYNAMIC) {
            why = ReadSoname(file.elf(), section, sectionHeader, exports);
        }
        if (!why.empty()) return why;
    }
    if (!hasSymbols) return "it has no dynamic symbol table";
    return {};
}

std::string Demangled(const std::string& symbol) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence free as the deleter. "_Z3foov"
    // becomes "foo()", while "memcpy" gives a nonzero status and comes back unchanged.
    const std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name != nullptr ? std::string(name.get()) : symbol;
}

}  // namespace vel::compare
