// Entry points and the call record, driven through the binary interface with both ways of passing
// Params: records that are malformed or point at things that are not lists, the slot handling of
// data calls, instance life and module information.
#include <cstring>
#include <functional>

#include "e2e_Fixture.h"
#include "platform/Variant.h"

namespace {

using host::CallRec;
using host::ParamsMode;
using host::Slot;

// A foreign COM-style object: 23 readable slots of loaded code, but it answers no list interface.
struct ForeignObject {
  // Clears `out` and refuses every interface id, so any attempt to use the object as a list fails.
  static plat::HRESULT __attribute__((stdcall)) QueryInterface(void*, const plat::GUID*, void** out) {
    if (out) *out = nullptr;
    return plat::E_NOINTERFACE;
  }
  // No reference count is kept, because the object lives in BadCtx for the whole test.
  static uint32_t __attribute__((stdcall)) AddRef(void*) { return 1; }
  static uint32_t __attribute__((stdcall)) Release(void*) { return 1; }
  static int32_t __attribute__((stdcall)) Other(void*) { return 0; }
  // This builds the two-level indirection that Params expects: Variable points at Object, and
  // Object's first word is the 23-entry table. Slots 3 to 22 all go to Other.
  ForeignObject() {
    Table[0] = reinterpret_cast<void*>(&QueryInterface);
    Table[1] = reinterpret_cast<void*>(&AddRef);
    Table[2] = reinterpret_cast<void*>(&Release);
    for (int i = 3; i < 23; ++i) Table[i] = reinterpret_cast<void*>(&Other);
    Object = Table;
    Variable = &Object;
  }
  void* Table[23];
  void* Object;    // the "interface": its first word is the table
  void* Variable;  // what Params would point at
};

// The fixture supplies Host, Mode(), DataRecord, Cmd and ExpectUsable for the tests below. Each
// test runs once per ParamsMode.
class EntryPoints : public e2e::LoadedPlugin {};

// ---------------------------------------------------------------------------------------------------
// Records the plug-in must refuse, for commands and data calls alike.

struct BadRecordCase {
  const char* Name;
  // Spoils a valid record; ctx carries the objects a case points at.
  std::function<void(CallRec&, struct BadCtx&)> Spoil;
  // Set only for the last three cases. There the record's size and instance are valid, so the
  // plug-in gets far enough to log that it cannot use Params.
  bool LogsParamsLine;  // the instance is known and logs that Params is unusable
};

// StaleHandle is filled in before the cases run. ZeroVariable is zeroed memory, so Params points
// at a variable that holds null.
struct BadCtx {
  uint32_t StaleHandle = 0;
  ForeignObject Foreign;
  uint32_t ZeroVariable[8] = {};
};

// The first seven cases spoil the record itself and log nothing. The last three leave the record
// intact but make Params unreadable as a list, and each of those produces one log line per call.
const BadRecordCase kBadRecords[] = {
    {"size 101", [](CallRec& r, BadCtx&) { r.SetSize(101); }, false},
    {"size 103", [](CallRec& r, BadCtx&) { r.SetSize(103); }, false},
    {"size 0", [](CallRec& r, BadCtx&) { r.SetSize(0); }, false},
    {"no Params", [](CallRec& r, BadCtx&) { r.SetParams(0u); }, false},
    {"no instance", [](CallRec& r, BadCtx&) { r.SetInstance(0); }, false},
    {"garbage instance", [](CallRec& r, BadCtx&) { r.SetInstance(0x00001234); }, false},
    {"freed instance", [](CallRec& r, BadCtx& c) { r.SetInstance(c.StaleHandle); }, false},
    {"Params variable holding null", [](CallRec& r, BadCtx& c) { r.SetParams(c.ZeroVariable); }, true},
    {"Params variable of a foreign object", [](CallRec& r, BadCtx& c) { r.SetParams(&c.Foreign.Variable); }, true},
    {"Params on an unreadable page", [](CallRec& r, BadCtx&) { r.SetParams(0x00000010u); }, true},
};

TEST_P(EntryPoints, BadRecordsAreRefusedAndTheInstanceStaysUsable) {
  BadCtx ctx;
  {  // a handle that was valid once
    host::CallRec r;
    ASSERT_EQ(Host->Entry().CreatePluginInstance(r.Raw()), 0);
    ctx.StaleHandle = r.Instance();
    ASSERT_EQ(Host->Entry().FreePluginInstance(r.Raw()), 0);
  }
  for (const BadRecordCase& c : kBadRecords) {
    SCOPED_TRACE(c.Name);
    host::HostParams p(Mode());
    p.Set("COMMAND", plat::Variant("GET-MODULE-PARAMETER"));
    p.Set("PARAM", plat::Variant("ModuleLoadCount"));
    p.Set("RESULT", plat::Variant::Null());

    // The same spoiled record must be refused as a command with -1, and RESULT must stay null.
    CallRec cmd = Host->NewRecord();
    cmd.SetParams(p.RecordValue());
    c.Spoil(cmd, ctx);
    EXPECT_EQ(Host->Entry().ExecutePluginCommand(cmd.Raw()), -1);
    EXPECT_TRUE(p.Get("RESULT").IsNull()) << "a refused command wrote its result";

    // The same spoiling is applied to a data call, which must also answer -1.
    CallRec data = DataRecord(host::kDfReportNoData, p);
    c.Spoil(data, ctx);
    EXPECT_EQ(Host->Entry().ProcessData(data.Raw()), -1);

    const auto lines = Host->CollectLog();
    if (c.LogsParamsLine) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].Level, 1);
      // rfind with position 0 checks for a prefix. The command logs its line under "{CMD?} " and
      // the data call logs under "{PROCESS} ", both at level 1.
      EXPECT_EQ(lines[0].Text.rfind("{CMD?} ", 0), 0u) << lines[0].Text;
      EXPECT_EQ(lines[1].Level, 1);
      EXPECT_EQ(lines[1].Text.rfind("{PROCESS} ", 0), 0u) << lines[1].Text;
    } else {
      // The message is streamed only when the check fails, and then lines is non-empty, so front()
      // is valid.
      EXPECT_TRUE(lines.empty()) << lines.front().Text;
    }
    // After every case, the host's own instance must still serve calls.
    ExpectUsable();
  }
}

