// What a shared library offers the loader: its SONAME, its machine and the dynamic symbols it
// defines, read from its ELF file without loading it (loading would run its constructors).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace vel::compare {

struct LibraryExports {
    std::string soname;             // empty when the library has none
    uint16_t machine = 0;           // e_machine
    unsigned char elfClass = 0;     // ELFCLASS32 or ELFCLASS64
    std::set<std::string> symbols;  // mangled names of the defined, visible global and weak symbols
};

// Reads the shared library at path into exports. Empty when read; else why not, a sentence for
// "PATH: why" ("it is not an ELF file", "it is an executable, not a shared library").
std::string ReadExports(const std::string& path, LibraryExports& exports);

// A mangled name as a reader knows it ("vel::VelPerfController::init()"); the name itself when it
// is no C++ name.
std::string Demangled(const std::string& symbol);

}  // namespace vel::compare
