// Entry points driven in-process: records, handles, call scope, module information, log collection.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/Messages.h"
#include "platform/Tick.h"
#include "plugin/lumoParamLstAnsi_Parsed.h"
#include "plugin/lumoPluginCallRec.h"
#include "tests/plugin/test_module_host.h"

using namespace testhost;

namespace {

// Renders n bytes in memory order, two uppercase hex digits each, so a little-endian 102 shows as
// "66000000".
std::string Hex(const void* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

}  // namespace

// Fills a zeroed record field by field and checks its first 52 bytes. Size 102 appears as 66 00 00
// 00, and Instance 0x0807B008 appears as 08 B0 07 08 from offset 5, after a zero byte at offset 4.
// Fields are little-endian with no padding, and the one-byte DataFlags at offset 21 is followed
// directly by Params at 22.
TEST(CallRecLayout, WorkedExampleFromTheHeader) {
    lumo::TPluginCallRec r;
    std::memset(&r, 0, sizeof(r));
    RecSet<uint32_t>(&r, rec::Size, 102);
    RecSet<uint32_t>(&r, rec::Instance, 0x0807B008);
    RecSet<uint32_t>(&r, rec::HostID, 1);
    RecSet<uint32_t>(&r, rec::DataSourceID, 7);
    RecSet<uint32_t>(&r, rec::ClientID, 2);
    RecSet<uint8_t>(&r, rec::DataFlags, 2);
    RecSet<uint32_t>(&r, rec::Params, 0x0806C010);
    RecSet<int32_t>(&r, rec::Data + rec::SlotSize, 5);
    RecSet<uint32_t>(&r, rec::Data + rec::SlotValue, 0x0804A000);
    EXPECT_EQ(Hex(&r, 26), "660000000008B0070801000000070000000200000002" "10C00608");
    // From offset 26 comes the Data slot, with size 5 at slot offset 4 and value 0x0804A000 at
    // slot offset 9, making a 13-byte slot. The Result slot that follows is all zero.
    EXPECT_EQ(Hex(reinterpret_cast<uint8_t*>(&r) + 26, 26), "00000000050000000000A00408" "00000000000000000000000000");
}

// ---- handles -------------------------------------------------------------------------------------------

TEST_F(ModuleTest, CreateWithInstanceSetIsRefusedAndLeavesTheRecord) {
    // A record that already carries an instance is refused with -1 and left byte for byte as it
    // was, so the handle the host holds is not overwritten. A null record is refused the same way.
    TCall c;
    c.SetInstance(0x1234);
    lumo::TPluginCallRec before = c.Rec;
    EXPECT_EQ(CreatePluginInstance(&c.Rec), -1);
    EXPECT_EQ(std::memcmp(&before, &c.Rec, sizeof(before)), 0);
    EXPECT_EQ(CreatePluginInstance(nullptr), -1);
}

// The fixture's instance is not temporary. A create whose record has its params detached makes an
// instance that reports TemporaryLoad, and it frees with 0 like any other.
TEST_F(ModuleTest, RecordWithoutParamsMakesATemporaryInstance) {
    EXPECT_FALSE(Plugin->TemporaryLoad());
    TCall c;
    c.DetachParams();
    ASSERT_EQ(CreatePluginInstance(&c.Rec), 0);
    EXPECT_TRUE(TTestPlugin::Last->TemporaryLoad());
    EXPECT_EQ(FreePluginInstance(&c.Rec), 0);
}

TEST_F(ModuleTest, UnknownStaleOrGarbageHandlesFindNothing) {
    // A stale handle: an instance that was freed.
    TCall made;
    ASSERT_EQ(CreatePluginInstance(&made.Rec), 0);
    uint32_t stale = made.Instance();
    ASSERT_EQ(FreePluginInstance(&made.Rec), 0);
    // A handle freed once is refused on a second free.
    EXPECT_EQ(FreePluginInstance(&made.Rec), -1) << "second free of the same handle";

    // A readable 256-byte block of 0xAB gives an address that holds memory but no instance, so a
    // lookup cannot go by the bytes found at the handle.
    std::vector<uint8_t> notAnInstance(256, 0xAB);
    const struct {
        const char* name;
        uint32_t handle;
    } cases[] = {
        {"zero", 0},
        {"small", 1},
        {"unmapped", 0x1000u},
        {"stale", stale},
        {"heap bytes", Addr(notAnInstance.data())},
    };
    // Every entry point is tried with each bad handle. Calls with a status return give -1 or 0,
    // GetModuleInfo reports a need of 0, and the two dialog calls still write 1 and 2 into
    // Result's value.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TCall c;
        c.SetInstance(tc.handle);
        c.Set("COMMAND", plat::Variant("ITEMS"));
        EXPECT_EQ(ExecutePluginCommand(&c.Rec), -1);
        // A valid instance with DataFlags 0 returns 0 without a handler, as
        // ProcessDataWithoutFlagsOrHandler shows. Flags 2 are set so the data path is really
        // requested.
        RecSet<uint8_t>(&c.Rec, rec::DataFlags, 2);
        EXPECT_EQ(ProcessData(&c.Rec), -1);
        EXPECT_EQ(GetLogEx(&c.Rec), 0);
        uint32_t need = 77;
        EXPECT_EQ(GetModuleInfo(&c.Rec, nullptr, &need), 0);
        EXPECT_EQ(need, 0u);
        GetOptionsDialog(&c.Rec);
        EXPECT_EQ(RecGet<uint32_t>(&c.Rec, rec::Result + rec::SlotValue), 1u);
        ShowOptionsDialog(&c.Rec);
        EXPECT_EQ(RecGet<uint32_t>(&c.Rec, rec::Result + rec::SlotValue), 2u);
        EXPECT_EQ(FreePluginInstance(&c.Rec), -1);
    }
    // Call() reaches the fixture's live instance; the bad handles must have left it working.
    EXPECT_EQ(Call()->Command("ITEMS"), 0) << "the live instance is untouched";
}