TEST_P(EntryPoints, NullRecordGetsTheNotFoundAnswerOfEveryEntryPoint) {
  const host::EntryPoints& e = Host->Entry();
  // The four record-driven entry points answer -1. GetLogEx and GetModuleInfo answer 0, and
  // required is reset from 99 to 0. The two dialog calls return nothing, so they only have to
  // return without harm.
  EXPECT_EQ(e.CreatePluginInstance(nullptr), -1);
  EXPECT_EQ(e.FreePluginInstance(nullptr), -1);
  EXPECT_EQ(e.ExecutePluginCommand(nullptr), -1);
  EXPECT_EQ(e.ProcessData(nullptr), -1);
  EXPECT_EQ(e.GetLogEx(nullptr), 0);
  uint32_t required = 99;
  EXPECT_EQ(e.GetModuleInfo(nullptr, nullptr, &required), 0);
  EXPECT_EQ(required, 0u);
  e.GetOptionsDialog(nullptr);
  e.ShowOptionsDialog(nullptr);
  ExpectUsable();
}

TEST_P(EntryPoints, CommandWithoutCommandNameIsRefused) {
  // A default Variant stands for COMMAND not being set at all; Null and an empty string are also
  // refused.
  const plat::Variant kNoName[] = {plat::Variant(), plat::Variant::Null(), plat::Variant("")};
  for (const plat::Variant& v : kNoName) {
    host::HostParams p(Mode());
    p.Set("RESULT", plat::Variant::Null());
    if (!v.IsEmpty()) p.Set("COMMAND", v);
    CallRec r = Host->NewRecord();
    r.SetParams(p.RecordValue());
    // The whole record is snapshotted before the call, so any leftover change to Flags or Params
    // shows up in the byte comparison.
    const CallRec before = r;
    EXPECT_EQ(Host->Entry().ExecutePluginCommand(r.Raw()), -1);
    // The call scope was opened and closed: Flags and Params are the host's again.
    EXPECT_EQ(0, std::memcmp(before.Bytes, r.Bytes, sizeof r.Bytes));
  }
  ExpectUsable();
}

// ---------------------------------------------------------------------------------------------------
// Instance life.

