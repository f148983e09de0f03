// A-XDR codec: every data type both ways, every split of an encoded value across two inputs,
// hostile lengths, nesting and tags, logical names.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "dlms/DlmsValue.h"
#include "dlms/QxCommon.h"
#include "dlms/QxDate.h"
#include "dlms/QxDateTime.h"
#include "dlms/QxTime.h"
#include "platform/TimeZone.h"
#include "tests/dlms/test_errors.h"

using errortest::MessageOf;

using namespace dlms;

namespace {

// B reads hex text into bytes. Hex prints the whole buffer from offset 0, whatever the read
// position, so it shows everything written.
TBytes B(const char* hex) { return TQxByteBuffer::HexToBytes(hex); }

std::string Hex(const TQxByteBuffer& b) { return b.ToHex(false, 0, b.Size()); }

// Decodes the 12 content bytes of a date-time without the leading type tag, giving the value that
// decoding the tagged form must equal.
std::shared_ptr<TQxDateTime> DateTimeOf(const char* content) {
    TQxByteBuffer b(B(content));
    return TQxDateTime::ReadDateTime(b);
}

class AxdrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Date-time values depend on the local zone and the current time, so both are pinned for
        // each test and reset in TearDown with -1 and nullptr.
        plat::SetTimeZoneForTests("CET-1CEST,M3.5.0,M10.5.0/3");
        plat::SetUtcNowForTests(1705320000000LL);  // 2024-01-15 12:00 UTC
    }
    void TearDown() override {
        plat::SetUtcNowForTests(-1);
        plat::SetTimeZoneForTests(nullptr);
    }
};

// If hex is null, HexOf builds the encoding. value is a factory, so every check gets a newly built
// value, with new date objects included.
struct TypeCase {
    const char* name;
    TDataType type;
    const char* hex;
    std::function<TDlmsValue()> value;
};

// One row per data type (and the notable forms): decoding hex gives value, and encoding value
// as type gives hex back.
const TypeCase kTypeCases[] = {
    {"null-data", dtNullData, "00", [] { return TDlmsValue(); }},
    {"boolean true", dtBoolean, "0301", [] { return TDlmsValue(true); }},
    {"bit-string 10 bits", dtBitString, "040AC040", [] { return TDlmsValue(TQxBitString("1100000001")); }},
    {"double-long", dtDoubleLong, "05FFFFFFFE", [] { return TDlmsValue(int32_t{-2}); }},
    {"double-long-unsigned", dtDoubleLongUnsigned, "06FFFFFFFE", [] { return TDlmsValue(uint32_t{0xFFFFFFFE}); }},
    {"octet-string logical name", dtOctetString, "09060100010800FF", [] { return TDlmsValue(TBytes{1, 0, 1, 8, 0, 255}); }},
    {"octet-string empty", dtOctetString, "0900", [] { return TDlmsValue(TBytes{}); }},
    {"visible-string", dtVisibleString, "0A03414243", [] { return TDlmsValue("ABC"); }},
    {"visible-string latin-1", dtVisibleString, "0A02E94B", [] { return TDlmsValue("\xC3\xA9K"); }},
    {"utf8-string", dtUtf8String, "0C02C3A9", [] { return TDlmsValue("\xC3\xA9"); }},
    {"bcd", dtBcd, "0D99", [] { return TDlmsValue(uint8_t{0x99}); }},
    {"integer", dtInteger, "0FFE", [] { return TDlmsValue(int8_t{-2}); }},
    {"long", dtLong, "10FFFE", [] { return TDlmsValue(int16_t{-2}); }},
    {"unsigned", dtUnsigned, "1105", [] { return TDlmsValue(uint8_t{5}); }},
    {"long-unsigned as signed 32", dtLongUnsigned, "120100", [] { return TDlmsValue(int32_t{256}); }},
    {"long64", dtLong64, "14FFFFFFFFFFFFFFFE", [] { return TDlmsValue(int64_t{-2}); }},
    {"long64-unsigned", dtLong64Unsigned, "15FFFFFFFFFFFFFFFE", [] { return TDlmsValue(uint64_t{0xFFFFFFFFFFFFFFFEULL}); }},
    {"enum", dtEnum, "1603", [] { return TDlmsValue(uint8_t{3}); }},
    {"float32", dtFloat32, "1742F6E979", [] { return TDlmsValue(123.456f); }},
    {"float64", dtFloat64, "18C004000000000000", [] { return TDlmsValue(-2.5); }},
    {"date-time", dtDateTime, "1907E8031F0702000000FF8880",
     [] { return TDlmsValue(DateTimeOf("07E8031F0702000000FF8880")); }},
    {"date", dtDate, "1A07E8021D04",
     [] { return TDlmsValue(std::shared_ptr<TQxDateTime>(std::make_shared<TQxDate>(2024, 2, 29, 4))); }},
    {"time", dtTime, "1B081E0032",
     [] { return TDlmsValue(std::shared_ptr<TQxDateTime>(std::make_shared<TQxTime>(8, 30, 0, 50))); }},
    {"octet-string 256 bytes", dtOctetString, nullptr, [] { return TDlmsValue(TBytes(256, 0xAB)); }},
    {"structure", dtStructure, "020216010301",
     [] { return TDlmsValue(TDlmsValue::TArray{uint8_t{1}, true}); }},
    {"array of structures (a profile row)", dtArray,
     "010202031907E8010F010C000000FFC40016000600000001"
     "020319FFFFFFFFFFFFFFFFFF8000FF1601060000FFFF",
     [] {
         // Each row is a structure of a date-time, an unsigned and a double-long-unsigned.
         // Decoding must rebuild the nested arrays with these element kinds in this order.
         return TDlmsValue(TDlmsValue::TArray{
             TDlmsValue(TDlmsValue::TArray{DateTimeOf("07E8010F010C000000FFC400"), uint8_t{0}, uint32_t{1}}),
             TDlmsValue(TDlmsValue::TArray{DateTimeOf("FFFFFFFFFFFFFFFFFF8000FF"), uint8_t{1}, uint32_t{0xFFFF}}),
         });
     }},
    {"empty array", dtArray, "0100", [] { return TDlmsValue(TDlmsValue::TArray{}); }},
};