namespace {

// An instance class whose objects always occupy the same memory, as a freed block reused by the next
// allocation would.
class TReusedMemoryPlugin : public TTestPlugin {
public:
    using TTestPlugin::TTestPlugin;
    // Every allocation returns the same static block, so each new instance lands where the last
    // freed one was. A request above the 64 KiB block throws bad_alloc, and delete frees nothing,
    // so only one object may live at a time.
    static void* operator new(size_t n) {
        if (n > sizeof(Storage)) throw std::bad_alloc();
        return Storage;
    }
    static void operator delete(void*) {}

private:
    alignas(16) static inline unsigned char Storage[64 * 1024];
};

}  // namespace

// With this class installed, the second instance has the same address as the freed first one. Its
// handle must still differ, showing that handles do not follow object addresses.
TEST_F(ModuleTest, AHandleNeverComesToNameALaterInstance) {
    SetPluginClass(&NewPluginOf<TReusedMemoryPlugin>);
    TCall first;
    ASSERT_EQ(CreatePluginInstance(&first.Rec), 0);
    const uint32_t stale = first.Instance();
    TlumoPlugin* firstObject = TTestPlugin::Last;
    ASSERT_EQ(FreePluginInstance(&first.Rec), 0);

    TCall second;
    ASSERT_EQ(CreatePluginInstance(&second.Rec), 0);
    ASSERT_EQ(TTestPlugin::Last, firstObject) << "the later instance occupies the same memory";
    EXPECT_NE(second.Instance(), stale);
    TCall late;
    late.SetInstance(stale);
    // The stale handle must reach nothing, even though a live object sits at the same memory.
    EXPECT_EQ(late.Command("ITEMS"), -1) << "a late call with the freed handle reaches nothing";
    EXPECT_EQ(FreePluginInstance(&late.Rec), -1);
    EXPECT_EQ(second.Command("ITEMS"), 0);
    EXPECT_EQ(FreePluginInstance(&second.Rec), 0);

    // Handles only count up.
    std::vector<uint32_t> seen{stale, second.Instance()};
    // Twenty create and free cycles each give a handle greater than the one before, so no value
    // repeats within them.
    for (int i = 0; i < 20; ++i) {
        TCall c;
        ASSERT_EQ(CreatePluginInstance(&c.Rec), 0);
        EXPECT_GT(c.Instance(), seen.back());
        seen.push_back(c.Instance());
        ASSERT_EQ(FreePluginInstance(&c.Rec), 0);
    }
    // Restores the ordinary instance class for the tests that follow.
    SetPluginClass(&NewPluginOf<TTestPlugin>);
}

TEST_F(ModuleTest, BadRecordsAreRefused) {
    auto c = Call();
    c->Set("COMMAND", plat::Variant("ITEMS"));
    // A Size of 101 is refused by both the command and the data entry points. With 102 back but
    // the params detached, both are refused again.
    RecSet<uint32_t>(&c->Rec, rec::Size, 101);
    EXPECT_EQ(ExecutePluginCommand(&c->Rec), -1);
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
    EXPECT_EQ(ProcessData(&c->Rec), -1);
    RecSet<uint32_t>(&c->Rec, rec::Size, 102);
    c->DetachParams();
    EXPECT_EQ(ExecutePluginCommand(&c->Rec), -1);
    EXPECT_EQ(ProcessData(&c->Rec), -1);
    // Every entry point takes a null record: status calls give -1 or 0, and the dialog calls must
    // simply return.
    EXPECT_EQ(ExecutePluginCommand(nullptr), -1);
    EXPECT_EQ(ProcessData(nullptr), -1);
    EXPECT_EQ(GetLogEx(nullptr), 0);
    EXPECT_EQ(FreePluginInstance(nullptr), -1);
    EXPECT_EQ(GetModuleInfo(nullptr, nullptr, nullptr), 0);
    GetOptionsDialog(nullptr);
    ShowOptionsDialog(nullptr);
}