TEST_P(EntryPoints, CreateWithAnInstanceAlreadySetChangesNothing) {
  // NewRecord already carries the host's instance, so Create refuses with -1 and leaves every byte
  // in place.
  CallRec r = Host->NewRecord();
  const CallRec before = r;
  EXPECT_EQ(Host->Entry().CreatePluginInstance(r.Raw()), -1);
  EXPECT_EQ(0, std::memcmp(before.Bytes, r.Bytes, sizeof r.Bytes));
}

TEST_P(EntryPoints, FreeTwiceAndUnloadNotices) {
  CallRec r;
  ASSERT_EQ(Host->Entry().CreatePluginInstance(r.Raw()), 0);
  ASSERT_NE(r.Instance(), 0u);
  EXPECT_EQ(Host->Entry().FreePluginInstance(r.Raw()), 0);
  // A second free of the same handle answers -1.
  EXPECT_EQ(Host->Entry().FreePluginInstance(r.Raw()), -1);
  // The notice needs no instance and may come more than once.
  EXPECT_EQ(Host->SendUnloadNotice(), 0);
  EXPECT_EQ(Host->SendUnloadNotice(), 0);
  ExpectUsable();
}

TEST_P(EntryPoints, TemporaryLoadIsTakenFromTheCreationParams) {
  struct Case {
    const char* Name;
    bool WithParams;
    plat::Variant TemporaryLoad;  // empty: not given
    bool Expected;
  };
  // Without Params the default is true. Once Params is given, a missing value reads as false. 256
  // reads as false because only its low byte, 0, counts.
  const Case kCases[] = {
      {"no Params at all", false, {}, true},
      {"Params without the value", true, {}, false},
      {"value 1", true, plat::Variant(int32_t{1}), true},
      {"value 0", true, plat::Variant(int32_t{0}), false},
      {"value 256 keeps its low byte", true, plat::Variant(int32_t{256}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    host::HostParams p(Mode());
    p.Set("APPLICATION-NAME", plat::Variant("test"));
    if (!c.TemporaryLoad.IsEmpty()) p.Set("TEMPORARY-LOAD", c.TemporaryLoad);
    CallRec r;
    if (c.WithParams) r.SetParams(p.RecordValue());
    ASSERT_EQ(Host->Entry().CreatePluginInstance(r.Raw()), 0);
    // After creation, Params is back to what the host passed and Flags is 0.
    EXPECT_EQ(r.Params(), c.WithParams ? p.RecordValue() : 0u);
    EXPECT_EQ(r.Flags(), 0);

    host::HostParams q(Mode());
    q.Set("COMMAND", plat::Variant("GET-MODULE-PARAMETER"));
    q.Set("PARAM", plat::Variant("IsTemporaryLoad"));
    q.Set("RESULT", plat::Variant::Null());
    // The command reuses the new instance's handle from r, with its own Params list.
    CallRec cmd = r;
    cmd.SetParams(q.RecordValue());
    EXPECT_EQ(Host->Entry().ExecutePluginCommand(cmd.Raw()), 0);
    EXPECT_EQ(q.Get("RESULT").AsBool(), c.Expected);
    // Each case frees its instance, so the cases do not pile up handles.
    EXPECT_EQ(Host->Entry().FreePluginInstance(r.Raw()), 0);
  }
}

// ---------------------------------------------------------------------------------------------------
// Data calls.

TEST_P(EntryPoints, DataFlagsZeroDoesNothingAndClearsTheInputAddress) {
  host::HostParams p(Mode());
  char bytes[4] = {1, 2, 3, 4};
  // Flags 0 asks for nothing. The call returns 0, clears the input address and leaves Result all
  // zero.
  CallRec r = DataRecord(0, p);
  r.SetData(Slot{0, 4, 0, host::AddrOf(bytes)});
  EXPECT_EQ(Host->ProcessData(r), 0);
  EXPECT_EQ(r.Data().Value, 0u);
  EXPECT_EQ(r.Result(), Slot{});
}

TEST_P(EntryPoints, PassThroughCopiesDataIntoResult) {
  host::HostParams p(Mode());
  char bytes[5] = {'a', 'b', 'c', 'd', 'e'};
  CallRec r = DataRecord(host::kDfPassThrough, p);
  const Slot in{3, 5, 0, host::AddrOf(bytes)};
  r.SetData(in);
  // Result is pre-filled with junk so that the comparison shows it was overwritten with an exact
  // copy of the input slot.
  r.SetResult(Slot{-7, -7, 0xEE, 0xDEADBEEF});
  EXPECT_EQ(Host->ProcessData(r), 0);
  EXPECT_EQ(r.Result(), in);
  EXPECT_EQ(r.Data().Value, 0u) << "the input address is not an output block";
}

// Flags 0x04 ends the row and 0x01 keeps an empty list. ExpectedCount counts separators too, and
// LogsNoData marks the cases that log "No data for processing".
struct InputListCase {
  const char* Name;
  uint8_t Flags;
  uint8_t Kind;
  int Items;            // value items put in the list
  bool EndsWithSeparator;
  int ExpectedCount;    // items in the host's list after the call
  bool LogsNoData;
};

// Example, "row is ended": two values plus the separator the plug-in appends give 3. With a
// separator already present, 1 + 1 stays 2.
const InputListCase kInputLists[] = {
    {"empty list is dropped and reported", 0x04, 1, 0, false, 0, true},
    {"empty list kept with 0x01", 0x05, 1, 0, false, 0, false},
    {"row is ended", 0x04, 1, 2, false, 3, false},
    {"ended row gets no second separator", 0x04, 1, 1, true, 2, false},
    {"without 0x04 the row stays open", 0x02, 1, 1, false, 1, false},
    {"kind 8 empty list dropped", 0x04, 8, 0, false, 0, true},
};

TEST_P(EntryPoints, InputListsAreNormalisedAndTheSlotIsNotLeftPointingIntoTheCall) {
  for (const InputListCase& c : kInputLists) {
    SCOPED_TRACE(c.Name);
    host::HostParams p(Mode());
    lumo::TlumoParamsList input;
    for (int i = 0; i < c.Items; ++i) input.Add("V" + std::to_string(i), plat::Variant(int32_t{i}));
    if (c.EndsWithSeparator) input.NewRow();
    CallRec r = DataRecord(c.Flags, p);
    r.SetData(Slot{0, 0, c.Kind, host::AddrOf(&input)});
    EXPECT_EQ(Host->ProcessData(r), 0);
    EXPECT_EQ(input.GetCount(), c.ExpectedCount);
    // The last item is checked only when the plug-in added an item. Example: 2 values with no
    // separator expect 3, which is more than 2.
    if (c.ExpectedCount > c.Items + (c.EndsWithSeparator ? 1 : 0)) {
      EXPECT_TRUE(input.GetItem(input.GetCount() - 1)->IsRowSeparator());
    }
    // Kind 9 after the call would point at a variable of the finished call.
    EXPECT_NE(r.Data().Kind, host::kKindInterface);
    // Only the dropped empty lists log, and each logs one level-1 line.
    const auto lines = Host->CollectLog();
    if (c.LogsNoData) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], (host::LogLine{1, "No data for processing"}));
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front().Text;
    }
  }
}