// 256 bytes need the two-byte length form: tag 09, then 82 and 0100 (256), then the content, 4 +
// 512 hex characters in all.
std::string HexOf(const TypeCase& c) {
    if (c.hex != nullptr) return c.hex;
    std::string h = "09820100";  // 256 bytes of AB
    for (int i = 0; i < 256; ++i) h += "AB";
    return h;
}

// Decodes the way a reply decoder does when the data arrives in two parts: a partly read
// array is kept and continued, anything else is decoded again from where it began.
TDlmsValue DecodeInTwoParts(const TBytes& all, std::size_t split, bool& firstComplete) {
    // The first call sees only the first split bytes. info reports whether the value finished and,
    // for an array, how many elements it expects and how many it holds.
    TQxByteBuffer buffer;
    buffer.SetArray(all.data(), split);
    TQxDataInfo info;
    TDlmsValue first = TQxCommon::GetData(buffer, info);
    firstComplete = info.FCompleate;
    // The remaining bytes are given to the same buffer before choosing how to continue.
    buffer.SetArray(all.data() + split, all.size() - split);
    if (info.FCompleate) return first;
    TQxDataInfo next;
    // A partly read array that already has elements resumes from where it stopped: FCount and
    // FIndex tell GetData how many elements remain, so the second call yields only the missing
    // ones. An array with no element yet has consumed nothing and, like any other value, is read
    // again from position 0.
    if (first.IsArray() && !first.AsArray().empty()) {
        next.FType = dtArray;
        next.FCount = info.FCount;
        next.FIndex = static_cast<int32_t>(first.AsArray().size());
    } else {
        buffer.SetPosition(0);
    }
    TDlmsValue rest = TQxCommon::GetData(buffer, next);
    // Two parts hold the whole value, so the second decode must complete.
    EXPECT_TRUE(next.FCompleate);
    if (!first.IsArray() || first.AsArray().empty()) return rest;
    // Items from both calls are joined in order, giving the same array that a single decode would.
    TDlmsValue::TArray items = first.AsArray();
    for (const auto& v : rest.AsArray()) items.push_back(v);
    return TDlmsValue(std::move(items));
}

}  // namespace

