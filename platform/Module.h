#pragma once
// Module handles: loaded shared objects and the main program, looked up like Windows modules.
//
// A ModuleHandle is the loader's own handle (dlopen), so a handle from any code in the process
// works here, and it fits the host's 32-bit handle fields on i386. The host passes its handle to
// the plug-in; the plug-in looks up the host's exported functions in it with GetProcAddress.

#include <string>

#include "platform/Export.h"

namespace plat {

using ModuleHandle = void*;

// Loads a shared object (path in UTF-8). Returns null on failure; ModuleError() tells why.
// Every successful call must be balanced by FreeModule.
PLAT_API ModuleHandle LoadModule(const std::string& path);

// Releases a handle from LoadModule. False for a null handle or when the loader refuses.
PLAT_API bool FreeModule(ModuleHandle module);

// Address of an exported symbol, or null. A null module means the main program.
PLAT_API void* GetProcAddress(ModuleHandle module, const char* name);

// Handle of a module already loaded, without loading it or taking a reference: by full path or
// by file name (with or without directories). An empty name gives the main program. Null when no
// loaded module matches.
PLAT_API ModuleHandle GetModuleHandleByName(const std::string& name);

// Handle of the module that contains the address (the main program for its own code), or null.
PLAT_API ModuleHandle GetModuleHandleOfAddress(const void* address);

// Full path of the module (the main program for null), or "" when unknown.
PLAT_API std::string GetModuleFileName(ModuleHandle module);

// Full path of the module that contains the address, e.g. the plug-in's own file when given the
// address of one of its functions; "" when the address lies in no module.
PLAT_API std::string GetModuleFileNameOfAddress(const void* address);

// Folder of a path, with a trailing '/': "/opt/x/plugin.so" -> "/opt/x/"; "" when the path has no
// folder part.
PLAT_API std::string ExtractFileDir(const std::string& path);

// Last loader error text of the calling thread ("" when none).
PLAT_API std::string ModuleError();

}  // namespace plat
