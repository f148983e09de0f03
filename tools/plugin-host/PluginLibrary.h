// A plug-in file loaded into the host process, reached only through its exported entry points.
//
// Every entry point takes the address of a 102-byte call record (see HostCallRec.h) and uses the
// callee-cleans-up convention of the 32-bit binary interface. GetModuleInfo fills the module
// information record, laid out as:
//
//   0 Size u32 (in, preserved) | 4 Capabilities u32 | 8 InterfaceVersion u32 | 12 ModuleVersion f32 |
//   16 InfoFlag u8 | 17 NameLength u32 | 21 NameText u32 | 25 CommandsLength u32 | 29 CommandsText u32 |
//   33 text area: name bytes, then command description bytes (both UTF-8)
//
// Example header of "DLMS COSEM" with no commands, 43 bytes in all:
//   2B 00 00 00 | 03 00 00 00 | 04 00 00 00 | 00 00 A0 40 | 01 | 0A 00 00 00 | <addr> | 00 00 00 00 | 00 00 00 00
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

static_assert(sizeof(void*) == 4, "the plug-in binary interface has 32-bit pointers");

namespace host {

#define HOST_STDCALL __attribute__((stdcall))

using FnRecInt = int32_t(HOST_STDCALL*)(void* rec);
using FnRecVoid = void(HOST_STDCALL*)(void* rec);
using FnModuleInfo = uint8_t(HOST_STDCALL*)(void* rec, void* info, uint32_t* required);

// A failure of the host itself (missing file, missing export, bad arguments).
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The eight entry points of a plug-in, by their exported names.
struct EntryPoints {
  FnRecInt CreatePluginInstance = nullptr;
  FnRecInt FreePluginInstance = nullptr;
  FnModuleInfo GetModuleInfo = nullptr;
  FnRecVoid GetOptionsDialog = nullptr;
  FnRecVoid ShowOptionsDialog = nullptr;
  FnRecInt ExecutePluginCommand = nullptr;
  FnRecInt ProcessData = nullptr;
  FnRecInt GetLogEx = nullptr;
};

inline constexpr const char* kEntryPointNames[8] = {
    "CreatePluginInstance", "FreePluginInstance",   "GetModuleInfo", "GetOptionsDialog",
    "ShowOptionsDialog",    "ExecutePluginCommand", "ProcessData",   "GetLogEx"};

// What GetModuleInfo reported, decoded.
struct ModuleInfo {
  uint32_t Capabilities = 0;
  uint32_t InterfaceVersion = 0;
  float ModuleVersion = 0;
  uint8_t InfoFlag = 0;
  std::string Name;
  std::string Commands;  // command description text, one "a|b|c|0|1" line per command
};

// Decodes a filled module information buffer. The name and command addresses must point inside
// the buffer with their lengths; anything else is reported as an error rather than followed.
ModuleInfo DecodeModuleInfo(const std::vector<uint8_t>& buf);

// Facts about the plug-in file read from its ELF header.
struct FileFacts {
  bool IsElf32 = false;
  bool IsI386 = false;
  bool IsSharedObject = false;
};
FileFacts ReadFileFacts(const std::string& path);

class PluginLibrary {
 public:
  // Loads the file and resolves all eight entry points; throws HostError naming the missing file
  // or the first missing export.
  explicit PluginLibrary(const std::string& path);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const EntryPoints& Entry() const { return Entry_; }
  const std::string& Path() const { return Path_; }
  void* Symbol(const char* name) const;

 private:
  std::string Path_;
  void* Handle_ = nullptr;
  EntryPoints Entry_;
};

}  // namespace host