// In "bit-string 10 bits", the count is 0x0A and the bits 1100000001 fill C0, with the last two
// bits padded to 40. "long-unsigned as signed 32" decodes 0x0100 into an int32 of 256. The latin-1
// row carries the two-byte UTF-8 text as one byte, E9.
TEST_F(AxdrTest, EveryTypeBothWays) {
    for (const auto& c : kTypeCases) {
        SCOPED_TRACE(c.name);
        const std::string hex = HexOf(c);
        TQxByteBuffer in(TQxByteBuffer::HexToBytes(hex));
        TQxDataInfo info;
        // The decode must finish, consume every byte and equal the factory value. Encoding that
        // value with the row's type must then give the same hex back.
        const TDlmsValue decoded = TQxCommon::GetData(in, info);
        EXPECT_TRUE(info.FCompleate);
        EXPECT_EQ(in.Available(), 0);
        EXPECT_EQ(decoded, c.value()) << decoded.ToString() << " vs " << c.value().ToString();
        TQxByteBuffer out;
        TQxCommon::SetData(out, c.type, c.value());
        EXPECT_EQ(Hex(out), hex);
    }
}

TEST_F(AxdrTest, EverySplitAcrossTwoInputs) {
    for (const auto& c : kTypeCases) {
        SCOPED_TRACE(c.name);
        const TBytes all = TQxByteBuffer::HexToBytes(HexOf(c));
        const TDlmsValue expected = c.value();
        // Every split point from 1 to size-1 is tried. firstComplete starts true so the check sees
        // it cleared: no prefix of any row may decode as a complete value.
        for (std::size_t split = 1; split < all.size(); ++split) {
            SCOPED_TRACE(split);
            bool firstComplete = true;
            EXPECT_EQ(DecodeInTwoParts(all, split, firstComplete), expected);
            EXPECT_FALSE(firstComplete);
        }
    }
}

TEST_F(AxdrTest, PartialArrayStopsAfterLastWholeElement) {
    // This is an array of 3 holding unsigned 1 and unsigned 2, followed by a lone element tag with
    // no value. Decoding stops after the second element, with FIndex 2 of FCount 3 and position 6,
    // leaving the cut element's byte for the next call.
    TQxByteBuffer in(B("01031101110211"));
    TQxDataInfo info;
    const TDlmsValue v = TQxCommon::GetData(in, info);
    EXPECT_FALSE(info.FCompleate);
    EXPECT_EQ(info.FIndex, 2);
    EXPECT_EQ(info.FCount, 3);
    EXPECT_EQ(in.Position(), 6);
    EXPECT_EQ(v, TDlmsValue(TDlmsValue::TArray{uint8_t{1}, uint8_t{2}}));

    // Tag and count but no element yet: nothing consumed, so the caller starts over.
    TQxByteBuffer head(B("0103"));
    TQxDataInfo headInfo;
    TQxCommon::GetData(head, headInfo);
    EXPECT_FALSE(headInfo.FCompleate);
    EXPECT_EQ(head.Position(), 0);

    TQxByteBuffer empty;
    TQxDataInfo none;
    // An empty buffer gives an empty value marked incomplete rather than an error.
    EXPECT_TRUE(TQxCommon::GetData(empty, none).IsEmpty());
    EXPECT_FALSE(none.FCompleate);
}

struct HostileCase {
    const char* name;
    std::string hex;
    // An error is matched as a substring of the exception message.
    const char* error;  // "" = no error, the value is reported incomplete
};