TEST_P(EntryPoints, ResultListSlotIsNotLeftPointingIntoTheCall) {
  host::HostParams p(Mode());
  lumo::TlumoParamsList output;
  CallRec r = DataRecord(host::kDfForParser, p);
  // The result slot names the test's own native list. After the call it must not be left as an
  // interface kind.
  r.SetResult(Slot{0, 0, host::kKindNativeList, host::AddrOf(&output)});
  EXPECT_EQ(Host->ProcessData(r), 0);
  EXPECT_NE(r.Result().Kind, host::kKindInterface);
  EXPECT_EQ(r.Flags(), 0) << "the interface bit is the plug-in's only while a call runs";
}

// UNLOAD makes data calls answer -1 until Load succeeds again.
TEST_P(EntryPoints, UnloadedInstanceRefusesDataUntilLoadedAgain) {
  host::HostParams p(Mode());
  EXPECT_EQ(Cmd("UNLOAD").Code, 0);
  CallRec r = DataRecord(host::kDfForParser, p);
  EXPECT_EQ(Host->ProcessData(r), -1);
  EXPECT_EQ(Host->Load(Mode()).Code, 0);
  CallRec again = DataRecord(host::kDfForParser, p);
  EXPECT_EQ(Host->ProcessData(again), 0);
}

// ---------------------------------------------------------------------------------------------------
// Module information.

