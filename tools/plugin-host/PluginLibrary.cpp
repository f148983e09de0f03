/*
 * Loads a plug-in shared object, resolves its eight exported entry points and decodes the module
 * information buffer that GetModuleInfo fills. The constructor opens the file with dlopen and
 * looks up each name of kEntryPointNames in the same order as the EntryPoints fields. The handle
 * stays open until the destructor, so entry points and Symbol results are valid only while the
 * PluginLibrary lives. DecodeModuleInfo reads the fixed header and bounds-checks the two text
 * ranges the plug-in reports. ReadFileFacts inspects only the first 20 bytes of a file's ELF
 * header, without loading it.
 */
#include "tools/plugin-host/PluginLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>

#include "tools/plugin-host/HostCallRec.h"

namespace host {

namespace {

// Reads four bytes at off in host byte order; memcpy avoids a misaligned load. Callers keep off +
// 4 within the buffer.
uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Text of [addr, addr+len) when that range lies inside the buffer's text area.
std::string TextInBuffer(const std::vector<uint8_t>& buf, uint32_t addr, uint32_t len, const char* what) {
  // An empty text is returned before its address is checked, so a plug-in may leave the address of
  // an absent text as anything.
  if (len == 0) return {};
  // The plug-in writes absolute addresses, so they are compared with the buffer's own address and
  // converted back by subtracting it.
  const uint32_t base = AddrOf(buf.data());
  // 64-bit sums so addr + len cannot wrap. Example: base 0x1000 and 43 bytes give first 0x1021 and
  // end 0x102B; a name at 0x1021 of length 10 ends exactly at end and is copied from offset 33.
  const uint64_t first = uint64_t(base) + kModuleInfoHeaderSize;
  const uint64_t end = uint64_t(base) + buf.size();
  if (addr < first || uint64_t(addr) + len > end)
    throw HostError(std::string("module information: ") + what + " lies outside the buffer");
  return std::string(reinterpret_cast<const char*>(buf.data()) + (addr - base), len);
}

}  // namespace

ModuleInfo DecodeModuleInfo(const std::vector<uint8_t>& buf) {
  // Every fixed-offset read below ends at or before byte 33, so this one check covers them all.
  if (buf.size() < kModuleInfoHeaderSize) throw HostError("module information: buffer below 33 bytes");
  ModuleInfo mi;
  mi.Capabilities = Le32(buf, 4);
  mi.InterfaceVersion = Le32(buf, 8);
  std::memcpy(&mi.ModuleVersion, buf.data() + 12, 4);
  mi.InfoFlag = buf[16];
  // Each length field precedes its address field: name length at 17 and address at 21, command
  // length at 25 and address at 29.
  mi.Name = TextInBuffer(buf, Le32(buf, 21), Le32(buf, 17), "name");
  mi.Commands = TextInBuffer(buf, Le32(buf, 29), Le32(buf, 25), "command text");
  return mi;
}

// A file that cannot be opened or is shorter than 20 bytes gives all-false facts.
FileFacts ReadFileFacts(const std::string& path) {
  FileFacts f;
  std::ifstream in(path, std::ios::binary);
  unsigned char h[20] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return f;
  const bool elf = h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F';
  f.IsElf32 = elf && h[4] == 1;                       // ELFCLASS32
  const bool le = h[5] == 1;                          // little-endian
  // Bytes 16..19 are e_type and e_machine as 16-bit values, read here as little-endian, so they
  // count only when byte 5 says little-endian.
  f.IsSharedObject = elf && le && h[16] == 3 && h[17] == 0;  // ET_DYN
  f.IsI386 = elf && le && h[18] == 3 && h[19] == 0;           // EM_386
  return f;
}

PluginLibrary::PluginLibrary(const std::string& path) : Path_(path) {
  std::ifstream probe(path, std::ios::binary);
  // Checking readability first gives a plain message for a missing file instead of the loader's
  // text.
  if (!probe) throw HostError("plug-in file not found or not readable: " + path);
  // dlopen searches the library path for names without a slash; a plug-in file is always a path.
  const std::string p = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes unresolved dependencies fail here rather than at the first call; RTLD_LOCAL
  // keeps the plug-in's symbols out of the global namespace.
  Handle_ = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!Handle_) {
    const char* e = dlerror();
    throw HostError("cannot load plug-in " + path + ": " + (e ? e : "unknown error"));
  }
  void* slots[8];
  for (int i = 0; i < 8; ++i) {
    slots[i] = dlsym(Handle_, kEntryPointNames[i]);
    if (!slots[i]) {
      // The destructor never runs for a throwing constructor, so the handle is closed here.
      dlclose(Handle_);
      Handle_ = nullptr;
      throw HostError(std::string("plug-in ") + path + " does not export " + kEntryPointNames[i]);
    }
  }
  Entry_.CreatePluginInstance = reinterpret_cast<FnRecInt>(slots[0]);
  Entry_.FreePluginInstance = reinterpret_cast<FnRecInt>(slots[1]);
  Entry_.GetModuleInfo = reinterpret_cast<FnModuleInfo>(slots[2]);
  Entry_.GetOptionsDialog = reinterpret_cast<FnRecVoid>(slots[3]);
  Entry_.ShowOptionsDialog = reinterpret_cast<FnRecVoid>(slots[4]);
  Entry_.ExecutePluginCommand = reinterpret_cast<FnRecInt>(slots[5]);
  Entry_.ProcessData = reinterpret_cast<FnRecInt>(slots[6]);
  Entry_.GetLogEx = reinterpret_cast<FnRecInt>(slots[7]);
}

PluginLibrary::~PluginLibrary() {
  if (Handle_) dlclose(Handle_);
}

// Returns null when the export is absent.
void* PluginLibrary::Symbol(const char* name) const { return dlsym(Handle_, name); }

}  // namespace host