TEST_F(AxdrTest, HostileInputEndsInErrorOrNeedMoreData) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "0101";
    // Lengths and counts larger than the data are reported as incomplete, except where a row
    // expects "Invalid count.": an array count of 0xFFFFFFFF, and the length bytes 0x83 and 0xFF.
    // deep is 5000 one-element arrays ending in null-data. A date-time holding only a date's five
    // bytes waits for more data, while a full date-time with a month out of range raises.
    const HostileCase cases[] = {
        {"octet-string of 4 GB", "0984FFFFFFFF01", ""},
        {"bit-string of 4 G bits", "0484FFFFFFFF00", ""},
        {"visible-string longer than data", "0A84000100000041", ""},
        {"array of 2 G elements", "01847FFFFFFF1101", ""},
        {"array count beyond any buffer", "0184FFFFFFFF1101", "Invalid count."},
        {"length 0x83", "098300000001", "Invalid count."},
        {"length 0xFF", "0AFF", "Invalid count."},
        {"tag 7", "0700", "Invalid data type."},
        {"tag 8", "0800", "Invalid data type."},
        {"tag 11", "0B00", "Invalid data type."},
        {"tag 14", "0E00", "Invalid data type."},
        {"compact-array", "1300", "Invalid data type."},
        {"tag 28", "1C00", "Invalid data type."},
        {"tag 0xFF", "FF", "Invalid data type."},
        {"unknown tag inside a structure", "0202110107", "Invalid data type."},
        {"arrays nested 5000 deep", deep + "00", "Nesting too deep."},
        {"date-time cut to a date's length", "1907E8021D04", ""},
        {"bad month inside date-time", "1907E80D0F010C000000800000", "Illegal month"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer in(B(c.hex.c_str()));
        TQxDataInfo info;
        // MessageOf returns an empty text when nothing is thrown, so a row without an error must
        // also leave FCompleate false.
        const std::string error = MessageOf([&] { TQxCommon::GetData(in, info); });
        if (*c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
            EXPECT_FALSE(info.FCompleate);
        }
    }
}

TEST_F(AxdrTest, NestingLimitBoundary) {
    // nested(depth) gives exactly depth arrays: depth-1 one-element arrays, then an empty one. For
    // example, nested(3) is "010101010100". kMaxDepth itself completes, and one level more is
    // refused.
    auto nested = [](int depth) {
        std::string hex;
        for (int i = 0; i < depth - 1; ++i) hex += "0101";
        return hex + "0100";
    };
    TQxByteBuffer ok(B(nested(TQxCommon::kMaxDepth).c_str()));
    TQxDataInfo info;
    TQxCommon::GetData(ok, info);
    EXPECT_TRUE(info.FCompleate);
    TQxByteBuffer deep(B(nested(TQxCommon::kMaxDepth + 1).c_str()));
    TQxDataInfo info2;
    EXPECT_EQ(MessageOf([&] { TQxCommon::GetData(deep, info2); }), "Nesting too deep.");
}

