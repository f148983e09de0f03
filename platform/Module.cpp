/*
 * Maps module-handle operations onto the dynamic loader (dlopen, dlsym, dladdr1, dlinfo,
 * dl_iterate_phdr). Before each loader call the pending dlerror text is cleared, and on failure
 * RecordError keeps the new text per thread for ModuleError. Lookups that must not take a
 * reference go through NoLoad, which opens with RTLD_NOLOAD and closes again at once. The loader
 * lists the main program with an empty name, so its handle comes from dlopen(nullptr) and its path
 * from /proc/self/exe.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace plat {
namespace {

// Set only by failures in this file, so a later successful call leaves the previous error text in
// place.
thread_local std::string tlsError;

// Copies dlerror's text before another loader call replaces it; a null result, meaning no error is
// pending, records "".
void RecordError() {
    const char* e = dlerror();
    tlsError = e ? e : "";
}

std::string MainProgramPath() {
    std::vector<char> buf(PATH_MAX + 1);
    // readlink does not add a terminating NUL, so its length n is used directly; failure gives "",
    // which callers treat as unknown.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Handle of an already loaded module by exact path, without keeping a reference.
ModuleHandle NoLoad(const char* path) {
    void* h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return nullptr;
    // RTLD_NOLOAD still counts a reference; the module stays loaded through its other references.
    dlclose(h);
    return h;
}

struct FindByName {
    std::string wanted;
    bool byBase;
    std::string found;
};

// dl_iterate_phdr stops at the first entry for which this returns 1. Nameless entries, such as the
// main program, are skipped. The base name is compared only when the wanted name has no '/'.
int MatchModule(dl_phdr_info* info, size_t, void* data) {
    auto* f = static_cast<FindByName*>(data);
    if (!info->dlpi_name || !*info->dlpi_name) return 0;
    std::string name = info->dlpi_name;
    if (name == f->wanted || (f->byBase && BaseName(name) == f->wanted)) {
        f->found = name;
        return 1;
    }
    return 0;
}

// Loader entry of the module containing the address; null when none. The main program's entry
// has an empty name.
link_map* ModuleOf(const void* address, Dl_info& info) {
    link_map* map = nullptr;
    // With RTLD_DL_LINKMAP, dladdr1 also stores the containing object's link_map; a result of 0
    // means the address lies in no loaded object.
    if (!address || !dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return nullptr;
    return map;
}

}  // namespace

ModuleHandle LoadModule(const std::string& path) {
    if (path.empty()) {
        tlsError = "empty module path";
        return nullptr;
    }
    // Clears any stale error so that RecordError reports only this call's failure.
    dlerror();
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at its first call. RTLD_LOCAL keeps the module's symbols out of the global scope.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) RecordError();
    return h;
}

bool FreeModule(ModuleHandle module) {
    if (!module) return false;
    dlerror();
    if (dlclose(module) != 0) {
        RecordError();
        return false;
    }
    return true;
}

void* GetProcAddress(ModuleHandle module, const char* name) {
    if (!name) return nullptr;
    void* handle = module;
    if (!handle) {
        // A null module means the main program. RTLD_DEFAULT, which searches the global scope, is
        // used only if that handle cannot be had.
        handle = NoLoad(nullptr);
        if (!handle) handle = RTLD_DEFAULT;
    }
    dlerror();
    void* sym = dlsym(handle, name);
    if (!sym) RecordError();
    return sym;
}

ModuleHandle GetModuleHandleByName(const std::string& name) {
    if (name.empty()) {
        void* h = dlopen(nullptr, RTLD_LAZY);
        if (h) dlclose(h);  // the main program's handle stays valid
        return h;
    }
    if (ModuleHandle h = NoLoad(name.c_str())) return h;
    // "libm.so.6" matches a listed "/usr/lib/libm.so.6" by base name, while "lib/libm.so.6"
    // contains a '/' and must equal a listed name exactly.
    FindByName f{name, name.find('/') == std::string::npos, {}};
    dl_iterate_phdr(MatchModule, &f);
    // Reopens by the loader's own listed name, which yields the handle without keeping a
    // reference.
    if (!f.found.empty()) return NoLoad(f.found.c_str());
    // The main program has no name in the loader's list; match it by its file name.
    std::string exe = MainProgramPath();
    // The recursive call with "" returns the main program's handle.
    if (!exe.empty() && (exe == name || (f.byBase && BaseName(exe) == name))) return GetModuleHandleByName("");
    return nullptr;
}

ModuleHandle GetModuleHandleOfAddress(const void* address) {
    Dl_info info{};
    link_map* map = ModuleOf(address, info);
    if (!map) return nullptr;
    if (!map->l_name || !*map->l_name) return GetModuleHandleByName("");
    return NoLoad(map->l_name);
}

std::string GetModuleFileName(ModuleHandle module) {
    // A null handle and the main program's handle both give the executable's path.
    if (!module || module == GetModuleHandleByName("")) return MainProgramPath();
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    if (!map->l_name || !*map->l_name) return MainProgramPath();
    char resolved[PATH_MAX];
    // realpath resolves symbolic links and relative names; when it fails, the loader's name is
    // returned as it stands.
    if (::realpath(map->l_name, resolved)) return resolved;
    return map->l_name;
}

std::string GetModuleFileNameOfAddress(const void* address) {
    Dl_info info{};
    link_map* map = ModuleOf(address, info);
    if (!map) return {};
    if (!map->l_name || !*map->l_name) return MainProgramPath();
    char resolved[PATH_MAX];
    if (::realpath(map->l_name, resolved)) return resolved;
    return map->l_name;
}

std::string ExtractFileDir(const std::string& path) {
    size_t slash = path.rfind('/');
    // "plugin.so" has no folder part and gives "".
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

std::string ModuleError() { return tlsError; }

}  // namespace plat
