// Parsed-data lists: raw text joining, delivery into the call record, standard fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/HostMemory.h"
#include "plugin/lumoParamLstAnsi_Parsed.h"

using namespace lumo;
using plat::Variant;

namespace {

// A zeroed call record. Each slot is an offset into bytes, and its kind, value, size and count
// fields sit at fixed rec::Slot* offsets from it. Addresses are stored as 32-bit values.
struct Record {
    unsigned char bytes[kCallRecSize] = {};
    void SetSlot(size_t slot, uint8_t kind, uint32_t value, int32_t size = 0) {
        RecSet<uint8_t>(bytes, slot + rec::SlotKind, kind);
        RecSet<uint32_t>(bytes, slot + rec::SlotValue, value);
        RecSet<int32_t>(bytes, slot + rec::SlotSize, size);
    }
    uint8_t Kind(size_t slot) const { return RecGet<uint8_t>(bytes, slot + rec::SlotKind); }
    int32_t Size(size_t slot) const { return RecGet<int32_t>(bytes, slot + rec::SlotSize); }
    int32_t Count(size_t slot) const { return RecGet<int32_t>(bytes, slot + rec::SlotCount); }
    std::string Block() const {
        // The Data slot stores the block's address, and Size gives the text length. No terminator
        // is relied on, so embedded bytes survive.
        auto* p = reinterpret_cast<const char*>(RecGet<uint32_t>(bytes, rec::Data + rec::SlotValue));
        return p ? std::string(p, static_cast<size_t>(Size(rec::Data))) : std::string();
    }
    void FreeBlock() {
        // The memory is freed only if delivery left a block there, so channel input values are
        // never passed to HostMemFree.
        if (Kind(rec::Data) == kindBlock)
            HostMemFree(reinterpret_cast<void*>(RecGet<uint32_t>(bytes, rec::Data + rec::SlotValue)));
    }
};

// Record slots hold addresses as 32-bit values, so pointers are narrowed to that width.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

std::vector<std::string> Names(const TlumoParamsList& l) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < l.GetCount(); ++i) out.push_back(l.GetItem(i)->Name);
    return out;
}

}  // namespace

TEST(ParsedData, RawTextJoinedBySeparator) {
    TParsedDataList l;
    // Plain std::string lengths are used so that NUL and high bytes in raw text are kept.
    l.AddRawText(std::string("\x7E\xA0", 2));
    EXPECT_EQ(l.RawText, std::string("\x7E\xA0", 2));
    l.AddRawText(std::string("\x00\x01", 2));
    // The second text is joined with the 8-byte separator "<{[::]}>", giving 2 + 8 + 2 = 12 bytes.
    // The first text gets no separator.
    EXPECT_EQ(l.RawText, std::string("\x7E\xA0<{[::]}>\x00\x01", 12));
    l.Add("x", Variant(1));
    l.Clear();
    EXPECT_TRUE(l.RawText.empty());
    EXPECT_EQ(l.GetCount(), 0);
}

// When replacing, or when Data holds no block yet, the Data slot gets a new block holding only the
// new text. When appending to a block, the result is old text, separator, new text. No second
// separator is added when the old text already ends with one. Each delivery adds one to the Result
// slot's count.
TEST(ParsedData, RawTextBlockInData) {
    struct Case {
        const char* name;
        const char* old_block;  // null: no block yet
        bool append;
        const char* expected;
    } cases[] = {
        {"first packet", nullptr, false, "NEW"},
        {"first packet, append", nullptr, true, "NEW"},
        {"replace without append", "OLDOLDOLDOLD", false, "NEW"},
        {"append to a long block", "0123456789", true, "0123456789<{[::]}>NEW"},
        {"append to a short block still separates", "AB", true, "AB<{[::]}>NEW"},
        {"append to an 8-byte block", "ABCDEFGH", true, "ABCDEFGH<{[::]}>NEW"},
        {"block already ends with the separator", "0123456789<{[::]}>", true, "0123456789<{[::]}>NEW"},
        {"block is just the separator", "<{[::]}>", true, "<{[::]}>NEW"},
    };
    for (const auto& c : cases) {
        Record r;
        TlumoParamsList host;
        r.SetSlot(rec::Result, kindNativeList, Addr(&host));
        if (c.old_block) {
            size_t n = std::strlen(c.old_block);
            void* block = HostMemAlloc(static_cast<uint32_t>(n));
            std::memcpy(block, c.old_block, n);
            r.SetSlot(rec::Data, kindBlock, Addr(block), static_cast<int32_t>(n));
        } else {
            // A non-block Data slot is overwritten without being read, even when append is set.
            r.SetSlot(rec::Data, 0, 0x1234, 5);  // channel input, not a block
        }
        TParsedDataList list;
        list.AddRawText("NEW");
        DeliverParsedData(r.bytes, list, c.append);
        EXPECT_EQ(r.Kind(rec::Data), kindBlock) << c.name;
        EXPECT_EQ(r.Block(), c.expected) << c.name;
        EXPECT_EQ(r.Count(rec::Result), 1) << c.name;
        // The test owns the block delivery left behind and must free it.
        r.FreeBlock();
    }
}

