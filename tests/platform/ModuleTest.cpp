// Module handles, symbol lookup and module file names.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/Module.h"
#include "platform/Variant.h"

using namespace plat;

namespace {

// An empty function whose address lies in the test program's own code, so lookups by this address
// must resolve to the main executable.
void FunctionInTheTestProgram() {}

// Returns the canonical absolute path of p with links resolved, or an empty string when realpath
// fails. The expected executable name comes from /proc/self/exe, which is a link to the running
// program.
std::string RealPath(const char* p) {
    char buf[PATH_MAX];
    return ::realpath(p, buf) ? buf : "";
}

TEST(Module, MainProgramIsFoundByEmptyNameAndByAddress) {
    // An empty name stands for the main program, and the file-name and symbol lookups below treat
    // a null handle the same way.
    ModuleHandle main = GetModuleHandleByName("");
    ASSERT_NE(main, nullptr);
    const std::string exe = RealPath("/proc/self/exe");
    EXPECT_EQ(GetModuleFileName(main), exe);
    EXPECT_EQ(GetModuleFileName(nullptr), exe);
    EXPECT_EQ(GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&FunctionInTheTestProgram)), exe);
    EXPECT_EQ(GetModuleHandleOfAddress(reinterpret_cast<const void*>(&FunctionInTheTestProgram)), main);
    EXPECT_EQ(GetModuleHandleByName(exe), main);
    // The program's scope includes the libraries it links, as for a host looked up by its handle.
    EXPECT_EQ(GetProcAddress(main, "SysAllocString"), reinterpret_cast<void*>(&SysAllocString));
    EXPECT_EQ(GetProcAddress(nullptr, "SysFreeString"), reinterpret_cast<void*>(&SysFreeString));
}

TEST(Module, LibraryIsFoundByFileNameAndItsFolderIsKnown) {
    ModuleHandle lib = GetModuleHandleByName("libplatform.so");
    ASSERT_NE(lib, nullptr);
    const std::string path = GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&SysAllocString));
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "libplatform.so");
    EXPECT_EQ(GetModuleFileName(lib), path);
    EXPECT_EQ(GetModuleHandleOfAddress(reinterpret_cast<const void*>(&SysAllocString)), lib);
    EXPECT_EQ(GetModuleHandleByName(path), lib);
    EXPECT_EQ(GetProcAddress(lib, "SysFreeString"), reinterpret_cast<void*>(&SysFreeString));
    // A failed symbol lookup returns null and leaves a non-empty message for ModuleError to
    // report.
    EXPECT_EQ(GetProcAddress(lib, "NoSuchFunction"), nullptr);
    EXPECT_FALSE(ModuleError().empty());

    // Loading it again by path gives the same module and must be balanced by FreeModule.
    ModuleHandle again = LoadModule(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetProcAddress(again, "SysAllocString"), reinterpret_cast<void*>(&SysAllocString));
    EXPECT_TRUE(FreeModule(again));
    // ExtractFileDir keeps the trailing slash, so appending the bare file name rebuilds the full
    // path exactly.
    EXPECT_EQ(ExtractFileDir(path) + "libplatform.so", path);
}

TEST(Module, MissingModulesAndSymbolsGiveNull) {
    // A path that cannot be loaded yields null and sets the error text. An empty name is also
    // refused by LoadModule, although GetModuleHandleByName takes it to mean the main program.
    EXPECT_EQ(LoadModule("/nonexistent/dir/plugin.so"), nullptr);
    EXPECT_FALSE(ModuleError().empty());
    EXPECT_EQ(LoadModule(""), nullptr);
    EXPECT_EQ(GetModuleHandleByName("libnot-loaded-here.so"), nullptr);
    EXPECT_EQ(GetModuleFileNameOfAddress(nullptr), "");
    EXPECT_EQ(GetModuleHandleOfAddress(nullptr), nullptr);
    EXPECT_EQ(GetProcAddress(GetModuleHandleByName(""), nullptr), nullptr);
    EXPECT_FALSE(FreeModule(nullptr));
}

TEST(Module, ExtractFileDirKeepsTheTrailingSlash) {
    // Each pair is an input path and its expected directory. A path without any slash gives an
    // empty directory, and a path ending in a slash comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/meters/dlmscosem.so", "/opt/meters/"},
        {"/plugin.so", "/"},
        {"plugin.so", ""},
        {"", ""},
        {"dir/", "dir/"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(ExtractFileDir(in), out) << in;
}

}  // namespace