TEST_F(ModuleTest, ParamsThatAreNeitherAListNorAnInterfaceAreRefused) {
    std::vector<uint32_t> junk(64, 0x11111111);  // readable, no signature, no table behind it
    uint32_t pointsToJunk = Addr(junk.data());      // a "variable" whose interface has a table of junk
    // junk[0] is pointed at junk[8], so a reader taking pointsToJunk as an interface pointer finds
    // junk, whose first word leads to a table of 0x11111111 entries.
    junk[0] = Addr(&junk[8]);
    const struct {
        const char* name;
        uint32_t params;
    } cases[] = {
        {"unmapped", 0x1000u},
        {"low address", 0x10},
        {"plain bytes", Addr(&junk[16])},
        {"interface with a junk table", Addr(&pointsToJunk)},
    };
    // For each address the command call fails. The data call fails without changing any byte of
    // the record; DataFlags is set in both copies, so only that change is expected. A create is
    // refused and writes no instance back.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Call();
        RecSet<uint32_t>(&c->Rec, rec::Params, tc.params);
        lumo::TPluginCallRec before = c->Rec;
        EXPECT_EQ(ExecutePluginCommand(&c->Rec), -1);
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
        RecSet<uint8_t>(&before, rec::DataFlags, 2);
        EXPECT_EQ(ProcessData(&c->Rec), -1);
        EXPECT_EQ(std::memcmp(&before, &c->Rec, sizeof(before)), 0);
        TCall create;
        RecSet<uint32_t>(&create.Rec, rec::Params, tc.params);
        EXPECT_EQ(CreatePluginInstance(&create.Rec), -1);
        EXPECT_EQ(create.Instance(), 0u);
    }
    // At least one refusal was logged with this text.
    EXPECT_NE(LogText().find("neither a parameter list nor a list interface"), std::string::npos);
    // The live instance still runs a command after all the refusals.
    EXPECT_EQ(Call()->Command("ITEMS"), 0);
}

// ---- call scope ---------------------------------------------------------------------------------------

TEST_F(ModuleTest, CallScopeRestoresTheRecordForBothKindsOfParams) {
    // Runs once with params as a native list and once as an interface variable. The Result slot is
    // given as a native list pointing at out, and Flags as 0x05.
    for (bool asInterface : {false, true}) {
        SCOPED_TRACE(asInterface ? "interface variable" : "native list");
        auto c = Call(asInterface);
        lumo::TParsedDataList out;
        RecSet<uint8_t>(&c->Rec, rec::Result + rec::SlotKind, lumo::kindNativeList);
        RecSet<uint32_t>(&c->Rec, rec::Result + rec::SlotValue, Addr(&out));
        RecSet<uint8_t>(&c->Rec, rec::Flags, 0x05);
        uint8_t flagsSeen = 0, resultKindSeen = 0;
        // The handler records what it sees inside the call and sets 42, which the command passes
        // back as its result.
        Plugin->OnCommand = [&](TlumoPlugin&, const std::string&, int32_t& r, lumo::TPluginCallRec* rr) {
            flagsSeen = RecGet<uint8_t>(rr, rec::Flags);
            resultKindSeen = RecGet<uint8_t>(rr, rec::Result + rec::SlotKind);
            r = 42;
        };
        lumo::TPluginCallRec before = c->Rec;
        EXPECT_EQ(c->Command("MY-COMMAND"), 42);
        // Inside the command, Result appears as an interface, and for interface params Flags gains
        // 0x40 (0x05 becomes 0x45). Everything is back to the host's values once the call returns.
        EXPECT_EQ(flagsSeen, asInterface ? 0x45 : 0x05);
        EXPECT_EQ(resultKindSeen, lumo::kindInterface);
        EXPECT_EQ(std::memcmp(&before, &c->Rec, sizeof(before)), 0) << "flags, params and slots restored";
        // Without a COMMAND value the scope is opened and closed as well.
        c->List.Clear();
        EXPECT_EQ(ExecutePluginCommand(&c->Rec), -1);
        EXPECT_EQ(std::memcmp(&before, &c->Rec, sizeof(before)), 0);
    }
}

// ---- unload notice ------------------------------------------------------------------------------------

namespace {
// The procedures take no context, so they write into this global to show which ran and in what
// order.
std::vector<int> gRan;
void ProcA() { gRan.push_back(1); }
void ProcThrows() {
    gRan.push_back(2);
    throw std::runtime_error("x");
}
void ProcC() { gRan.push_back(3); }
}  // namespace

// The record has no instance, and its Data slot carries kindUnload and kUnloadNotice.
// FreePluginInstance then runs the registered procedures in registration order and returns 0, and
// the one that throws does not stop the third.
TEST(UnloadNotice, RunsEveryProcedureOnceInOrderWithoutAnInstance) {
    gRan.clear();
    RegisterShutdownProc(&ProcA);
    RegisterShutdownProc(&ProcThrows);
    RegisterShutdownProc(&ProcC);
    TCall c;
    RecSet<uint8_t>(&c.Rec, rec::Data + rec::SlotKind, lumo::kindUnload);
    RecSet<uint32_t>(&c.Rec, rec::Data + rec::SlotValue, lumo::kUnloadNotice);
    EXPECT_EQ(FreePluginInstance(&c.Rec), 0);
    EXPECT_EQ(gRan, (std::vector<int>{1, 2, 3}));
    // Procedures run once only: the second notice still returns 0 but runs nothing.
    EXPECT_EQ(FreePluginInstance(&c.Rec), 0);
    EXPECT_EQ(gRan.size(), 3u) << "a second notice runs nothing";
}

