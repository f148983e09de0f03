// Byte buffer: big-endian readers and writers, bounds checks, growth, text forms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "dlms/DlmsValue.h"
#include "dlms/QxByteBuffer.h"

using namespace dlms;

namespace {

// Tests the byte buffer's cursor model: content runs from 0 to Size, cursor reads move the read
// position forward, index reads leave it alone, and storage Capacity may exceed Size. All reads
// and writes are big-endian. A read that fails throws std::invalid_argument carrying a short
// method name and leaves the position unchanged. Tests build buffers from hex text through
// HexToBytes and inspect them through ToHex, and those text helpers are tested last.
// ArgumentMessage turns a thrown invalid_argument into its message so each case can check the
// exact text.
TQxByteBuffer FromHex(const char* hex) { return TQxByteBuffer(TQxByteBuffer::HexToBytes(hex)); }

// Gives the whole content, 0 to Size, as unspaced hex whatever the current Position, so a read
// never changes what the comparisons see.
std::string Hex(const TQxByteBuffer& b) { return b.ToHex(false, 0, b.Size()); }

// Runs f and returns the std::invalid_argument message, or "" when nothing was thrown.
std::string ArgumentMessage(const std::function<void()>& f) {
    // Only std::invalid_argument is caught here; any other exception escapes to gtest and fails
    // the test rather than returning a message.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// One table row per reader. read returns double so every width fits one expected field:
// 0x8000000000000000 is 2^63, which a double holds exactly. positionAfter is the cursor after the
// single read.
struct ReadCase {
    const char* name;
    const char* hex;
    std::function<double(TQxByteBuffer&)> read;
    double expected;
    int32_t positionAfter;
};

TEST(ByteBufferRead, BigEndianNumbers) {
    // In the last row, GetUInt16(2) reads bytes 2 and 3, giving 0x1234, and the expected position
    // stays 0.
    const ReadCase cases[] = {
        {"uint8", "FF", [](TQxByteBuffer& b) { return b.GetUInt8(); }, 255, 1},
        {"int8", "80", [](TQxByteBuffer& b) { return b.GetInt8(); }, -128, 1},
        {"uint16", "1234", [](TQxByteBuffer& b) { return b.GetUInt16(); }, 0x1234, 2},
        {"int16 -2", "FFFE", [](TQxByteBuffer& b) { return b.GetInt16(); }, -2, 2},
        {"uint32", "89ABCDEF", [](TQxByteBuffer& b) { return b.GetUInt32(); }, 0x89ABCDEF, 4},
        {"int32", "FFFFFFFE", [](TQxByteBuffer& b) { return b.GetInt32(); }, -2, 4},
        {"int64", "FFFFFFFFFFFFFFFE", [](TQxByteBuffer& b) { return static_cast<double>(b.GetInt64()); }, -2, 8},
        {"uint64 same bits", "8000000000000000",
         [](TQxByteBuffer& b) { return static_cast<double>(b.GetUInt64()); }, 9223372036854775808.0, 8},
        {"float 1.0", "3F800000", [](TQxByteBuffer& b) { return b.GetFloat(); }, 1.0, 4},
        {"double -2.5", "C004000000000000", [](TQxByteBuffer& b) { return b.GetDouble(); }, -2.5, 8},
        {"index form keeps position", "00001234", [](TQxByteBuffer& b) { return b.GetUInt16(2); }, 0x1234, 0},
    };
    // A fresh buffer per case starts at position 0, so positionAfter equals the number of bytes
    // the reader consumed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer b = FromHex(c.hex);
        EXPECT_EQ(c.read(b), c.expected);
        EXPECT_EQ(b.Position(), c.positionAfter);
    }
}

// position is set before the read, and message is the exact invalid_argument text. Some readers
// share a text, e.g. int16 expects "getUInt16" and uint64 expects "getInt64".
struct ShortReadCase {
    const char* name;
    const char* hex;
    int32_t position;
    std::function<void(TQxByteBuffer&)> read;
    const char* message;
};

// The string row starts at position 1 with 2 bytes left, and GetString(3) must still refuse. The
// Get row asks for 4 bytes out of 3. The index rows fail at index 1 of a 1-byte buffer and at
// index -1.
TEST(ByteBufferRead, TooFewBytesRaiseAndLeavePositionAlone) {
    TBytes four(4);
    const ShortReadCase cases[] = {
        {"uint8 of empty", "", 0, [](TQxByteBuffer& b) { b.GetUInt8(); }, "GetUInt8"},
        {"uint16 with one left", "0102", 1, [](TQxByteBuffer& b) { b.GetUInt16(); }, "getUInt16"},
        {"int16 with one left", "01", 0, [](TQxByteBuffer& b) { b.GetInt16(); }, "getUInt16"},
        {"uint32 with three", "010203", 0, [](TQxByteBuffer& b) { b.GetUInt32(); }, "getUInt32"},
        {"int32 with three", "010203", 0, [](TQxByteBuffer& b) { b.GetInt32(); }, "getInt32"},
        {"int64 with seven", "01020304050607", 0, [](TQxByteBuffer& b) { b.GetInt64(); }, "getInt64"},
        {"uint64 with seven", "01020304050607", 0, [](TQxByteBuffer& b) { b.GetUInt64(); }, "getInt64"},
        {"float with three", "3F8000", 0, [](TQxByteBuffer& b) { b.GetFloat(); }, "getFloat"},
        {"double with seven", "3FF00000000000", 0, [](TQxByteBuffer& b) { b.GetDouble(); }, "getDouble"},
        {"string past size", "414243", 1, [](TQxByteBuffer& b) { b.GetString(3); }, "getString"},
        {"get into larger array", "010203", 0, [&four](TQxByteBuffer& b) { b.Get(four); }, "get"},
        {"uint8 index past size", "01", 0, [](TQxByteBuffer& b) { b.GetUInt8(1); }, "GetUInt8"},
        {"negative index", "0102", 0, [](TQxByteBuffer& b) { b.GetUInt16(-1); }, "getUInt16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer b = FromHex(c.hex);
        b.SetPosition(c.position);
        EXPECT_EQ(ArgumentMessage([&] { c.read(b); }), c.message);
        // The position must be the same as before the failed read, so a caller can retry once more
        // bytes arrive.
        EXPECT_EQ(b.Position(), c.position);
    }
}

TEST(ByteBufferRead, StringsAndCompare) {
    TQxByteBuffer b = FromHex("4142C3");
    // GetString(0) takes no bytes and gives the empty string. The two-argument form reads at an
    // index and keeps Position.
    EXPECT_EQ(b.GetString(0), "");
    EXPECT_EQ(b.GetString(0, 3), "AB?");  // bytes above 0x7F are not ASCII
    // Compare advances only on a full match: a longer array or a mismatch leaves Position at 0,
    // while a matching 2-byte prefix moves it to 2.
    EXPECT_FALSE(b.Compare({0x41, 0x42, 0xC3, 0x00}));
    EXPECT_EQ(b.Position(), 0);
    EXPECT_FALSE(b.Compare({0x41, 0x43}));
    EXPECT_EQ(b.Position(), 0);
    EXPECT_TRUE(b.Compare({0x41, 0x42}));
    EXPECT_EQ(b.Position(), 2);
}

// Writes go after existing content, here after AA. For example 1.0f gives 3F800000, -2.5 gives
// C004000000000000 and SetInt8(-1) gives FF.
TEST(ByteBufferWrite, AppendsBigEndianAfterExistingContent) {
    TQxByteBuffer b = FromHex("AA");
    b.SetUInt16(0x1234);
    b.SetFloat(1.0f);
    b.SetUInt32(0x01020304);
    b.SetUInt64(0x1122334455667788ULL);
    b.SetDouble(-2.5);
    b.SetInt8(-1);
    EXPECT_EQ(Hex(b), "AA12343F800000010203041122334455667788C004000000000000FF");
}

// The index forms overwrite bytes in place without changing Size.
TEST(ByteBufferWrite, IndexFormsWriteInPlace) {
    TQxByteBuffer b = FromHex("00000000");
    b.SetUInt16(1, 0xABCD);
    b.SetUInt8(3, 0xEE);
    EXPECT_EQ(Hex(b), "00ABCDEE");
    EXPECT_EQ(b.Size(), 4);
    // Writing 4 bytes at index 6 needs storage up to byte 10, so Capacity grows to at least 10
    // while Size stays 4.
    b.SetUInt32(6, 0x01020304);  // past Size: storage grows, Size stays
    EXPECT_EQ(b.Size(), 4);
    EXPECT_GE(b.Capacity(), 10);
}

// An empty array or a count of 0 adds nothing. (bytes, 1, 3) copies 02 03 04. (bytes, 3, 3) would
// need indexes 3 to 5 of a 5-byte array and throws "setArray".
TEST(ByteBufferWrite, SetArrayForms) {
    TQxByteBuffer b;
    const TBytes bytes = {1, 2, 3, 4, 5};
    b.SetArray(TBytes{});
    b.SetArray(bytes, 1, 0);
    EXPECT_EQ(b.Size(), 0);
    b.SetArray(bytes, 1, 3);
    EXPECT_EQ(Hex(b), "020304");
    EXPECT_EQ(ArgumentMessage([&] { b.SetArray(bytes, 3, 3); }), "setArray");

    // The buffer form copies from the source's Position and advances it: from 1, a count of 2
    // copies 0B 0C and leaves Position at 3. With no count, the rest (0D) is copied and nothing
    // stays available. Asking for one more byte then throws.
    TQxByteBuffer source = FromHex("0A0B0C0D");
    source.SetPosition(1);
    b.SetArray(source, 2);
    EXPECT_EQ(source.Position(), 3);
    b.SetArray(source);
    EXPECT_EQ(source.Available(), 0);
    EXPECT_EQ(Hex(b), "0203040B0C0D");
    EXPECT_EQ(ArgumentMessage([&] { b.SetArray(source, 1); }), "setArray");
}

// Add writes each value kind in its own encoding. The empty value adds nothing, integers are
// big-endian at their own width, strings add their bytes and booleans add one byte, 01 or 00.
TEST(ByteBufferWrite, AddByValueKind) {
    struct AddCase {
        const char* name;
        TDlmsValue value;
        const char* hex;
    };
    const AddCase cases[] = {
        {"empty", TDlmsValue(), ""},
        {"bytes", TDlmsValue(TBytes{1, 2}), "0102"},
        {"uint8", TDlmsValue(uint8_t{0xFE}), "FE"},
        {"int8", TDlmsValue(int8_t{-2}), "FE"},
        {"int32", TDlmsValue(int32_t{-2}), "FFFFFFFE"},
        {"string", TDlmsValue("AB"), "4142"},
        {"true", TDlmsValue(true), "01"},
        {"false", TDlmsValue(false), "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer b;
        b.Add(c.value);
        EXPECT_EQ(Hex(b), c.hex);
    }
    // A double and an int16 value are both refused with the same message.
    TQxByteBuffer b;
    EXPECT_EQ(ArgumentMessage([&] { b.Add(TDlmsValue(1.5)); }), "Invalid object type.");
    EXPECT_EQ(ArgumentMessage([&] { b.Add(TDlmsValue(int16_t{1})); }), "Invalid object type.");
}

// SetSize(2) below Position 4 pulls Position down to 2. A position beyond Size or negative throws
// "position". A size beyond Capacity or negative throws "size". Neither failure changes Size.
TEST(ByteBufferStorage, SizeAndPositionSetters) {
    TQxByteBuffer b = FromHex("0102030405");
    b.SetPosition(4);
    b.SetSize(2);
    EXPECT_EQ(b.Position(), 2);
    EXPECT_EQ(ArgumentMessage([&] { b.SetPosition(3); }), "position");
    EXPECT_EQ(ArgumentMessage([&] { b.SetPosition(-1); }), "position");
    EXPECT_EQ(ArgumentMessage([&] { b.SetSize(b.Capacity() + 1); }), "size");
    EXPECT_EQ(ArgumentMessage([&] { b.SetSize(-1); }), "size");
    EXPECT_EQ(b.Size(), 2);
    // Shrinking Capacity below Size cuts Size to 1 and Position to 1. Capacity 0 empties
    // everything.
    b.SetCapacity(1);
    EXPECT_EQ(b.Size(), 1);
    EXPECT_EQ(b.Position(), 1);
    b.SetCapacity(0);
    EXPECT_EQ(b.Capacity(), 0);
    EXPECT_EQ(b.Size(), 0);
}

// Trim keeps only the bytes from Position on and resets Position to 0. A fully read buffer becomes
// empty.
TEST(ByteBufferStorage, TrimKeepsOnlyUnreadBytes) {
    TQxByteBuffer read = FromHex("010203");
    read.SetPosition(3);
    read.Trim();
    EXPECT_EQ(read.Size(), 0);
    EXPECT_EQ(read.Position(), 0);

    // Starting from Position 2, bytes 03 04 05 move to the front and Size becomes 3.
    TQxByteBuffer partly = FromHex("0102030405");
    partly.SetPosition(2);
    partly.Trim();
    EXPECT_EQ(Hex(partly), "030405");
    EXPECT_EQ(partly.Position(), 0);
}

// Move(2, 0, 3) copies bytes 2 to 4 onto index 0, and Size becomes 0 + 3 = 3, so Position 8 is
// clamped to 3.
TEST(ByteBufferStorage, MoveZeroAndSubArray) {
    TQxByteBuffer b = FromHex("00010203040506070809");
    b.SetPosition(8);
    b.Move(2, 0, 3);
    EXPECT_EQ(Hex(b), "020304");
    EXPECT_EQ(b.Position(), 3);

    // Source 0..2 and target 1..3 overlap. The result 02 02 03 04 shows the source bytes are read
    // before being overwritten.
    b.Move(0, 1, 3);  // overlapping, towards the end
    EXPECT_EQ(Hex(b), "02020304");

    // Zero(2, 4) writes four zero bytes from index 2 and extends Size to 6. The capacity check
    // holds only when Capacity is at least 6.
    b.Zero(2, 4);
    EXPECT_EQ(Hex(b), "020200000000");
    EXPECT_EQ(b.Capacity(), std::max(6, b.Capacity()));

    // SubArray(5, 2) would need 7 bytes of a 6-byte content, and moving from index Capacity has no
    // source bytes, so both throw.
    EXPECT_EQ(b.SubArray(1, 2), (TBytes{0x02, 0x00}));
    EXPECT_EQ(ArgumentMessage([&] { b.SubArray(5, 2); }), "subArray");  // past Size
    EXPECT_EQ(ArgumentMessage([&] { b.Move(b.Capacity(), 0, 1); }), "move");
}

// 70000 is above 65535, so sizes, indexes and Trim are checked past 16 bits.
TEST(ByteBufferStorage, LargeBuffersAreNotCutAt16Bits) {
    const int32_t n = 70000;
    TQxByteBuffer b;
    for (int32_t i = 0; i < n; ++i) b.SetUInt8(static_cast<uint8_t>(i));
    EXPECT_EQ(b.ToArray().size(), static_cast<std::size_t>(n));
    // Byte 65536 holds uint8(65536), which is 0. Trimming at 65537 keeps 70000 - 65537 = 4463
    // bytes, and the first one is uint8(65537) = 1.
    EXPECT_EQ(b.SubArray(65536, 100).front(), static_cast<uint8_t>(65536));
    b.SetPosition(65537);
    b.Trim();
    EXPECT_EQ(b.Size(), n - 65537);
    EXPECT_EQ(b.GetUInt8(0), static_cast<uint8_t>(65537));
}

// Fewer than 30 capacity changes over 200000 one-byte appends allows growth by a multiple, since
// doubling from 1 passes 200000 after 18 steps. Growth by one byte at a time would not.
TEST(ByteBufferStorage, GrowthIsGeometric) {
    TQxByteBuffer b;
    int reallocations = 0;
    int32_t capacity = b.Capacity();
    for (int i = 0; i < 200000; ++i) {
        b.SetUInt8(static_cast<uint8_t>(i));
        if (b.Capacity() != capacity) {
            ++reallocations;
            capacity = b.Capacity();
        }
    }
    EXPECT_LT(reallocations, 30);
    EXPECT_EQ(b.Size(), 200000);
}

// TakeUnread moves the unread 02 03 04 into a buffer whose Capacity is exactly 3, and leaves the
// source with nothing available.
TEST(ByteBufferStorage, ConstructionAndSharing) {
    TQxByteBuffer source = FromHex("01020304");
    source.SetPosition(1);
    TQxByteBuffer taken = TQxByteBuffer::TakeUnread(source);
    EXPECT_EQ(source.Available(), 0);
    EXPECT_EQ(Hex(taken), "020304");
    EXPECT_EQ(taken.Capacity(), 3);

    TBytes storage = {9, 8, 7};
    const uint8_t* p = storage.data();
    // The integer constructor reserves storage but leaves Size at 0.
    TQxByteBuffer b(8);
    EXPECT_EQ(b.Size(), 0);
    // SetData adopts the moved vector: Data() keeps the vector's old pointer, and Size becomes its
    // length.
    b.SetData(std::move(storage));
    EXPECT_EQ(b.Data(), p);  // taken over, not copied
    EXPECT_EQ(b.Size(), 3);
    // GetData returns a reference to the same storage on every call, not a fresh copy.
    EXPECT_EQ(&b.GetData(), &b.GetData());
}

TEST(ByteBufferText, HexForms) {
    struct HexCase {
        const char* name;
        TBytes bytes;
        bool addSpace;
        int32_t index, count;
        const char* text;
    };
    // index and count choose a slice. A count past the end is clamped: from index 1 of 2 bytes,
    // only 02 is written. A space separates bytes, with no leading or trailing space.
    const HexCase cases[] = {
        {"spaced", {0x01, 0xA2, 0xFF}, true, 0, 3, "01 A2 FF"},
        {"two bytes spaced", {0x00, 0x0A}, true, 0, 2, "00 0A"},
        {"no space", {0x00, 0x0A}, false, 0, 2, "000A"},
        {"slice", {0x01, 0x02, 0x03}, true, 1, 2, "02 03"},
        {"count past end clamped", {0x01, 0x02}, false, 1, 9, "02"},
        {"empty", {}, true, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TQxByteBuffer::ToHexString(c.bytes, c.addSpace, c.index, c.count), c.text);
    }
    // With no slice arguments the whole array is written spaced. ToString does the same for the
    // buffer, ignoring Position.
    EXPECT_EQ(TQxByteBuffer::ToHexString(TBytes{0x01, 0xA2}), "01 A2");
    TQxByteBuffer b = FromHex("0A1B");
    b.SetPosition(2);
    EXPECT_EQ(b.ToString(), "0A 1B");  // whole content regardless of Position
}

TEST(ByteBufferText, HexToBytes) {
    // Upper and lower case digits and whitespace between or around pairs are accepted. An odd
    // digit count such as "ABC" throws "HexToBytes".
    EXPECT_EQ(TQxByteBuffer::HexToBytes("0a 1B"), (TBytes{0x0A, 0x1B}));
    EXPECT_EQ(TQxByteBuffer::HexToBytes(" 7e A0  "), (TBytes{0x7E, 0xA0}));
    EXPECT_EQ(TQxByteBuffer::HexToBytes(""), TBytes{});
    EXPECT_EQ(ArgumentMessage([] { TQxByteBuffer::HexToBytes("ABC"); }), "HexToBytes");
}
