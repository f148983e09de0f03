// The plug-in file as a host meets it (ELF class, machine, exports), the host's own handling of
// hostile answers, and the command-line host run as a separate process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/HostMemory.h"
#include "platform/Module.h"
#include "platform/Variant.h"
#include "tools/plugin-host/HostCallRec.h"
#include "tools/plugin-host/HostServices.h"
#include "tools/plugin-host/PluginHost.h"
#include "tools/plugin-host/PluginLibrary.h"

namespace {

TEST(PluginFile, IsA32BitI386SharedObjectExportingTheEntryPointsByName) {
  // Reads the ELF header facts straight from the file, before any loading.
  const host::FileFacts f = host::ReadFileFacts(PLUGIN_FILE);
  EXPECT_TRUE(f.IsElf32);
  EXPECT_TRUE(f.IsI386);
  EXPECT_TRUE(f.IsSharedObject);
  // The constructor throws HostError unless every name in kEntryPointNames resolves.
  host::PluginLibrary lib(PLUGIN_FILE);  // resolves all eight names or throws
  for (const char* name : host::kEntryPointNames) EXPECT_NE(lib.Symbol(name), nullptr) << name;
  // Undecorated names only: no "_Name@4" forms.
  EXPECT_EQ(lib.Symbol("_CreatePluginInstance@4"), nullptr);
  EXPECT_EQ(lib.Symbol("CreatePluginInstance@4"), nullptr);
}

TEST(PluginFile, LoadErrorsNameTheProblem) {
  struct Case {
    const char* Name;
    std::string Path;
    const char* Message;
  };
  // The third case loads a real shared object, found through the address of SysAllocString, that
  // lacks CreatePluginInstance; the message must name the missing export.
  const Case kCases[] = {
      {"missing file", "/nonexistent/dlmscosem.so", "not found"},
      {"not a shared object", __FILE__, "cannot load"},
      {"no entry points", plat::GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&SysAllocString)),
       "does not export CreatePluginInstance"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    try {
      host::PluginLibrary lib(c.Path);
      ADD_FAILURE() << "loaded";
    } catch (const host::HostError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << e.what();
    }
  }
}