TEST(ParsedData, ManyPacketsAppendedInOneCall) {
    Record r;
    TlumoParamsList host;
    r.SetSlot(rec::Result, kindNativeList, Addr(&host));
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        TParsedDataList list;
        list.AddRawText("packet" + std::to_string(i));
        DeliverParsedData(r.bytes, list, true);
        // The expected text follows the same rule: a separator before every packet except the
        // first.
        expected += (i ? "<{[::]}>packet" : "packet") + std::to_string(i);
    }
    EXPECT_EQ(r.Block(), expected);
    // The count rises by one per delivery, not per packet text, so 200 calls give 200.
    EXPECT_EQ(r.Count(rec::Result), 200);
    // Replacing shrinks the reported size to the new text.
    TParsedDataList last;
    last.AddRawText("end");
    DeliverParsedData(r.bytes, last, false);
    EXPECT_EQ(r.Block(), "end");
    r.FreeBlock();
}

// A recorded size of 4096 on a 4-byte block is refused with std::length_error before anything is
// read. The untouched block is then freed by the test.
TEST(ParsedData, BlockSizeBeyondTheBlockIsRefused) {
    Record r;
    TlumoParamsList host;
    r.SetSlot(rec::Result, kindNativeList, Addr(&host));
    void* block = HostMemAlloc(4);
    r.SetSlot(rec::Data, kindBlock, Addr(block), 4096);
    TParsedDataList list;
    list.AddRawText("X");
    EXPECT_THROW(DeliverParsedData(r.bytes, list, true), std::length_error);
    HostMemFree(block);
}

// A Data slot of kind 4 whose address is not a live block of ours (a host's own buffer, a block already
// freed) is no block: it is neither read nor freed, and the text goes into a new block.
TEST(ParsedData, BlocksTheAllocatorDidNotHandOutAreNoBlocks) {
    // The buffer holds 15 characters plus the terminator, and the slot points into its second
    // half.
    char hostBuffer[16] = "HOSTHOSTHOSTHOS";
    void* freed = HostMemAlloc(12);
    HostMemFree(freed);
    const struct {
        const char* name;
        void* block;
    } cases[] = {
        {"host buffer", hostBuffer + 8},
        {"freed block", freed},
    };
    for (const auto& c : cases) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (append ? ", append" : ""));
            Record r;
            TlumoParamsList host;
            r.SetSlot(rec::Result, kindNativeList, Addr(&host));
            r.SetSlot(rec::Data, kindBlock, Addr(c.block), 6);
            TParsedDataList list;
            list.AddRawText("NEW");
            DeliverParsedData(r.bytes, list, append);
            EXPECT_EQ(r.Kind(rec::Data), kindBlock);
            // The text lands in a new allocation, not at the recorded address.
            EXPECT_NE(RecGet<uint32_t>(r.bytes, rec::Data + rec::SlotValue), Addr(c.block));
            EXPECT_EQ(r.Block(), "NEW");
            // HostMemIsBlock returns 1 for a live block from the host allocator.
            EXPECT_EQ(HostMemIsBlock(reinterpret_cast<void*>(RecGet<uint32_t>(r.bytes, rec::Data + rec::SlotValue))), 1);
            r.FreeBlock();
        }
    }
    EXPECT_STREQ(hostBuffer, "HOSTHOSTHOSTHOS") << "the host's buffer is untouched";
}

// When replacing, the host list's previous contents ("stale") are discarded and the item and
// separator are copied. When appending, they are added again, giving 4 entries. Without raw text
// the Data slot stays kind 0.
TEST(ParsedData, RowsIntoNativeHostList) {
    Record r;
    TlumoParamsList host;
    host.Add("stale", Variant(0));
    r.SetSlot(rec::Result, kindNativeList, Addr(&host));
    TParsedDataList list;
    list.Add("A", Variant(1));
    list.NewRow();
    DeliverParsedData(r.bytes, list, false);
    EXPECT_EQ(Names(host), (std::vector<std::string>{"A", "$NEW_ROW$"}));
    EXPECT_EQ(r.Kind(rec::Data), 0) << "no raw text: Data untouched";
    DeliverParsedData(r.bytes, list, true);
    EXPECT_EQ(host.GetCount(), 4);
    EXPECT_EQ(r.Count(rec::Result), 2);
}