// ---- module information -------------------------------------------------------------------------------

TEST_F(ModuleTest, ModuleInfoBufferSizes) {
    // Capabilities 3, options 4 and version 5.0 go into the header, and one custom command renders
    // as the 25-byte cmds line. required is the 33-byte header plus 11 bytes of name plus the
    // commands text: 33 + 11 + 25 = 69.
    Plugin->FCapabilities = 3;
    Plugin->FOptions = 0x04;
    Plugin->FModuleVersion = 5.0f;
    Plugin->CustomCommands().Add("READ", "Read", "Reads now", true, false);
    const std::string cmds = "READ|Read|Reads now|1|0\r\n";
    const uint32_t required = 33 + 11 + static_cast<uint32_t>(cmds.size());
    auto c = Call();

    uint32_t need = 0;
    // A null buffer only reports the size needed.
    EXPECT_EQ(GetModuleInfo(&c->Rec, nullptr, &need), 0);
    EXPECT_EQ(need, required);

    const struct {
        const char* name;
        uint32_t size;
        uint8_t result;
        bool header;
        bool texts;
    } cases[] = {
        {"below the header", 32, 0, false, false},
        {"header only", 33, 0, true, false},
        {"one byte short", required - 1, 0, true, false},
        {"exact", required, 1, true, true},
    };
    // Each case fills a fresh buffer, eight bytes larger than required, with 0xEE. The case's size
    // goes in the first word, which GetModuleInfo reads as the capacity and must not change.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<uint8_t> buf(required + 8, 0xEE);
        RecSet<uint32_t>(buf.data(), 0, tc.size);
        EXPECT_EQ(GetModuleInfo(&c->Rec, buf.data(), &need), tc.result);
        EXPECT_EQ(RecGet<uint32_t>(buf.data(), 0), tc.size) << "Size is preserved";
        // Below 33 bytes nothing past Size is touched, and the result is 0.
        if (!tc.header) {
            EXPECT_EQ(buf[4], 0xEE) << "nothing written";
            continue;
        }
        // The word at 4 holds 3 in its low half and 4 in its high half; the word at 8 holds the
        // options alone.
        EXPECT_EQ(RecGet<uint32_t>(buf.data(), 4), 0x00040003u);
        EXPECT_EQ(RecGet<uint32_t>(buf.data(), 8), 4u);
        EXPECT_EQ(RecGet<float>(buf.data(), 12), 5.0f);
        EXPECT_EQ(buf[16], 1);
        // With room for the header but not the texts, the result is 0 and both length-and-address
        // pairs are zero.
        if (!tc.texts) {
            for (size_t off : {17, 21, 25, 29}) {
                EXPECT_EQ(RecGet<uint32_t>(buf.data(), off), 0u);
            }
            continue;
        }
        // When everything fits, the texts follow the header: the name at 33 with length 11, then
        // the commands at 33 + 11 = 44. Each address is stored as a 32-bit value.
        EXPECT_EQ(RecGet<uint32_t>(buf.data(), 17), 11u);
        EXPECT_EQ(RecGet<uint32_t>(buf.data(), 21), Addr(buf.data() + 33));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data() + 33), 11), "Test module");
        EXPECT_EQ(RecGet<uint32_t>(buf.data(), 25), cmds.size());
        EXPECT_EQ(RecGet<uint32_t>(buf.data(), 29), Addr(buf.data() + 44));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data() + 44), cmds.size()), cmds);
    }
}

// The host may ask for the module information on one thread while a command on another adds custom
// commands or renames the module: every answer is one consistent snapshot.
TEST_F(ModuleTest, ModuleInfoWhileACommandChangesIt) {
    // One thread adds a command line per round through SET-MODULE-PARAMETER while this thread
    // keeps reading the module information. After 150 rounds the commands text holds 150 lines.
    constexpr int kRounds = 150;
    const std::string line = "C|x|y|0|1\r\n";
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto c = Call();
        c->Set("PARAM", plat::Variant("CustomCommands"));
        c->Set("VALUE", plat::Variant(line));
        for (int i = 0; i < kRounds; ++i) EXPECT_EQ(c->Command("SET-MODULE-PARAMETER"), 0);
        done = true;
    });
    auto c = Call();
    // The buffer fits the header, the name and all 150 lines with 64 bytes to spare, so every read
    // must succeed with 1.
    std::vector<uint8_t> buf(33 + 11 + kRounds * line.size() + 64);
    int answers = 0;
    // Reads go on until the writer is done, and at least one read happens even if the writer
    // finishes first.
    while (!done || answers == 0) {
        RecSet<uint32_t>(buf.data(), 0, static_cast<uint32_t>(buf.size()));
        uint32_t need = 0;
        ASSERT_EQ(GetModuleInfo(&c->Rec, buf.data(), &need), 1);
        // A length that is not a whole number of lines would show a read torn by the concurrent
        // change, and need must match that same snapshot's length.
        const uint32_t len = RecGet<uint32_t>(buf.data(), 25);
        EXPECT_EQ(need, 33 + 11 + len);
        EXPECT_EQ(len % line.size(), 0u) << "whole lines only";
        ++answers;
    }
    writer.join();
    uint32_t need = 0;
    GetModuleInfo(&c->Rec, nullptr, &need);
    EXPECT_EQ(need, 33 + 11 + kRounds * line.size());
}