// Module information comes back from the plug-in: its addresses are checked, never followed blindly.
TEST(HostDecoding, ModuleInfoTextsMustLieInsideTheBuffer) {
  struct Case {
    const char* Name;
    int32_t NameOffset;  // from the buffer start; the name is 4 bytes long
    bool Ok;
  };
  // The buffer is 40 bytes and the name is 4. Offset 36 ends exactly at 40, 37 runs one byte past,
  // and 20 lies inside the 33-byte header.
  const Case kCases[] = {
      {"in the text area", 33, true},
      {"ends at the buffer end", 36, true},
      {"inside the header", 20, false},
      {"runs past the end", 37, false},
      {"before the buffer", -100, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> buf(40, 0);
    const uint32_t len = 4;
    // A negative offset wraps through the unsigned cast to an address below the buffer start.
    const uint32_t at = host::AddrOf(buf.data()) + static_cast<uint32_t>(c.NameOffset);
    // The name's length goes at offset 17 and its address at 21, the same header places the
    // plug-in fills.
    std::memcpy(&buf[17], &len, 4);
    std::memcpy(&buf[21], &at, 4);
    if (c.Ok) {
      std::memcpy(&buf[c.NameOffset], "DLMS", 4);
      EXPECT_EQ(host::DecodeModuleInfo(buf).Name, "DLMS");
    } else {
      EXPECT_THROW(host::DecodeModuleInfo(buf), host::HostError);
    }
  }
  // A 32-byte buffer cannot even hold the header, so decoding throws.
  EXPECT_THROW(host::DecodeModuleInfo(std::vector<uint8_t>(32, 0)), host::HostError);
}

TEST(HostDecoding, LogText) {
  struct Case {
    const char* Name;
    std::string Text;
    std::vector<host::LogLine> Lines;
  };
  // A leading byte 1 to 3 becomes level 0 to 2, and a line without one gets -1. CR LF ends a line,
  // and a last line without it is still kept. The byte E4 becomes C3 A4 in UTF-8.
  const Case kCases[] = {
      {"empty", "", {}},
      {"levels", "\x01" "a\r\n\x02" "b\r\n\x03" "c\r\n", {{0, "a"}, {1, "b"}, {2, "c"}}},
      {"no level character", "plain\r\n", {{-1, "plain"}}},
      {"last line without CR LF", "\x03" "x", {{2, "x"}}},
      {"ANSI text becomes UTF-8", "\x03" "Z\xE4hler\r\n", {{2, "Z\xC3\xA4hler"}}},
      {"empty line", "\r\n", {{-1, ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(host::ParseLogText(c.Text), c.Lines);
  }
}

// Output blocks are the plug-in's claim about memory it handed over: the host copies no more than
// the block holds and frees it once.
TEST(HostDecoding, OutputBlocks) {
  struct Case {
    const char* Name;
    uint8_t Kind;
    int32_t Size;
    std::string Expected;
  };
  // Size is clamped to the 6-byte block, and a negative size yields nothing. A slot that is not a
  // host block is not taken at all.
  const Case kCases[] = {
      {"whole block", host::kKindHostBlock, 6, "abcdef"},
      {"part of the block", host::kKindHostBlock, 2, "ab"},
      {"size beyond the block", host::kKindHostBlock, 1000, "abcdef"},
      {"negative size", host::kKindHostBlock, -5, ""},
      {"not a block", host::kKindStatus, 6, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    void* block = HostMemAlloc(6);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcdef", 6);
    host::CallRec r;
    r.SetData(host::Slot{0, c.Size, c.Kind, host::AddrOf(block)});
    EXPECT_EQ(host::PluginHost::TakeDataBlock(r), c.Expected);
    // TakeDataBlock frees only host blocks and zeroes their address. Otherwise the block is still
    // the test's to free.
    if (c.Kind == host::kKindHostBlock) {
      EXPECT_EQ(r.Data().Value, 0u) << "the slot no longer names the freed block";
    } else {
      HostMemFree(block);
    }
  }
}

// The plug-in finds the host's functions by name in the module handle the host gives it at "LOAD".
TEST(HostServices, FunctionsAreFoundByNameAndRecordWhatIsSent) {
  // An empty name gives the main program's handle, where the five host functions must be exported
  // by name.
  void* self = plat::GetModuleHandleByName("");
  ASSERT_NE(self, nullptr);
  for (const char* name : {"Vantor_SendNotify", "Vantor_SendDataEx", "Vantor_DataSourceData",
                           "Vantor_DataSourceState", "Vantor_ManageDynForm"})
    EXPECT_NE(plat::GetProcAddress(self, name), nullptr) << name;

  using SendFn = int32_t(__attribute__((stdcall))*)(uint32_t, uint32_t, int32_t, uint32_t, uint32_t, const void*,
                                                    uint32_t);
  // From the checks below, the arguments are HostID, DataSourceID, byte count, an unchecked word,
  // Flags, the bytes and ClientID.
  auto send = reinterpret_cast<SendFn>(plat::GetProcAddress(self, "Vantor_SendDataEx"));
  ASSERT_NE(send, nullptr);
  host::HostServices& hs = host::HostServices::Get();
  // HostServices is one shared object, so its record is cleared before counting and reset again at
  // the end.
  hs.ClearSent();
  struct Case {
    const char* Name;
    int32_t Count;
    const char* Bytes;
    int32_t Answer;
    bool Recorded;
  };
  // Invalid counts or a count without bytes answer -1 and record nothing. A zero count with no
  // bytes is recorded as an empty send.
  const Case kCases[] = {
      {"bytes queued", 3, "\x7E\xA0\x7E", 3, true},
      {"nothing to send", 0, nullptr, 0, true},
      {"negative count", -1, "x", -1, false},
      {"count without bytes", 4, nullptr, -1, false},
      {"count beyond the host's bound", host::HostServices::kMaxSendBytes + 1, "x", -1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    const size_t before = hs.Sent().size();
    EXPECT_EQ(send(5, 7, c.Count, 0, 0x81, c.Bytes, 2), c.Answer);
    const auto sent = hs.Sent();
    ASSERT_EQ(sent.size(), before + (c.Recorded ? 1 : 0));
    if (c.Recorded) {
      EXPECT_EQ(sent.back().HostID, 5u);
      EXPECT_EQ(sent.back().DataSourceID, 7u);
      EXPECT_EQ(sent.back().Flags, 0x81u);
      EXPECT_EQ(sent.back().ClientID, 2u);
      // A null pointer with count 0 compares as an empty string.
      EXPECT_EQ(sent.back().Bytes, std::string(c.Bytes ? c.Bytes : "", static_cast<size_t>(c.Count)));
    }
  }
  // A closed channel is the host's answer -12.
  hs.SetSendAnswer([](const host::SentData&) { return -12; });
  EXPECT_EQ(send(5, 7, 1, 0, 0x81, "x", 2), -12);
  // The default answer is restored so that later tests see the host's normal behaviour.
  hs.SetSendAnswer(nullptr);
  hs.ClearSent();
}

// ---------------------------------------------------------------------------------------------------
// The command-line host as its own process.

struct RunResult {
  int Exit = -1;
  std::string Output;  // standard output and error together
};

RunResult RunHost(const std::string& args) {
  RunResult r;
  // 2>&1 merges standard error into the captured output.
  const std::string cmd = std::string(PLUGIN_HOST) + " " + args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.Output.append(buf, n);
  const int status = pclose(f);
  // Exit stays -1 when popen fails or the child does not exit normally, such as when a signal ends
  // it.
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(HostProgram, RunsTheDefaultRoundTrip) {
  // The empty mode string runs the host with native Params, and the second run passes Params as an
  // interface.
  for (const char* mode : {"", "--interface-params"}) {
    SCOPED_TRACE(mode);
    const RunResult r = RunHost(std::string(PLUGIN_FILE) + " --pump-ms 10 " + mode);
    EXPECT_EQ(r.Exit, 0) << r.Output;
    for (const char* expected : {"module information:", "interface version: 4.0", "LOAD -> 0", "ITEMS -> 0",
                                 "GET-MODULE-PARAMETER -> 0", "UNLOAD -> 0", "FreePluginInstance -> 0",
                                 "unload notice -> 0"})
      EXPECT_NE(r.Output.find(expected), std::string::npos) << expected << "\n" << r.Output;
  }
}

TEST(HostProgram, GivenCommandsAndTheirResults) {
  // --in supplies VALUE for the SET command. --load passes REGISTRY-PATH, which ModuleRegistryPath
  // must then echo back. The lower-case "items" command must answer -2.
  const RunResult r = RunHost(std::string(PLUGIN_FILE) +
                              " --pump-ms 0 --in VALUE=Reader --cmd SET-MODULE-PARAMETER=Description"
                              " --cmd GET-MODULE-PARAMETER=Description --cmd items"
                              " --load 'REGISTRY-PATH=Software\\Host\\Plugins\\DLMS'"
                              " --cmd GET-MODULE-PARAMETER=ModuleRegistryPath");
  EXPECT_EQ(r.Exit, 0) << r.Output;
  EXPECT_NE(r.Output.find("RESULT: \"Software\\Host\\Plugins\\DLMS\""), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("RESULT: \"Reader\""), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("items -> -2"), std::string::npos) << r.Output;
}

TEST(HostProgram, ErrorsExitNonZero) {
  struct Case {
    const char* Name;
    std::string Args;
    int Exit;
    const char* Message;
  };
  // Argument errors exit with 1 and loading errors exit with 2. Each case's output must contain
  // its message.
  const Case kCases[] = {
      {"no arguments", "", 1, "no plug-in file given"},
      {"unknown option", std::string(PLUGIN_FILE) + " --bogus", 1, "unknown option --bogus"},
      {"bad pump time", std::string(PLUGIN_FILE) + " --pump-ms soon", 1, "--pump-ms"},
      {"missing file", "/nonexistent/plugin.so", 2, "not found"},
      {"missing export",
       plat::GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&SysAllocString)), 2,
       "does not export CreatePluginInstance"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    const RunResult r = RunHost(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << r.Output;
    EXPECT_NE(r.Output.find(c.Message), std::string::npos) << r.Output;
  }
}

}  // namespace