// For the interface kind, the Result slot holds the address of a variable holding one of the
// wrapper's two interfaces. The flag byte must mark interface parameters. Name, State, Value and
// separators then arrive in the wrapped list for either interface.
TEST(ParsedData, RowsThroughHostInterface) {
    struct Case {
        const char* name;
        bool wide_variable;
    } cases[] = {{"variable holds W", true}, {"variable holds A", false}};
    for (const auto& c : cases) {
        Record r;
        auto* wrap = new TlumoParamsListWrap();
        TlumoParamsList& host = *wrap->List();
        host.Add("stale", Variant(0));
        void* variable = c.wide_variable ? static_cast<void*>(wrap->IntfW()) : static_cast<void*>(wrap->IntfA());
        r.SetSlot(rec::Result, kindInterface, Addr(&variable));
        RecSet<uint8_t>(r.bytes, rec::Flags, kFlagInterfaceParams);
        TParsedDataList list;
        TlumoParamsListItem* a = list.Add("\xC3\x84", Variant("v"));
        a->State = 5;
        list.NewRow();
        DeliverParsedData(r.bytes, list, false);
        ASSERT_EQ(host.GetCount(), 2) << c.name;
        EXPECT_EQ(host.GetItem(0)->Name, "\xC3\x84") << c.name;
        EXPECT_EQ(host.GetItem(0)->State, 5) << c.name;
        EXPECT_EQ(host.GetItem(0)->Value.AsString(), "v") << c.name;
        EXPECT_TRUE(host.GetItem(1)->IsRowSeparator()) << c.name;
        EXPECT_EQ(r.Count(rec::Result), 1);
        // The wrapper is released through the interface held in the variable rather than deleted
        // directly.
        static_cast<IlumoParamsList_*>(variable)->Release();
    }
}

// With no usable output list, nothing is delivered. The count stays 0, and the raw text is not
// written to Data either. A missing address, a missing signature and a status kind all count as
// unusable.
TEST(ParsedData, NoOutputListDeliversNothing) {
    TlumoParamsList notAList;
    notAList.Signature = 0;
    struct Case {
        const char* name;
        uint8_t kind;
        uint32_t value;
    } cases[] = {
        {"no list", 0, 0},
        {"kind 1 without address", kindNativeList, 0},
        {"kind 1 without signature", kindNativeList, Addr(&notAList)},
        {"status kind", kindStatus, 5},
    };
    for (const auto& c : cases) {
        Record r;
        r.SetSlot(rec::Result, c.kind, c.value);
        TParsedDataList list;
        list.AddRawText("X");
        list.Add("A", Variant(1));
        DeliverParsedData(r.bytes, list, false);
        EXPECT_EQ(r.Count(rec::Result), 0) << c.name;
        EXPECT_EQ(r.Kind(rec::Data), 0) << c.name;
    }
    // The signature is restored so the stack object's destructor passes its check.
    notAList.Signature = kParamsListSignature;
}

// AddStandardFields appends its fields and returns how many it added. It adds 4 fields with
// neither packets nor a client. In the case with packets and client 7 it adds 7, including both
// packet fields and CLIENTID, and DATA_SOURCE_NAME takes "meter-7" instead of "COM1".
TEST(ParsedData, StandardFields) {
    struct Case {
        const char* name;
        bool packets;
        uint32_t client;
        std::vector<std::string> names;
        const char* source_name;
    } cases[] = {
        {"data source only", false, 0,
         {"DATE_TIME_STAMP", "DATA_SOURCE_ID", "DATA_SOURCE_FULL_NAME", "DATA_SOURCE_NAME"}, "COM1"},
        {"client with packets", true, 7,
         {"FULL_DATA_PACKET", "DATA_PACKET", "DATE_TIME_STAMP", "DATA_SOURCE_ID", "DATA_SOURCE_FULL_NAME", "CLIENTID",
          "DATA_SOURCE_NAME"},
         "meter-7"},
    };
    for (const auto& c : cases) {
        TlumoParamsList l;
        std::optional<std::string> full, data;
        if (c.packets) {
            full = std::string("\x7E\xFF", 2);
            data = "D";
        }
        int32_t n = AddStandardFields(l, full, data, 3, c.client, "COM1", "Port COM1", "meter-7", 45000.5);
        EXPECT_EQ(n, static_cast<int32_t>(c.names.size())) << c.name;
        EXPECT_EQ(Names(l), c.names) << c.name;
        EXPECT_EQ(l.GetValue("DATA_SOURCE_NAME").AsString(), c.source_name) << c.name;
        // The timestamp is stored as a date variant holding exactly the passed value.
        EXPECT_EQ(l.GetValue("DATE_TIME_STAMP").Type(), plat::VT_DATE);
        EXPECT_DOUBLE_EQ(l.GetValue("DATE_TIME_STAMP").AsDate(), 45000.5);
        EXPECT_EQ(l.GetValue("DATA_SOURCE_ID").AsInt32(), 3);
    }
}
