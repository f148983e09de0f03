// The options dialog package fetched through the binary interface: the header's offsets and lengths,
// the sections the plug-in carries as resources, named forms in any letter case, missing forms, and
// host buffers that are too small.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/lumoFormStream.h"
#include "tools/plugin-host/PluginHost.h"

namespace {

using host::CallRec;
using host::Slot;

struct Fetched {
  Slot Result;
  std::vector<uint8_t> Buffer;  // the host buffer after the call
};

// Reads four bytes at byte offset `off` through memcpy, so offsets need not be aligned; the value
// is in the machine's own byte order, and off + 4 must not pass the end of `b`.
uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Each test gets a fresh host that loads PLUGIN_FILE and creates one instance; Fetch goes through
// that instance unless it is handed another handle.
class OptionsDialog : public testing::Test {
 protected:
  void SetUp() override {
    Host = std::make_unique<host::PluginHost>(PLUGIN_FILE);
    ASSERT_EQ(Host->CreateInstance(), 0);
  }

  // GetOptionsDialog with `name` written into a buffer of `capacity` bytes (zero-terminated when it fits).
  Fetched Fetch(const std::string& name, size_t capacity, uint32_t instance = 0) {  // 0: the host's instance
    Fetched f;
    // Example: capacity 24 gives 25 bytes, where index 24 is the guard that must still read 0xEE
    // after the call.
    f.Buffer.assign(capacity + 1, 0xEE);  // one guard byte behind the capacity
    // The terminator is copied only when name.size() + 1 fits the capacity; capacity 0 copies
    // nothing, and a longer name is cut off without a terminator.
    std::memcpy(f.Buffer.data(), name.c_str(), std::min(capacity, name.size() + 1));
    CallRec r = Host->NewRecord();
    if (instance) r.SetInstance(instance);
    // Size carries the capacity, Kind is 0 and Value is the buffer's address in the plug-in's
    // 32-bit address form.
    r.SetData({0, static_cast<int32_t>(capacity), 0, host::AddrOf(f.Buffer.data())});
    Host->Entry().GetOptionsDialog(r.Raw());
    f.Result = r.Result();
    EXPECT_EQ(f.Buffer[capacity], 0xEE) << "nothing written past the capacity";
    // The guard byte is dropped, so callers see exactly the capacity the plug-in was offered.
    f.Buffer.resize(capacity);
    return f;
  }

  // The three sections of a delivered package, after checking its header.
  static std::vector<std::string> Sections(const Fetched& f) {
    const std::vector<uint8_t>& b = f.Buffer;
    // A delivered package answers as bytes written, with the total in Value and Size 0.
    EXPECT_EQ(f.Result.Kind, host::kKindBytesWritten);
    EXPECT_EQ(f.Result.Size, 0);
    const uint32_t total = f.Result.Value;
    EXPECT_GE(total, 24u);
    // The header is three (offset, length) pairs of 32-bit words, 24 bytes in all, with the
    // sections laid back to back after it. Example: lengths 100, 0 and 50 give offsets 24, 124 and
    // 124 and a total of 174.
    EXPECT_EQ(U32(b, 0), 24u);
    EXPECT_EQ(U32(b, 8), 24u + U32(b, 4));
    EXPECT_EQ(U32(b, 16), 24u + U32(b, 4) + U32(b, 12));
    EXPECT_EQ(24u + U32(b, 4) + U32(b, 12) + U32(b, 20), total);
    std::vector<std::string> out;
    for (size_t i = 0; i < 3; ++i) {
      const uint32_t off = U32(b, 8 * i), len = U32(b, 8 * i + 4);
      // An empty section yields an empty string, whatever its offset.
      out.emplace_back(reinterpret_cast<const char*>(b.data()) + off, len);
    }
    return out;
  }