TEST_P(EntryPoints, ModuleInfoBufferSizes) {
  const std::string name = "Meter reader";
  const std::string commands = "READ|Read now|x|1|0\r\n";
  ASSERT_EQ(SetModuleParam("Description", plat::Variant(name)), 0);
  ASSERT_EQ(SetModuleParam("CustomCommands", plat::Variant(commands)), 0);
  // The two texts add 12 + 21 = 33 bytes to the header size.
  const uint32_t need = host::kModuleInfoHeaderSize + uint32_t(name.size() + commands.size());

  CallRec r = Host->NewRecord();
  uint32_t required = 0;
  // A null buffer only asks for the size needed.
  EXPECT_EQ(Host->Entry().GetModuleInfo(r.Raw(), nullptr, &required), 0);
  EXPECT_EQ(required, need);

  struct SizeCase {
    const char* Name;
    uint32_t Size;
    uint8_t Answer;
    bool HeaderFilled;
    bool TextsFilled;
  };
  // Sizes below 33 leave the buffer untouched. From 33 up to one byte short, only the header is
  // written and the answer is 0. Once the texts fit, the answer is 1.
  const SizeCase kSizes[] = {
      {"below the header", 32, 0, false, false},
      {"header only", 33, 0, true, false},
      {"one byte short", need - 1, 0, true, false},
      {"exact", need, 1, true, true},
      {"larger", need + 10, 1, true, true},
  };
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.Name);
    // The first four bytes carry the Size the plug-in reads. Resizing keeps them, and the minimum
    // of 4 keeps the field whole for size 0 cases.
    std::vector<uint8_t> buf(need + 16, 0xAA);
    std::memcpy(buf.data(), &c.Size, 4);
    buf.resize(std::max<size_t>(c.Size, 4));
    const std::vector<uint8_t> before = buf;
    EXPECT_EQ(Host->Entry().GetModuleInfo(r.Raw(), buf.data(), &required), c.Answer);
    EXPECT_EQ(required, need);
    uint32_t size;
    std::memcpy(&size, buf.data(), 4);
    EXPECT_EQ(size, c.Size) << "Size is preserved";
    if (!c.HeaderFilled) {
      EXPECT_EQ(buf, before);
      continue;
    }
    // Header fields are read at fixed offsets through memcpy because 17, 21, 25 and 29 are
    // unaligned: 4 at 8, 1 at 16, then the name's length and address and the commands' length and
    // address.
    const std::vector<uint8_t> head(buf.begin(), buf.begin() + 33);
    uint32_t iv, nameLen, nameAt, cmdLen, cmdAt;
    std::memcpy(&iv, &head[8], 4);
    std::memcpy(&nameLen, &head[17], 4);
    std::memcpy(&nameAt, &head[21], 4);
    std::memcpy(&cmdLen, &head[25], 4);
    std::memcpy(&cmdAt, &head[29], 4);
    EXPECT_EQ(iv, 4u);
    EXPECT_EQ(head[16], 1);
    if (!c.TextsFilled) {
      // When the texts do not fit, all four length and address fields stay zero.
      EXPECT_EQ(nameLen | nameAt | cmdLen | cmdAt, 0u);
      continue;
    }
    const host::ModuleInfo mi = host::DecodeModuleInfo(buf);
    EXPECT_EQ(mi.Name, name);
    EXPECT_EQ(mi.Commands, commands);
    // The name starts right after the 33-byte header, and the commands follow the name directly.
    EXPECT_EQ(nameAt, host::AddrOf(buf.data() + 33));
    EXPECT_EQ(cmdAt, nameAt + name.size());
  }
}

TEST_P(EntryPoints, ModuleInfoOfAnUnknownInstance) {
  CallRec r = Host->NewRecord();
  r.SetInstance(0x00004321);
  uint32_t required = 77;
  std::vector<uint8_t> buf(256, 0);
  buf[0] = 0xFF;
  // An unknown instance answers 0 and sets required to 0.
  EXPECT_EQ(Host->Entry().GetModuleInfo(r.Raw(), buf.data(), &required), 0);
  EXPECT_EQ(required, 0u);
}

// Every test runs twice, with Params as a native list and as an interface. ModeLabel names the two
// runs.
INSTANTIATE_TEST_SUITE_P(Params, EntryPoints, testing::Values(ParamsMode::Native, ParamsMode::Interface),
                         e2e::ModeLabel);

}  // namespace