// ---- log collection -----------------------------------------------------------------------------------

TEST_F(ModuleTest, GetLogExCapacities) {
    // Each case refills the log with one progress line, 8 bytes as rendered text. The capacity
    // goes in Data's size and the buffer address in Data's value.
    auto c = Call();
    auto fill = [&] {
        Plugin->LogList().Lines.Clear();
        Plugin->Log(2, "hello");
    };
    const std::string text = "\x03hello\r\n";
    char buf[64];
    const struct {
        const char* name;
        int32_t capacity;
        int32_t result;
        bool emptied;
    } cases[] = {
        {"zero capacity empties", 0, 0, true},
        {"one byte too small keeps", static_cast<int32_t>(text.size()) - 1, 0, false},
        {"exact copies and empties", static_cast<int32_t>(text.size()), static_cast<int32_t>(text.size()), true},
        {"negative capacity keeps", -5, 0, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fill();
        RecSet<int32_t>(&c->Rec, rec::Data + rec::SlotSize, tc.capacity);
        RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(buf));
        EXPECT_EQ(GetLogEx(&c->Rec), tc.result);
        // The status result carries the rendered length in every case, including those that copy
        // nothing.
        EXPECT_EQ(RecGet<uint8_t>(&c->Rec, rec::Result + rec::SlotKind), lumo::kindStatus);
        EXPECT_EQ(RecGet<uint32_t>(&c->Rec, rec::Result + rec::SlotValue), text.size());
        // Zero capacity empties the log without copying; a capacity too small or negative keeps
        // it.
        EXPECT_EQ(Plugin->LogList().Lines.Count() == 0, tc.emptied);
        if (tc.result > 0) {
            EXPECT_EQ(std::string(buf, text.size()), text);
        }
    }
}

// ---- data path ----------------------------------------------------------------------------------------

TEST_F(ModuleTest, ProcessDataWithoutFlagsOrHandler) {
    // With DataFlags 0 and no handler, the call returns 0 and clears the input address the host
    // passed in Data's value.
    auto c = Call();
    char bytes[5] = {1, 2, 3, 4, 5};
    RecSet<int32_t>(&c->Rec, rec::Data + rec::SlotSize, 5);
    RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(bytes));
    EXPECT_EQ(ProcessData(&c->Rec), 0);
    EXPECT_EQ(RecGet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue), 0u) << "input address cleared";

    RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(bytes));
    // With dfPassThrough, the 13-byte Data slot, kind 0x33 included, is copied unchanged into
    // Result.
    RecSet<uint8_t>(&c->Rec, rec::Data + rec::SlotKind, 0x33);
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, lumo::dfPassThrough);
    uint8_t data[13];
    std::memcpy(data, reinterpret_cast<uint8_t*>(&c->Rec) + rec::Data, 13);
    EXPECT_EQ(ProcessData(&c->Rec), 0);
    EXPECT_EQ(std::memcmp(data, reinterpret_cast<uint8_t*>(&c->Rec) + rec::Result, 13), 0) << "Data copied to Result";
}

// A handlerResult of 99 makes the handler throw instead of setting a result. By case: a success or
// failure line is logged, a positive result without data becomes 0, or a no-data line is logged. A
// throw gives -3 and puts the exception text on the warning line, with its CR LF turned into two
// spaces.
TEST_F(ModuleTest, ProcessDataHandlerResultsAndMessages) {
    Plugin->FCaption = "T";
    char bytes[3] = {1, 2, 3};
    const struct {
        const char* name;
        uint8_t flags;
        int handlerResult;  // 99: the handler raises
        bool withData;
        int32_t expected;
        const char* log;
    } cases[] = {
        {"success reported", 0x0A, 3, true, 3, "\x03T. Data have been processed successfully\r\n"},
        {"failure reported", 0x0A, -4, true, -4, "\x02T. Data have been processed with errors\r\n"},
        {"positive without data is 0", 0x02, 3, false, 0, ""},
        {"no data reported", 0x06, 1, false, 0, "\x02T. No data for processing\r\n"},
        {"handler raises", 0x02, 99, true, -3, "\x02T. Data have been processed with errors: broken  line\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The log is cleared per case so that LogText holds only that case's lines.
        Plugin->LogList().Lines.Clear();
        Plugin->OnProcessData = [&](TlumoPlugin&, lumo::TPluginCallRec*, int32_t& r) {
            if (tc.handlerResult == 99) throw std::runtime_error("broken\r\nline");
            r = tc.handlerResult;
        };
        auto c = Call();
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, tc.flags);
        if (tc.withData) {
            RecSet<int32_t>(&c->Rec, rec::Data + rec::SlotSize, 3);
            RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(bytes));
        }
        EXPECT_EQ(ProcessData(&c->Rec), tc.expected);
        // LogText must match exactly, so a case expecting "" shows that nothing was logged.
        EXPECT_EQ(LogText(), tc.log);
    }
}