TEST(AxdrLength, ReadAndWrite) {
    // Counts up to 127 take one byte. From 128 on, 0x80 plus n announces n following bytes: 128
    // gives 81 80, 256 gives 82 01 00, and 70000 (0x11170) gives 84 followed by 00011170.
    // SetObjectCount returns the bytes written, which must equal GetObjectCountSizeInBytes.
    const struct {
        uint32_t count;
        const char* hex;
    } cases[] = {{0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"},
                 {65535, "82FFFF"}, {70000, "8400011170"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        TQxByteBuffer out;
        EXPECT_EQ(TQxCommon::SetObjectCount(c.count, out), TQxCommon::GetObjectCountSizeInBytes(c.count));
        EXPECT_EQ(Hex(out), c.hex);
        EXPECT_EQ(TQxCommon::GetObjectCount(out), c.count);
    }
    TQxByteBuffer eighty(B("80"));
    // A lone 0x80 reads as the count 128.
    EXPECT_EQ(TQxCommon::GetObjectCount(eighty), 128u);
    TQxByteBuffer cut(B("8201"));
    uint32_t count = 0;
    // A long form whose bytes are missing fails without moving the position, so the caller can try
    // again once more data arrives.
    EXPECT_FALSE(TQxCommon::TryGetObjectCount(cut, count));
    EXPECT_EQ(cut.Position(), 0);
}

TEST_F(AxdrTest, EncodingChoices) {
    struct EncodeCase {
        const char* name;
        TDataType type;
        TDlmsValue value;
        const char* hex;
    };
    // "octet-string from value array" takes each element as one byte, so 258 becomes 02. "unsigned
    // keeps the low byte" turns 0x1FF into FF. "float32 written directly" narrows the double
    // 123.45678 to float32, 42F6E9DF, next to 42F6E979 for 123.456f. "bit-string text padded"
    // writes count 3 and pads 101 to A0.
    const EncodeCase cases[] = {
        {"octet-string from hex text", dtOctetString, TDlmsValue("01 02"), "09020102"},
        {"octet-string from value array", dtOctetString, TDlmsValue(TDlmsValue::TArray{uint8_t{1}, int32_t{258}}), "09020102"},
        {"octet-string of empty", dtOctetString, TDlmsValue(), "0900"},
        {"octet-string of a date", dtOctetString,
         TDlmsValue(std::shared_ptr<TQxDateTime>(std::make_shared<TQxDate>(2024, 2, 29, 4))), "090507E8021D04"},
        {"octet-string of a time", dtOctetString,
         TDlmsValue(std::shared_ptr<TQxDateTime>(std::make_shared<TQxTime>(8, 30, 0, 0))), "0904081E0000"},
        {"octet-string of a platform date-time", dtOctetString,
         TDlmsValue::PlatformDateTime(EncodeDateTime(2024, 1, 15, 12)), "090C07E8010F010C000000800000"},
        {"array given encoded content", dtArray, TDlmsValue(TBytes{0x01, 0x00}), "0100"},
        {"array of nothing", dtArray, TDlmsValue(), "0100"},
        {"structure elements by their kinds", dtStructure,
         TDlmsValue(TDlmsValue::TArray{uint8_t{1}, int32_t{2}, "A", TDlmsValue()}), "020416010500000002" "0A014100"},
        {"bit-string from bytes", dtBitString, TDlmsValue(TBytes{0xF0}), "0408F0"},
        {"bit-string from a byte", dtBitString, TDlmsValue(uint8_t{0x81}), "040881"},
        {"bit-string text padded", dtBitString, TDlmsValue("101"), "0403A0"},
        {"float32 written directly", dtFloat32, TDlmsValue(123.45678), "1742F6E9DF"},
        {"visible-string of empty", dtVisibleString, TDlmsValue(), "0A00"},
        {"unsigned keeps the low byte", dtUnsigned, TDlmsValue(int32_t{0x1FF}), "11FF"},
        // Negative reals written with a signed integer type keep their sign (truncated toward zero).
        {"integer of a negative real", dtInteger, TDlmsValue(-2.7), "0FFE"},
        {"long of a negative real", dtLong, TDlmsValue(-300.0), "10FED4"},
        {"double-long of a negative real", dtDoubleLong, TDlmsValue(-70000.5f), "05FFFEEE90"},
        {"long64 of a negative real", dtLong64, TDlmsValue(-1.0), "14FFFFFFFFFFFFFFFF"},
        {"long-unsigned of a negative real", dtLongUnsigned, TDlmsValue(-5.0), "120000"},
    };
    // Signed types truncate toward zero: -2.7 becomes -2 (FE), -300 is FED4, and -70000.5 becomes
    // -70000, FFFEEE90. Long-unsigned of -5.0 writes 0000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQxByteBuffer out;
        TQxCommon::SetData(out, c.type, c.value);
        EXPECT_EQ(Hex(out), c.hex);
    }
    TQxByteBuffer out;
    // Refusals: bit-string text containing a digit other than 0 or 1, a real given as a
    // bit-string, a boolean as an octet-string, compact-array, and an integer as a date-time.
    EXPECT_EQ(MessageOf([&] { TQxCommon::SetData(out, dtBitString, TDlmsValue("102")); }), "Not a bit string.");
    EXPECT_EQ(MessageOf([&] { TQxCommon::SetData(out, dtBitString, TDlmsValue(1.0)); }), "BitString must give as string.");
    EXPECT_EQ(MessageOf([&] { TQxCommon::SetData(out, dtOctetString, TDlmsValue(true)); }), "Invalid data type.");
    EXPECT_EQ(MessageOf([&] { TQxCommon::SetData(out, dtCompactArray, TDlmsValue()); }), "Invalid data type.");
    EXPECT_EQ(MessageOf([&] { TQxCommon::SetData(out, dtDateTime, TDlmsValue(1)); }), "Invalid Time format.");
}

TEST(AxdrTypes, DataTypeOfValueKinds) {
    const struct {
        TDlmsValue value;
        TDataType type;
    } cases[] = {
        {TDlmsValue(), dtNullData},
        {TDlmsValue(TDlmsValue::TArray{}), dtStructure},
        {TDlmsValue::PlainArray({}), dtArray},
        {TDlmsValue(int32_t{1}), dtDoubleLong},
        {TDlmsValue(uint32_t{1}), dtDoubleLongUnsigned},
        {TDlmsValue("x"), dtVisibleString},
        {TDlmsValue(TQxBitString("1")), dtBitString},
        {TDlmsValue(uint8_t{1}), dtEnum},
        {TDlmsValue(int8_t{1}), dtInteger},
        {TDlmsValue(int16_t{1}), dtLong},
        {TDlmsValue(uint16_t{1}), dtLongUnsigned},
        {TDlmsValue(int64_t{1}), dtLong64},
        {TDlmsValue(uint64_t{1}), dtLong64Unsigned},
        {TDlmsValue(1.0f), dtFloat32},
        {TDlmsValue(1.0), dtFloat64},
        {TDlmsValue::PlatformDateTime(2.0), dtDateTime},
        {TDlmsValue(true), dtBoolean},
        {TDlmsValue(TBytes{1}), dtOctetString},
    };
    // The type follows the value's kind: TArray maps to structure and PlainArray to array, while
    // uint8 maps to enum, not unsigned.
    for (const auto& c : cases) {
        SCOPED_TRACE(ValueKindName(c.value.Kind()));
        EXPECT_EQ(TQxCommon::GetDLMSDataType(c.value), c.type);
    }
    // A char has no DLMS type, yet IsNumeric accepts it along with uint8, while it rejects int8
    // and double.
    EXPECT_EQ(MessageOf([] { TQxCommon::GetDLMSDataType(TDlmsValue::Char(U'x')); }),
              "Failed to convert data type to DLMS data type. Unknown data type.");
    EXPECT_TRUE(TQxCommon::IsNumeric(TDlmsValue(uint8_t{1})));
    EXPECT_TRUE(TQxCommon::IsNumeric(TDlmsValue::Char(U'x')));
    EXPECT_FALSE(TQxCommon::IsNumeric(TDlmsValue(int8_t{1})));
    EXPECT_FALSE(TQxCommon::IsNumeric(TDlmsValue(1.0)));
}

TEST_F(AxdrTest, ChangeTypeOfRawBytes) {
    // ChangeType reads raw content bytes as the given type. Empty octet-string bytes give empty
    // text, and null-data gives spaced hex text. For long-unsigned, 01 00 gives an int32 of 256.
    // As date-time, five bytes give a date and four bytes give a time. An empty time gives the
    // minimum date-time.
    EXPECT_EQ(TQxCommon::ChangeType(TBytes{}, dtOctetString), TDlmsValue(std::string()));
    EXPECT_EQ(TQxCommon::ChangeType(B("0102"), dtNullData), TDlmsValue("01 02"));
    EXPECT_EQ(TQxCommon::ChangeType(B("0102"), dtOctetString), TDlmsValue(TBytes{1, 2}));
    EXPECT_EQ(TQxCommon::ChangeType(B("4142"), dtVisibleString), TDlmsValue("AB"));
    EXPECT_EQ(TQxCommon::ChangeType(B("0100"), dtLongUnsigned), TDlmsValue(int32_t{256}));
    const TDlmsValue date = TQxCommon::ChangeType(B("07E8021D04"), dtDateTime);
    EXPECT_TRUE(date.IsQxDate());
    EXPECT_TRUE(TQxCommon::ChangeType(B("081E0000"), dtDateTime).IsQxTime());
    const TDlmsValue min = TQxCommon::ChangeType(TBytes{}, dtTime);
    ASSERT_TRUE(min.IsQxTime());
    EXPECT_EQ(min.AsDateTime(), TQxDateTime::MinDateTime());
    // A single byte read as a two-byte long raises the message shown.
    EXPECT_EQ(MessageOf([] { TQxCommon::ChangeType(B("01"), dtLong); }), "OutOfMemoryException");

    // A known-type string in the middle of a buffer takes what is left from the position.
    TQxByteBuffer mid(B("FFFF4142"));
    // Position 2 skips FF FF, so only 41 42 become the value.
    mid.SetPosition(2);
    TDlmsValue v;
    TQxCommon::ChangeType(&mid, dtOctetString, v);
    EXPECT_EQ(v, TDlmsValue(TBytes{0x41, 0x42}));
}

TEST(LogicalName, TextAndBytes) {
    // A value wrapping six bytes prints as dotted decimal, an empty value gives all zeros, and
    // text passes through unchanged. Five wrapped bytes throw, while the raw-bytes overload
    // returns an empty text for the same five bytes.
    EXPECT_EQ(TQxCommon::ToLogicalName(TDlmsValue(B("0100010800FF"))), "1.0.1.8.0.255");
    EXPECT_EQ(TQxCommon::ToLogicalName(TDlmsValue(TBytes{})), "0.0.0.0.0.0");
    EXPECT_EQ(TQxCommon::ToLogicalName(TDlmsValue("1.2.3.4.5.6")), "1.2.3.4.5.6");
    EXPECT_EQ(MessageOf([] { TQxCommon::ToLogicalName(TDlmsValue(B("0102030405"))); }), "Invalid Logical Name");
    EXPECT_EQ(TQxCommon::ToLogicalName(B("0102030405")), "");
    EXPECT_EQ(TQxCommon::GetLogicalName("1.0.1.8.0.255"), B("0100010800FF"));

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"1.0.1.8.0", "Invalid Logical name."},
        {"1.0.1.8.0.255.1", "Invalid Logical name."},
        {"1.0.256.8.0.255", "Invalid Logical name."},  // would silently become 1.0.0.8.0.255
        {"1.0.-1.8.0.255", "Invalid Logical name."},
        {"1.0.x.8.0.255", "'x' is not a valid integer value"},
        {"1.0..8.0.255", "'' is not a valid integer value"},
    };
    // GetLogicalName needs exactly six fields, each parseable and in 0..255. A non-numeric field
    // fails in integer conversion, which has its own message.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MessageOf([&] { TQxCommon::GetLogicalName(c.text); }), c.error);
    }
    // out is pre-filled with ones so that the check shows empty text clearing all six bytes to
    // zero.
    std::array<uint8_t, 6> out{1, 1, 1, 1, 1, 1};
    TQxCommon::LogicalNameToBytes("", out);
    EXPECT_EQ(out, (std::array<uint8_t, 6>{}));
    TQxCommon::LogicalNameToBytes("0.0.40.0.0.255", out);
    EXPECT_EQ(out, (std::array<uint8_t, 6>{0, 0, 40, 0, 0, 255}));
    // A wrong field count and a field above 255 both raise "Invalid Logical Name.", which differs
    // in case and wording from GetLogicalName's message.
    EXPECT_EQ(MessageOf([&] { TQxCommon::LogicalNameToBytes("1.2", out); }), "Invalid Logical Name.");
    EXPECT_EQ(MessageOf([&] { TQxCommon::LogicalNameToBytes("1.0.300.8.0.255", out); }), "Invalid Logical Name.");
}

TEST(AxdrText, AsciiHelpers) {
    EXPECT_EQ(TQxCommon::GetBytes("AB"), B("4142"));
    // IsAsciiString accepts bytes from 0x20 to 0x7F, and the empty input too, and rejects 0x1F and
    // 0x80. GetBytes gives one byte for each character.
    EXPECT_TRUE(TQxCommon::IsAsciiString({}));
    EXPECT_TRUE(TQxCommon::IsAsciiString(B("207F")));
    EXPECT_FALSE(TQxCommon::IsAsciiString(B("1F")));
    EXPECT_FALSE(TQxCommon::IsAsciiString(B("80")));
}