  std::unique_ptr<host::PluginHost> Host;
};

TEST_F(OptionsDialog, DefaultPackageCarriesTheOptionsFormAndTheScript) {
  // An empty name asks for the default package, and 1 MiB is ample room.
  Fetched f = Fetch("", 1 << 20);
  std::vector<std::string> s = Sections(f);
  const lumo::TFormObject form = lumo::ReadForm(s[0]);
  EXPECT_EQ(form.ClassName, "TfrmOption");
  for (const char* control : {"lblParams", "OpenDialog", "SaveDialog", "spMinInt", "spLocalAddress",
                              "spRemoteAddress", "spCPURack", "spCPUSlot", "comboProto", "comboDlmsSecurity",
                              "mRegistryMaps", "treePopup1", "ChkReadProgress", "MsgNoComm", "MsgReqTimeout",
                              "MsgNoDsCfg", "MsgNotCompat"})
    EXPECT_NE(form.FindChild(control), nullptr) << control;
  EXPECT_TRUE(s[1].empty()) << "no extra text";
  ASSERT_GE(s[2].size(), 2u);
  // 0x1F 0x8B are the gzip magic bytes.
  EXPECT_EQ(static_cast<uint8_t>(s[2][0]), 0x1F) << "the script is gzip";
  EXPECT_EQ(static_cast<uint8_t>(s[2][1]), 0x8B);
}

TEST_F(OptionsDialog, NamedFormsAreFoundInAnyLetterCase) {
  struct Case {
    const char* Name;
    const char* Requested;
    const char* FormClass;  // null: nothing to deliver
  };
  const Case kCases[] = {
      {"lower case", "tfrmregmap", "TfrmRegisterMap"},
      {"mixed case", "TfrmOption", "TfrmOption"},
      {"missing form", "NOSUCHFORM", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    Fetched f = Fetch(c.Requested, 1 << 20);
    if (!c.FormClass) {
      EXPECT_EQ(f.Result.Kind, host::kKindStatus);
      // Status 2 is the answer for a form that is not present.
      EXPECT_EQ(f.Result.Value, 2u);
      continue;
    }
    std::vector<std::string> s = Sections(f);
    EXPECT_EQ(lumo::ReadForm(s[0]).ClassName, c.FormClass);
    EXPECT_TRUE(s[1].empty());
    EXPECT_TRUE(s[2].empty()) << "a named form has only a <NAME>_CODE script, and none is present";
  }
}

TEST_F(OptionsDialog, SmallBuffersReportTheSizeNeeded) {
  // A first fetch with ample room learns the exact total, which then drives the too-small
  // capacities.
  const uint32_t total = Fetch("", 1 << 20).Result.Value;
  ASSERT_GT(total, 24u);
  // Zero bytes, the header alone and one byte short must all fail alike: status 3, with the needed
  // total in Size.
  for (size_t capacity : {size_t{0}, size_t{24}, size_t{total - 1}}) {
    SCOPED_TRACE(capacity);
    Fetched f = Fetch("", capacity);
    EXPECT_EQ(f.Result.Kind, host::kKindStatus);
    EXPECT_EQ(f.Result.Value, 3u);
    EXPECT_EQ(f.Result.Size, static_cast<int32_t>(total));
    // The check starts at index 1 because Fetch itself writes the empty name's terminator at index
    // 0; with capacity 0 the loop does not run.
    for (size_t i = 1; i < f.Buffer.size(); ++i) EXPECT_EQ(f.Buffer[i], 0xEE) << "the buffer is left alone";
  }
  EXPECT_EQ(Fetch("", total).Result.Value, total) << "exactly the size needed is enough";
}

TEST_F(OptionsDialog, UnknownInstanceAndNullBuffer) {
  // 0x1000 was never created, so the plug-in answers status 1 and does not touch the buffer.
  Fetched unknown = Fetch("", 1 << 16, 0x1000);
  EXPECT_EQ(unknown.Result.Kind, host::kKindStatus);
  EXPECT_EQ(unknown.Result.Value, 1u);

  CallRec r = Host->NewRecord();
  // A null address with a large capacity is treated like a buffer that is too small: status 3, and
  // Size still reports the space needed.
  r.SetData({0, 1 << 20, 0, 0});  // a capacity without a buffer
  Host->Entry().GetOptionsDialog(r.Raw());
  EXPECT_EQ(r.Result().Value, 3u);
  EXPECT_GT(r.Result().Size, 24);
}

}  // namespace