// An empty native list in Data reaches the handler as a null value unless flag 0x01 is also set.
// Either way, the slot's kind and address are the host's again after the call.
TEST_F(ModuleTest, ProcessDataNormalisesANativeInputList) {
    for (bool keepEmpty : {false, true}) {
        lumo::TlumoParamsList in;
        auto c = Call();
        RecSet<uint8_t>(&c->Rec, rec::Data + rec::SlotKind, lumo::kindNativeList);
        RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(&in));
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, static_cast<uint8_t>(0x02 | (keepEmpty ? 0x01 : 0)));
        // seen starts at 1, so a handler that never ran cannot pass for an empty list being
        // dropped.
        uint32_t seen = 1;
        Plugin->OnProcessData = [&](TlumoPlugin&, lumo::TPluginCallRec* r, int32_t& res) {
            seen = RecGet<uint32_t>(r, rec::Data + rec::SlotValue);
            res = 0;
        };
        ProcessData(&c->Rec);
        EXPECT_EQ(seen != 0, keepEmpty) << "an empty list is dropped unless kept";
        EXPECT_EQ(RecGet<uint8_t>(&c->Rec, rec::Data + rec::SlotKind), lumo::kindNativeList);
        EXPECT_EQ(RecGet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue), Addr(&in)) << "host list given back";
    }
    // With one item, flags 0x06 and no handler, the call returns 0 and the host's list gains a row
    // separator as a second item.
    lumo::TlumoParamsList in;
    in.Add("A", plat::Variant(1));
    auto c = Call();
    RecSet<uint8_t>(&c->Rec, rec::Data + rec::SlotKind, lumo::kindNativeList);
    RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(&in));
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, 0x06);
    Plugin->OnProcessData = nullptr;
    EXPECT_EQ(ProcessData(&c->Rec), 0);
    ASSERT_EQ(in.GetCount(), 2);
    EXPECT_TRUE(in.GetItem(1)->IsRowSeparator());
}

// Slots whose address holds no list are hidden from the call (no reader follows the address) and given
// back to the host unchanged; a list interface variable of the host's own is passed through.
TEST_F(ModuleTest, ListSlotsAreCheckedBeforeAnythingReadsThroughThem) {
    // junk[0] points at junk[8] as in the refusal test, so pointsToJunk leads to a table of
    // 0x11111111. hostList is wrapped, and its interface is a real list of one item.
    std::vector<uint32_t> junk(64, 0x11111111);
    junk[0] = Addr(&junk[8]);
    uint32_t pointsToJunk = Addr(junk.data());  // a "variable" whose interface has a table of junk
    lumo::TlumoParamsList hostList;
    hostList.Add("A", plat::Variant(1));
    lumo::IlumoParamsListA* hostIntf = (new lumo::TlumoParamsListWrap(&hostList))->IntfA();
    const struct {
        const char* name;
        uint8_t kind;
        uint32_t value;
        uint8_t kindSeen;
    } cases[] = {
        {"kind 1 unmapped", lumo::kindNativeList, 0x1000u, 0},
        {"kind 1 plain bytes", lumo::kindNativeList, Addr(&junk[16]), 0},
        {"kind 8 unmapped", lumo::kindNativeListNoSig, 0x1000u, 0},
        {"kind 8 plain bytes", lumo::kindNativeListNoSig, Addr(&junk[16]), 0},
        {"kind 9 unmapped", lumo::kindInterface, 0x1000u, 0},
        {"kind 9 null interface", lumo::kindInterface, Addr(&junk[40]), 0},
        {"kind 9 junk table", lumo::kindInterface, Addr(&pointsToJunk), 0},
        {"kind 9 host interface", lumo::kindInterface, Addr(&hostIntf), lumo::kindInterface},
    };
    // junk[40] is cleared only after the cases were built; the case holds its address, and the
    // zero there is a null interface pointer.
    junk[40] = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = Call();
        // Data and Result get the same kind and value, so both slots go through the same check.
        for (size_t slot : {rec::Data, rec::Result}) {
            RecSet<uint8_t>(&c->Rec, slot + rec::SlotKind, tc.kind);
            RecSet<uint32_t>(&c->Rec, slot + rec::SlotValue, tc.value);
        }
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, 0x02);
        uint8_t dataKind = 0xEE, resultKind = 0xEE;
        int32_t count = -1;
        Plugin->OnProcessData = [&](TlumoPlugin&, lumo::TPluginCallRec* r, int32_t& res) {
            dataKind = RecGet<uint8_t>(r, rec::Data + rec::SlotKind);
            resultKind = RecGet<uint8_t>(r, rec::Result + rec::SlotKind);
            if (auto list = lumo::SlotList(r, rec::Data)) count = list->GetCount();
            res = 0;
        };
        lumo::TPluginCallRec before = c->Rec;
        EXPECT_EQ(ProcessData(&c->Rec), 0);
        // A slot whose address holds no list shows kind 0 to the handler in both Data and Result,
        // SlotList finds nothing, and count stays -1. Only the host's own interface keeps
        // kindInterface and yields its one item.
        EXPECT_EQ(dataKind, tc.kindSeen);
        EXPECT_EQ(resultKind, tc.kindSeen);
        EXPECT_EQ(count, tc.kindSeen ? 1 : -1);
        // After the call, Result's 13 bytes are as the host passed them, hidden or not.
        EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(&before) + rec::Result,
                              reinterpret_cast<uint8_t*>(&c->Rec) + rec::Result, 13), 0)
            << "Result given back as the host passed it";
    }
    // Releases the interface taken from the wrapper.
    hostIntf->Release();
}

