/*
 * Lets a tool run on a chosen build of the library by executing its own program again with that
 * build in the loader's preload list. CheckLibrary comes first: it holds the candidate against the
 * build loaded now and yields its real path, which RunAgainWith puts into the new environment. The
 * two processes share only that environment, where the chosen path lets ConfirmChosenLibrary
 * compare it with what the loader really took. Functions that can refuse return the reason as
 * text, and an empty string means success.
 */
#include "LibraryChoice.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Escape.h"
#include "LibraryExports.h"

extern char** environ;

namespace vel::compare {

namespace {

// Set in the environment of a program started through a chosen build: that build's real path.
constexpr char kChosenVariable[] = "VEL_REPLAY_LIBRARY";
constexpr char kPreloadVariable[] = "LD_PRELOAD";

// A sanitizer runtime that insists on coming first among the loaded objects: it stays first in the
// preload list of a program started from one built with it.
int CollectFirstRuntimes(struct dl_phdr_info* info, size_t, void* data) {
    const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is kept. The
    // prefix match below lets a version suffix through, as in "libasan.so.8".
    const std::string base = name.substr(name.rfind('/') + 1);
    for (const char* runtime : {"libasan.so", "libtsan.so", "libhwasan.so"})
        if (base.compare(0, std::strlen(runtime), runtime) == 0)
            static_cast<std::vector<std::string>*>(data)->push_back(name);
    // Any other value would end dl_iterate_phdr's walk early.
    return 0;
}

std::string FirstDifference(const std::set<std::string>& from, const std::set<std::string>& against) {
    for (const std::string& symbol : from)
        if (against.count(symbol) == 0) return Demangled(symbol);
    return {};
}

// Counts one direction only, so CheckLibrary calls it both ways: linked {a, b} against chosen {b,
// c, d} gives 1 lacking and 2 extra.
size_t CountMissing(const std::set<std::string>& from, const std::set<std::string>& against) {
    size_t missing = 0;
    for (const std::string& symbol : from) missing += against.count(symbol) == 0 ? 1 : 0;
    return missing;
}

std::string Exports(size_t count) { return std::to_string(count) + (count == 1 ? " export" : " exports"); }

}  // namespace

std::string LoadedLibraryPath() {
    // RTLD_NOLOAD finds the library only if it is already in the process, so asking never loads a
    // second one. A handle it gives still adds a reference, hence the dlclose below.
    void* handle = dlopen(kLibrarySoname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return {};
    struct link_map* map = nullptr;
    std::string path;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
        path = RealPath(map->l_name);
    dlclose(handle);
    return path;
}

// Go by the returned reason, not by resolved: a path refused for a space or a colon has already
// been stored there.
std::string CheckLibrary(const std::string& path, std::string& resolved) {
    LibraryExports chosen;
    if (std::string why = ReadExports(path, chosen); !why.empty()) return why;
    const std::string linkedPath = LoadedLibraryPath();
    LibraryExports linked;
    if (linkedPath.empty() || !ReadExports(linkedPath, linked).empty())
        return "the library this tool was linked with cannot be found to check it against";
    if (chosen.machine != linked.machine || chosen.elfClass != linked.elfClass)
        return "it is built for another machine than this tool";
    if (chosen.soname != kLibrarySoname)
        return "its SONAME is " + (chosen.soname.empty() ? std::string("missing") : "'" + cli::Printable(chosen.soname) + "'") +
               ", not '" + kLibrarySoname + "', so the loader would not take it for the linked library";
    const size_t lacks = CountMissing(linked.symbols, chosen.symbols);
    const size_t extra = CountMissing(chosen.symbols, linked.symbols);
    if (lacks != 0 || extra != 0) {
        std::string why = "its exports differ from the ones the tools use:";
        if (lacks != 0) why += " it lacks " + Exports(lacks) + " (" + FirstDifference(linked.symbols, chosen.symbols) + (lacks > 1 ? ", ..." : "") + ")";
        if (lacks != 0 && extra != 0) why += ";";
        if (extra != 0) why += " it has " + Exports(extra) + " more (" + FirstDifference(chosen.symbols, linked.symbols) + (extra > 1 ? ", ..." : "") + ")";
        return why;
    }
    resolved = RealPath(path);
    if (resolved.empty()) return std::string("cannot resolve its path: ") + std::strerror(errno);
    // The loader splits its preload list at spaces and colons.
    if (resolved.find_first_of(" :") != std::string::npos)
        return "its path holds a space or a colon, which the loader's preload list cannot hold";
    return {};
}

// Order matters, as the loader searches preloads from the left: sanitizer runtimes, the chosen
// build, then whatever was preloaded before. With "/a.so" inherited and no sanitizer, "/b/l.so"
// gives "/b/l.so:/a.so".
std::vector<std::string> EnvironmentFor(const std::string& resolved) {
    std::vector<std::string> preload;
    dl_iterate_phdr(CollectFirstRuntimes, &preload);
    preload.push_back(resolved);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Dropped here and added anew at the end, so the name occurs once and getenv cannot find
        // an older path.
        if (name == kChosenVariable) continue;
        if (name == kPreloadVariable) {
            // A bare "LD_PRELOAD=" is 11 characters, not more than 10 + 1, so it adds no empty
            // item.
            if (text.size() > name.size() + 1) preload.push_back(text.substr(name.size() + 1));
            continue;
        }
        environment.push_back(text);
    }
    std::string list;
    for (const std::string& item : preload) list += (list.empty() ? "" : ":") + item;
    environment.push_back(std::string(kPreloadVariable) + "=" + list);
    environment.push_back(std::string(kChosenVariable) + "=" + resolved);
    return environment;
}

std::string RunAgainWith(const std::string& resolved, char** argv) {
    std::vector<std::string> environment = EnvironmentFor(resolved);
    std::vector<char*> pointers;
    // These point into the strings of environment, which must stay unchanged until execve.
    for (std::string& entry : environment) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    // Returns only on failure. The /proc link finds the running program whatever argv[0] or the
    // working directory is.
    execve("/proc/self/exe", argv, pointers.data());
    return std::string("cannot run the tool again with it: ") + std::strerror(errno);
}

std::string ConfirmChosenLibrary() {
    const char* chosen = std::getenv(kChosenVariable);
    if (chosen == nullptr) return {};
    const std::string loaded = LoadedLibraryPath();
    // The loader merely warns about a preload it cannot use and goes on, so the path is compared;
    // both sides went through realpath.
    if (loaded != chosen)
        return std::string("the loader took ") + (loaded.empty() ? std::string("no build") : cli::Printable(loaded)) +
               " for " + kLibrarySoname + ", not " + cli::Printable(chosen);
    return {};
}

std::string ChosenLibrary() {
    const char* chosen = std::getenv(kChosenVariable);
    return chosen != nullptr ? chosen : "";
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

}  // namespace vel::compare