// Data calls succeed after LOAD, are refused with -1 after UNLOAD, and succeed again after a
// second LOAD.
TEST_F(ModuleTest, ProcessDataIsRefusedAfterUnload) {
    auto c = Call();
    ASSERT_EQ(c->Command("LOAD"), 0);
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
    EXPECT_EQ(ProcessData(&c->Rec), 0);
    ASSERT_EQ(c->Command("UNLOAD"), 0);
    EXPECT_EQ(ProcessData(&c->Rec), -1);
    ASSERT_EQ(c->Command("LOAD"), 0);
    EXPECT_EQ(ProcessData(&c->Rec), 0);
}

// ---- freeing while calls run --------------------------------------------------------------------------

TEST_F(ModuleTest, FreeFromInsideACallDefersDestructionUntilItLeaves) {
    // The handler frees its own instance. The free returns 0 and takes the handle out, so a second
    // free gives -1, but destruction waits until ProcessData returns, and the instance can still
    // log meanwhile.
    bool destroyed = false;
    Plugin->OnDestroy = [&](TlumoPlugin&) { destroyed = true; };
    bool destroyedInside = true;
    Plugin->OnProcessData = [&](TlumoPlugin& self, lumo::TPluginCallRec*, int32_t& r) {
        TCall f;
        f.SetInstance(Handle);
        EXPECT_EQ(FreePluginInstance(&f.Rec), 0);
        EXPECT_EQ(FreePluginInstance(&f.Rec), -1) << "already out of the registry";
        destroyedInside = destroyed;
        self.Log(2, "still usable");
        r = 1;
    };
    auto c = Call();
    RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
    char b = 0;
    RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(&b));
    EXPECT_EQ(ProcessData(&c->Rec), 1);
    EXPECT_FALSE(destroyedInside);
    // Once the call has left, OnDestroy has run and the handle is refused.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(ProcessData(&c->Rec), -1);
    // The handle no longer names an instance, so the fixture's copy is cleared.
    Handle = 0;
}

// order counts events across both threads. The handler finishing takes 1, and OnDestroy must take
// 2, so destruction follows the running data call.
TEST_F(ModuleTest, FreeWaitsForACallOnAnotherThread) {
    std::atomic<int> order{0};
    int handlerDone = 0, destroyedAt = 0;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Plugin->OnDestroy = [&](TlumoPlugin&) { destroyedAt = ++order; };
    Plugin->OnProcessData = [&](TlumoPlugin&, lumo::TPluginCallRec*, int32_t& r) {
        entered.set_value();
        released.wait();
        handlerDone = ++order;
        r = 0;
    };
    std::thread worker([&] {
        auto c = Call();
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
        ProcessData(&c->Rec);
    });
    // The freeing thread starts only once the handler is inside the call.
    entered.get_future().wait();
    std::thread freer([&] {
        TCall f;
        f.SetInstance(Handle);
        EXPECT_EQ(FreePluginInstance(&f.Rec), 0);
    });
    release.set_value();
    worker.join();
    freer.join();
    EXPECT_EQ(handlerDone, 1);
    EXPECT_EQ(destroyedAt, 2) << "destroyed only after the running call left";
    Handle = 0;
}

// ---- threads ------------------------------------------------------------------------------------------

TEST_F(ModuleTest, DataLogAndCommandsFromSeveralThreads) {
    // Runs three data threads (odd index with interface params), a log collector, a thread reading
    // ModuleLoadCount and a message pump at once. Each data call logs a row.
    std::atomic<int> processed{0};
    Plugin->OnProcessData = [&](TlumoPlugin& self, lumo::TPluginCallRec*, int32_t& r) {
        self.Log(2, "row");
        ++processed;
        r = 0;
    };
    ASSERT_EQ(Call()->Command("LOAD"), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            auto c = Call(t % 2 == 1);
            RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
            for (int i = 0; i < 200; ++i) EXPECT_EQ(ProcessData(&c->Rec), 0);
        });
    threads.emplace_back([&] {
        auto c = Call();
        char buf[256];
        while (!stop) {
            RecSet<int32_t>(&c->Rec, rec::Data + rec::SlotSize, sizeof(buf));
            RecSet<uint32_t>(&c->Rec, rec::Data + rec::SlotValue, Addr(buf));
            GetLogEx(&c->Rec);
        }
    });
    threads.emplace_back([&] {
        auto c = Call(true);
        for (int i = 0; i < 100; ++i) {
            c->Set("PARAM", plat::Variant("ModuleLoadCount"));
            EXPECT_EQ(c->Command("GET-MODULE-PARAMETER"), 0);
            // After the one LOAD, the load count stays 1 while data calls run.
            EXPECT_EQ(c->Get("RESULT").AsInt32(), 1);
        }
    });
    threads.emplace_back([&] {
        while (!stop) plat::PumpMessages();
    });
    // The data threads and the command thread end on their own. Only then is stop set for the
    // collector and the pump, which loop until it.
    for (size_t i = 0; i < 3; ++i) threads[i].join();
    threads[4].join();
    stop = true;
    threads[3].join();
    threads[5].join();
    // 3 threads × 200 calls = 600 handler runs.
    EXPECT_EQ(processed.load(), 600);
}

// While an unloaded instance waits for the data call still running, a quit request waiting for the host's
// loop neither ends the wait nor makes it spin: the waiting thread sleeps.
TEST_F(ModuleTest, UnloadWaitSleepsWhileAQuitRequestWaits) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // The handler blocks until release, keeping a data call inside the instance while UNLOAD is
    // issued.
    Plugin->OnProcessData = [&](TlumoPlugin&, lumo::TPluginCallRec*, int32_t& r) {
        entered.set_value();
        released.wait();
        r = 0;
    };
    ASSERT_EQ(Call()->Command("LOAD"), 0);
    std::thread running([&] {
        auto c = Call();
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
        EXPECT_EQ(ProcessData(&c->Rec), 0);
    });
    entered.get_future().wait();
    ASSERT_EQ(Call()->Command("UNLOAD"), 0);
    std::atomic<double> cpuMs{-1};
    std::atomic<bool> started{false};
    // The waiting thread first posts a quit request to itself, then starts a data call that must
    // wait for the running one. Its own CPU time over that wait is measured.
    std::thread waiting([&] {
        plat::PostQuitMessage(0);
        auto c = Call();
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        started = true;
        EXPECT_EQ(ProcessData(&c->Rec), -1);  // unloaded: refused once the running call has left
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpuMs = (b.tv_sec - a.tv_sec) * 1000.0 + (b.tv_nsec - a.tv_nsec) / 1e6;
        EXPECT_TRUE(plat::TakeQuitMessage()) << "the quit request is left for the host's loop";
    });
    while (!started) std::this_thread::yield();
    const auto wall = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    release.set_value();
    running.join();
    waiting.join();
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    // Waking every 50 ms costs a few milliseconds; spinning costs a good part of the wall time.
    EXPECT_LT(cpuMs.load(), wallMs / 10) << "the waiting thread spun";
}

// An unloaded instance makes a new data call wait for the one still running, and gives up after 30 s.
TEST_F(ModuleTest, ProcessDataAfterUnloadWaitsForTheRunningCallThenGivesUp) {
    // The tick source starts at 1000 and moves only when advanced. The 30 s limit is reached by
    // advancing 1000 per millisecond polled, not by real waiting.
    plat::ManualTickSource tick(1000);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Plugin->OnProcessData = [&](TlumoPlugin&, lumo::TPluginCallRec*, int32_t& r) {
        entered.set_value();
        released.wait();
        r = 0;
    };
    ASSERT_EQ(Call()->Command("LOAD"), 0);
    std::thread running([&] {
        auto c = Call();
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
        EXPECT_EQ(ProcessData(&c->Rec), 0);
    });
    entered.get_future().wait();
    ASSERT_EQ(Call()->Command("UNLOAD"), 0);
    auto waiting = std::async(std::launch::async, [&] {
        auto c = Call();
        RecSet<uint8_t>(&c->Rec, rec::DataFlags, 2);
        return ProcessData(&c->Rec);
    });
    uint64_t advanced = 0;
    // Each poll that finds the call still waiting moves the tick by 1000; the 120000 bound ends
    // the test if the wait never does.
    while (waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        tick.Advance(1000);
        advanced += 1000;
        ASSERT_LT(advanced, 120000u) << "the wait must end";
    }
    EXPECT_EQ(waiting.get(), -1);
    // The -1 came only after at least 30000 of tick had passed.
    EXPECT_GE(advanced, 30000u) << "it waited for the running call";
    // Releasing the handler lets the running call finish so that its thread can join.
    release.set_value();
    running.join();
}
